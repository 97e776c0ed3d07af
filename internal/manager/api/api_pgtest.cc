/*
 * Drives the manager's HTTP API through a running server on a PostgreSQL store and checks
 * statuses, bodies, headers, audit events and log lines. The fixture builds the services, passes
 * them to New and serves the router; a test calls Start again to replace that server by one with
 * other options. Credentials are ready-made header lines: Bearer creates a token through the
 * service, SignIn posts a login, and Get, Post and Call send them along. Several tests put trouble
 * underneath the API, such as held connections, a stopped or silent database, a pooler, or a
 * client that goes away, and check what the callers are told.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manager/api/api.h"
#include "internal/manager/api/handlers.h"
#include "internal/manager/api/rest/client_marker.h"
#include "internal/manager/auth/static.h"
#include "internal/manager/service/audit.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/proxy.h"
#include "internal/testutil/southbound.h"
#include "store/pgtest_fixture.h"

namespace zv::api {
namespace {

using testclient::Do;
using testclient::Reply;
using testclient::RunningServer;
using testutil::IsOk;
using namespace std::chrono_literals;
namespace json = boost::json;

// The parser throws on text that is not JSON, so a malformed body ends the test instead of passing
// for an empty object.
json::object Body(const Reply& r) { return json::parse(r.body).as_object(); }

// SetUp starts a server with the default options, so a plain test can send requests at once. The
// token service, session manager and server belong to the latest Start that made them; the
// captured log and the fake southbound engine carry over from one Start to the next.
class APITest : public store::StoreTest {
 protected:
  struct Options {
    // False leaves Deps.Auth absent; it does not remove the sessions_ of an earlier Start.
    bool auth = true;
    std::string scheme;
    health::Check ready;
    RateLimit rate_limit = kNoLimit;
    std::vector<std::string> trusted_proxies;
    // The services' store; the suite's when absent.
    const store::Client* store = nullptr;
    // A shorter time for each request than the manager's own.
    std::optional<std::chrono::milliseconds> deadline;
    // Each request's context is cancelled as the first COMMIT of the request goes out.
    bool cancel_at_commit = false;
  };

  // Builds services, router and server anew. The new server takes the place of the old one in
  // server_, so the address changes too: ask server_ for it and keep no copy across a Start.
  void Start(const Options& o) {
    const store::Client& c = o.store != nullptr ? *o.store : client();
    Deps d;
    d.Links = std::make_shared<service::Links>(service::NewLinks(c, std::nullopt, 6));
    d.Tokens = std::make_shared<service::Tokens>(service::NewTokens(c));
    d.Stats = std::make_shared<service::Stats>(service::NewStats(c));
    d.Nodes = std::make_shared<service::Nodes>(service::NewNodes(c));
    // Bearer creates its tokens with this service, so they land in the store that the new server
    // reads. With another store in the options, tokens made before are unknown to the new server.
    tokens_ = d.Tokens;
    // JSON output lets Logs hand back records whose fields, such as err and req_id, can be checked
    // one by one.
    d.Log = logs_.Logger(log::Format::kJSON, log::Level::kInfo);
    d.Southbound = sb_;
    if (o.auth) {
      // Static, so the passwords are hashed once for the process and not at each Start.
      static const std::string kAlice = *auth::HashPassword("alice-pw");
      static const std::string kBob = *auth::HashPassword("bob-pw");
      // The last field makes alice an admin and bob not, which the tests of scopes rely on.
      auto st = auth::NewStatic(
          {{"alice", "Alice A", "alice@example.com", kAlice, true}, {"bob", "", "", kBob, false}});
      EXPECT_THAT(st, IsOk());
      sessions_ = std::make_shared<auth::SessionManager>(auth::NewSessionManager(
          "0123456789abcdef0123456789abcdef", std::chrono::hours(1), false));
      // The limiter allows five sign-ins from one address, and a new Start begins with a fresh
      // one. The audit callback writes to the suite's own store, where Events reads, also when the
      // services use another.
      d.Auth = AuthDeps{std::make_shared<auth::Static>(std::move(st).value()), sessions_,
                        std::shared_ptr<auth::LoginLimiter>(auth::NewLoginLimiter(5)), "static",
                        [](const Context& ctx, std::string_view action, std::string_view target) {
                          (void)service::Audit(ctx, client(), action, target);
                        }};
    }
    d.Ready = o.ready;
    // Deps takes the limit by pointer, so the value is kept in a member and not in a temporary.
    rate_limit_ = o.rate_limit;
    d.RateLimit = &rate_limit_;
    d.PublicScheme = o.scheme;
    d.TrustedProxies = o.trusted_proxies;
    std::shared_ptr<const Router> router = New(std::move(d));
    if (o.cancel_at_commit) {
      server_ = std::make_unique<RunningServer>(
          [router, h = router->Build()](ResponseWriter& w, Request& req) {
            // The chain runs on a cancellable context, and the observer cancels it as a COMMIT
            // goes out. The observer is taken off after the handler, so that a commit made by the
            // test itself does not call the cancel of a finished request.
            auto cancellable = WithCancel(req.ctx);
            req.ctx = cancellable.first;
            CancelFunc cancel = cancellable.second;
            pg::SetCommitObserver([cancel](const Context&) { cancel(); });
            h(w, req);
            pg::SetCommitObserver(nullptr);
            cancel();
          });
      return;
    }
    if (!o.deadline) {
      server_ = std::make_unique<RunningServer>(router);
      return;
    }
    // The request's context ends first: the handler chain sees it as its own deadline. (A
    // plain handler: every request runs on the workers.)
    server_ = std::make_unique<RunningServer>(
        [router, h = router->Build(), t = *o.deadline](ResponseWriter& w, Request& req) {
          auto [ctx, cancel] = WithTimeout(req.ctx, t);
          req.ctx = ctx;
          h(w, req);
          cancel();
        });
  }

  // The cookie header line of a session for alice, made without the database.
  std::string SessionCookie() {
    // Needs a Start with auth on, which sets sessions_. No login is posted, so neither the sign-in
    // limiter nor the audit events see it.
    return "Cookie: zv_session=" +
           *sessions_->Issue(auth::Principal{"alice", "", "", true}, Now()) + "\r\n";
  }

  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base leaves nothing to build the services on, so the server is not
    // started.
    if (HasFatalFailure()) return;
    Start({});
  }

  // A fresh token with these scopes, as an Authorization header line.
  std::string Bearer(const std::vector<std::string>& scopes) {
    // The counter runs on across calls to Start, so names do not clash within a test. The first
    // token of a test is tok-1, which some expected bodies name.
    auto t = tokens_->Create(ctx(), "tok-" + std::to_string(++n_tokens_), scopes);
    EXPECT_THAT(t, IsOk());
    return "Authorization: Bearer " + t->text + "\r\n";
  }
  std::string Admin() {
    // These four are the scopes that an admin's session has as well.
    return Bearer({"links:read", "links:write", "tokens:admin", "nodes:admin"});
  }
  // The cookie header line of a signed-in user.
  std::string SignIn(const std::string& user, const std::string& password) {
    // Counts as one attempt for the sign-in limiter and leaves an audit event. From Set-Cookie it
    // keeps what stands before the first semicolon, the name and value, as a browser would send
    // them back.
    Reply r = Post("/api/v1/auth/login", "",
                   R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::string set(r.header["Set-Cookie"]);
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }

  // `headers` is a run of whole header lines, each ended by CR LF, so several can be joined by
  // adding the strings; empty sends none of its own.
  Reply Get(const std::string& path, const std::string& headers) {
    return Do(server_->addr(), "GET", path, headers);
  }
  Reply Post(const std::string& path, const std::string& headers, const std::string& body) {
    return Do(server_->addr(), "POST", path, headers, body);
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& headers,
             const std::string& body = "") {
    return Do(server_->addr(), method, path, headers, body);
  }

  std::vector<json::object> Logs(std::string_view msg) { return logs_.Records(msg); }
  // Ordered by id, so the events come in the order in which they were recorded and a test can pick
  // them by position.
  std::vector<std::tuple<std::string, std::string, std::string>> Events() {
    auto all =
        client().AuditEvent.Query().Order(store::Asc(store::AuditEventEntity::kID)).All(ctx());
    EXPECT_THAT(all, IsOk());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& e : *all) out.emplace_back(e.actor, e.action, e.target);
    return out;
  }

  // Checks status, code and text together, since a client may rely on any of them. An empty body
  // is reported before parsing, which would throw on it.
  static void ExpectError(const Reply& r, unsigned status, std::string_view code,
                          std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    if (r.body.empty()) return ADD_FAILURE() << "no body";
    json::object b = Body(r);
    EXPECT_EQ(b.at("code").as_string(), code);
    EXPECT_EQ(std::string(b.at("error").as_string()), message);
    EXPECT_EQ(std::string(b.at("code").as_string()), code);
  }

  // A million requests a second with a burst of a million, so the rate limiter stays out of the
  // way of tests that are not about it.
  static inline const RateLimit kNoLimit{1e6, 1000000};
  RateLimit rate_limit_;
  // A test sets errors on it and reads its counters through this pointer while the server uses the
  // same object. Null before a Start leaves the southbound engine absent.
  std::shared_ptr<testutil::FakeSouthbound> sb_ = std::make_shared<testutil::FakeSouthbound>();
  std::shared_ptr<const service::Tokens> tokens_;
  std::shared_ptr<auth::SessionManager> sessions_;
  std::unique_ptr<RunningServer> server_;
  int n_tokens_ = 0;
  // Declared last and so destroyed first, before server_. A test whose handlers may still log when
  // it ends has to stop the server itself.
  testutil::LogCapture logs_;
};

TEST_F(APITest, BearerAuthenticationAndScopes) {
  std::string reader = Bearer({"links:read"});
  // Takes the bare token out of the header line: the prefix goes here and the closing CR LF, two
  // bytes, on the next line.
  std::string token = reader.substr(std::string("Authorization: Bearer ").size());
  token.resize(token.size() - 2);
  std::string cookie = SignIn("alice", "alice-pw");
  struct Case {
    std::string method, path, headers;
    unsigned status;
    std::string code, message;  // empty code: success
  };
  // The scheme matches in any case and spaces around the token are dropped, but a tab in place of
  // the space is malformed. A bad bearer token is refused although a valid cookie comes with it:
  // the cookie is no fallback. The PUT has no credentials and still gets 405, so the method is
  // judged before the caller.
  const Case kCases[] = {
      {"GET", "/api/v1/links", reader, 200, "", ""},
      {"GET", "/api/v1/links", "Authorization: bearer " + token + "\r\n", 200, "", ""},
      {"GET", "/api/v1/links", "Authorization: Bearer    " + token + "  \r\n", 200, "", ""},
      {"GET", "/api/v1/links", "Authorization: Bearer \r\n", 401, "unauthorized",
       "malformed authorization header"},
      {"GET", "/api/v1/links", "Authorization: Bearer\t" + token + "\r\n", 401, "unauthorized",
       "malformed authorization header"},
      {"GET", "/api/v1/links", "Authorization: Basic " + token + "\r\n", 401, "unauthorized",
       "malformed authorization header"},
      {"GET", "/api/v1/links", "Authorization: Bearer zv_nope\r\n" + cookie, 401, "unauthorized",
       "invalid or revoked token"},
      {"GET", "/api/v1/links", "", 401, "unauthorized", "missing bearer token or session"},
      {"GET", "/api/v1/links", "Cookie: zv_session=garbage\r\n", 401, "unauthorized",
       "invalid or expired session"},
      {"POST", "/api/v1/links", reader, 403, "forbidden", "token lacks scope links:write"},
      {"GET", "/api/v1/tokens", reader, 403, "forbidden", "token lacks scope tokens:admin"},
      {"GET", "/api/v1/nodes", reader, 403, "forbidden", "token lacks scope nodes:admin"},
      {"PUT", "/api/v1/links", "", 405, "method_not_allowed", "method not allowed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.headers);
    // The body "{}" lacks the required target, so the 403 expected for the reader also shows that
    // the scope is checked before the body.
    Reply r = Call(c.method, c.path, c.headers, c.method == "POST" ? "{}" : "");
    if (c.code.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
      continue;
    }
    ExpectError(r, c.status, c.code, c.message);
    bool www = c.status == 401;
    // The challenge header belongs to the 401 answers here and must be missing from 403 and 405.
    EXPECT_EQ(r.header["WWW-Authenticate"], www ? "Bearer realm=\"zelvani\"" : "");
  }
  // Refusing a caller is ordinary work and must not be logged as a handler error.
  EXPECT_TRUE(Logs("handler error").empty());
}

TEST_F(APITest, SessionsNeedTheClientMarkerToChangeState) {
  std::string bob = SignIn("bob", "bob-pw");
  std::string marker = "X-Requested-With: " + std::string(kClientMarker) + "\r\n";
  std::string body = R"({"targetURL":"https://example.com/a"})";
  // Reading with a session needs no marker; the same session without it is refused below when it
  // tries to create.
  EXPECT_EQ(Get("/api/v1/links", bob).status, 200u);
  ExpectError(Post("/api/v1/links", bob, body), 403, "csrf", "missing X-Requested-With header");
  // Another value in the header counts as much as no header, down to the same message.
  ExpectError(Post("/api/v1/links", bob + "X-Requested-With: XMLHttpRequest\r\n", body), 403,
              "csrf", "missing X-Requested-With header");
  Reply ok = Post("/api/v1/links", bob + marker, body);
  EXPECT_EQ(ok.status, 201u) << ok.body;
  EXPECT_EQ(Body(ok).at("createdBy").as_string(), "bob");
  // A bearer token changes state without the marker, which is asked of sessions alone.
  EXPECT_EQ(Post("/api/v1/links", Bearer({"links:write"}), body).status, 201u);
  // bob is no admin, so his session lacks the scope; the message speaks of a token for a session
  // as well.
  ExpectError(Get("/api/v1/tokens", bob), 403, "forbidden", "token lacks scope tokens:admin");
  EXPECT_EQ(Get("/api/v1/tokens", SignIn("alice", "alice-pw")).status, 200u);
}

TEST_F(APITest, SignInMeAndSignOut) {
  Reply r = Post("/api/v1/auth/login", "", R"({"username":"alice","password":"alice-pw"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Compared as text, so the order of the fields, the admin's four scopes and the closing newline
  // are part of what is fixed here.
  EXPECT_EQ(r.body,
            R"({"kind":"session","username":"alice","name":"Alice A","email":"alice@example.com",)"
            R"("admin":true,"scopes":["links:read","links:write","tokens:admin","nodes:admin"],)"
            R"("authMode":"static"})"
            "\n");
  std::string set(r.header["Set-Cookie"]);
  EXPECT_THAT(set, testing::StartsWith("zv_session="));
  std::string cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  // Asking who one is gives the very body that the sign-in gave.
  EXPECT_EQ(Get("/api/v1/auth/me", cookie).body, r.body);

  std::string reader = Bearer({"links:read"});
  // Taken after the token is made, so that the events up to here, but for the first, can be cut
  // out below.
  size_t events_before = Events().size();
  Reply me = Get("/api/v1/auth/me", reader);
  // For a token the user name is the token's own name, and the name and email fields are left out.
  EXPECT_EQ(me.body, R"({"kind":"token","username":"tok-1","admin":false,"scopes":["links:read"],)"
                     R"("authMode":"static"})"
                     "\n");

  Reply bad = Post("/api/v1/auth/login", "", R"({"username":"alice","password":"nope"})");
  ExpectError(bad, 401, "invalid_credentials", "invalid credentials");
  // Unlike the 401 for missing credentials, a failed sign-in carries no challenge.
  EXPECT_EQ(bad.header["WWW-Authenticate"], "");

  Reply out = Post("/api/v1/auth/logout", cookie, "");
  EXPECT_EQ(out.status, 204u);
  EXPECT_THAT(std::string(out.header["Set-Cookie"]), testing::HasSubstr("Max-Age=0"));
  // Signing out without a session succeeds too, and leaves no event: the list below has a single
  // logout.
  EXPECT_EQ(Post("/api/v1/auth/logout", "", "").status, 204u);

  using E = std::tuple<std::string, std::string, std::string>;
  auto events = Events();
  // Keeps event 0, the sign-in, and removes those from 1 up to events_before, which were recorded
  // by the time the reader token existed.
  events.erase(events.begin() + 1, events.begin() + static_cast<long>(events_before));
  EXPECT_THAT(events, testing::ElementsAre(E{"alice", "auth.login", "alice"},
                                           E{"anonymous", "auth.login_failed", "alice"},
                                           E{"alice", "auth.logout", "alice"}));
}

TEST_F(APITest, SignInLimitAndLongUserNames) {
  // 63 ASCII bytes and a 3-byte character: byte 64 falls inside it.
  std::string name(63, 'x');
  // The euro sign as its three UTF-8 bytes. The name is 63 + 3 + 4 = 70 bytes long.
  name += "\xe2\x82\xac";
  name += "tail";
  Reply r = Post("/api/v1/auth/login", "", R"({"username":")" + name + R"(","password":"p"})");
  ExpectError(r, 401, "invalid_credentials", "invalid credentials");
  // A cut at byte 64 would leave one third of the character, so the audit target ends before it,
  // at 63 bytes.
  EXPECT_EQ(std::get<2>(Events().at(0)), std::string(63, 'x'));

  // The limiter counts every attempt from this address: the sixth is refused, right
  // password or not, and makes no attempt.
  for (int i = 0; i < 4; ++i) {
    // The long name above was the first attempt, so these four make five.
    EXPECT_EQ(Post("/api/v1/auth/login", "", R"({"username":"bob","password":"bad"})").status,
              401u);
  }
  Reply limited = Post("/api/v1/auth/login", "", R"({"username":"bob","password":"bob-pw"})");
  ExpectError(limited, 429, "rate_limited", "too many login attempts");
  EXPECT_EQ(limited.header["Retry-After"], "60");
  // One event for each of the five attempts; the sixth was turned away before it could leave one.
  EXPECT_EQ(Events().size(), 5u);
}

// Behind a trusted proxy both limiters see the client that X-Forwarded-For names, whatever
// True-Client-IP says, and count an IPv6 client by its /64: rotating either gains nothing.
TEST_F(APITest, LimitersCountTheForwardedClientAndIPv6BySlash64) {
  Options o;
  o.trusted_proxies = {"127.0.0.1"};
  // At 0.001 a second a new request is granted after 1000 s, so within the test each client has
  // its burst of two and no more.
  o.rate_limit = {0.001, 2};
  Start(o);
  auto health = [&](const std::string& headers) { return Get("/health", headers).status; };
  EXPECT_EQ(health("X-Forwarded-For: 2001:db8:1:2::a\r\n"), 200u);
  EXPECT_EQ(health("X-Forwarded-For: 2001:db8:1:2::b\r\n"), 200u);
  // The fifth group differs, but the first four, 2001:db8:1:2, are those of the two requests
  // before, so this is the third of one client. The next line changes the fourth group and counts
  // as someone new.
  EXPECT_EQ(health("X-Forwarded-For: 2001:db8:1:2:ffff::c\r\n"), 429u);
  EXPECT_EQ(health("X-Forwarded-For: 2001:db8:1:3::a\r\n"), 200u);
  for (int i = 0; i < 3; ++i) {
    // True-Client-IP changes with i while X-Forwarded-For stays. Were the former believed, each
    // request would be a new client's first; the third is refused because the latter counts.
    EXPECT_EQ(health(fmt::format("True-Client-IP: 198.51.100.{}\r\n"
                                 "X-Forwarded-For: 203.0.113.7\r\n",
                                 i)),
              i < 2 ? 200u : 429u)
        << i;
  }

  // Lifts the request limit so that a 429 below can come from the sign-in limiter alone, which
  // starts fresh with this server.
  o.rate_limit = kNoLimit;
  Start(o);
  // Five attempts, each for another user from another address of one /64: the sixth from a
  // further address of it is refused; another /64 still gets in.
  auto login = [&](int i, const std::string& xff) {
    // User, forwarded address and True-Client-IP all vary between calls, which leaves the /64 of
    // the forwarded address as what the attempts have in common.
    return Post("/api/v1/auth/login",
                fmt::format("True-Client-IP: 198.51.100.{}\r\nX-Forwarded-For: {}\r\n", i, xff),
                fmt::format(R"({{"username":"u{}","password":"bad"}})", i));
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login(i, fmt::format("2001:db8:5:6::{:x}", i + 1)).status, 401u) << i;
  }
  ExpectError(login(5, "2001:db8:5:6:abcd::1"), 429, "rate_limited", "too many login attempts");
  EXPECT_EQ(login(6, "2001:db8:5:7::1").status, 401u);
}

TEST_F(APITest, AuthOff) {
  Options off;
  off.auth = false;
  // The server has no session manager now, but sessions_ still holds the one from SetUp, and the
  // cookie below is made with it.
  Start(off);
  ExpectError(Post("/api/v1/auth/login", "", R"({"username":"a","password":"b"})"), 404,
              "not_found", "login disabled (auth.mode=off)");
  ExpectError(Post("/api/v1/auth/logout", "", ""), 404, "not_found",
              "login disabled (auth.mode=off)");
  std::string cookie =
      "Cookie: zv_session=" + *sessions_->Issue(auth::Principal{"alice", "", "", true}, Now()) +
      "\r\n";
  // The cookie is sound, but without auth it is not looked at: the answer says missing, not
  // invalid.
  ExpectError(Get("/api/v1/links", cookie), 401, "unauthorized", "missing bearer token or session");
  EXPECT_EQ(Body(Get("/api/v1/auth/me", Bearer({"links:read"}))).at("authMode").as_string(), "off");
}

TEST_F(APITest, CreateLinkWithAndWithoutRef) {
  std::string w = Bearer({"links:read", "links:write"});
  Reply a = Post("/api/v1/links", w,
                 R"({"targetURL":"https://example.com/x?a=1&b=<2>","ref":"r-1","domain":"s.io",)"
                 R"("source":"csv"})");
  ASSERT_EQ(a.status, 201u) << a.body;
  json::object la = Body(a);
  std::string code(la.at("code").as_string());
  // The Location leaves out the /api/v1 prefix.
  EXPECT_EQ(a.header["Location"], "/links/" + code);
  EXPECT_EQ(la.at("shortURL").as_string(), "https://s.io/" + code);
  EXPECT_THAT(a.body, testing::HasSubstr(R"(\u0026b=\u003c2\u003e)"));
  EXPECT_EQ(la.at("createdBy").as_string(), "tok-1");
  EXPECT_EQ(la.at("ref").as_string(), "r-1");
  EXPECT_EQ(la.at("source").as_string(), "csv");
  EXPECT_EQ(la.at("expired").as_bool(), false);
  // Fields without a value are left out and not sent as null.
  EXPECT_FALSE(la.contains("expiresAt"));
  EXPECT_FALSE(la.contains("title"));

  // The ref is already taken by the first link, so that link comes back with 200 and not 201, and
  // the new target is ignored. This makes a repeated create harmless.
  Reply b = Post("/api/v1/links", w, R"({"targetURL":"https://other.example/","ref":"r-1"})");
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.header["Location"], "/links/" + code);
  EXPECT_EQ(Body(b).at("targetURL").as_string(), "https://example.com/x?a=1&b=<2>");

  // Field names match in any case, while an unknown field, as colour below, is refused and not
  // skipped.
  Reply c = Post("/api/v1/links", w, R"({"TARGETURL":"https://example.com/","code":"mine"})");
  ASSERT_EQ(c.status, 201u) << c.body;
  EXPECT_EQ(c.header["Location"], "/links/mine");
  ExpectError(Post("/api/v1/links", w, R"({"targetURL":"https://example.com/","code":"mine"})"),
              409, "conflict", "code already exists: mine");
  // The validation text names the field as target_url, unlike the targetURL of the request body.
  ExpectError(Post("/api/v1/links", w, R"({"code":"x1"})"), 400, "validation_error",
              "validation: target_url: required");
  Reply colour = Post("/api/v1/links", w, R"({"targetURL":"https://e.com/","colour":"red"})");
  EXPECT_EQ(colour.status, 400u);
  EXPECT_THAT(std::string(Body(colour).at("error").as_string()),
              testing::AllOf(testing::StartsWith("invalid JSON: "), testing::HasSubstr("colour")));
  EXPECT_TRUE(Logs("handler error").empty());
}

// A request that cannot be served for now is answered 503 with Retry-After, so that a
// balancer in front tries another manager, and logged once: its time ran out while the
// database's connections were all held, or the database could not be reached.
TEST_F(APITest, UnservableForNowIs503WithRetryAfter) {
  auto expect_unavailable = [](const Reply& r) {
    ExpectError(r, 503, "unavailable", "service unavailable");
    EXPECT_EQ(r.header["Retry-After"], "1");
  };
  {
    // A pool of a single connection, so one open transaction is enough to leave a request waiting.
    std::shared_ptr<pg::Pool> one = testutil::Must(db().NewPool({.max_open = 1, .max_idle = 1}));
    store::Client held = testutil::Must(testutil::MigratedClient(one));
    Options o;
    o.store = &held;
    o.deadline = std::chrono::milliseconds(300);
    Start(o);
    auto tx = testutil::Must(one->Begin(ctx()));
    ASSERT_THAT(tx->Query(ctx(), "SELECT 1"), IsOk());
    // The session cookie needs no token looked up, so the read of the links is what waits for a
    // connection until the 300 ms are over.
    expect_unavailable(Get("/api/v1/links", SessionCookie()));
    auto logged = Logs("handler error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(std::string(logged[0].at("err").as_string()),
                testing::HasSubstr("context deadline exceeded"));
    ASSERT_THAT(tx->Commit(ctx()), IsOk());
    // With the connection given back the same request works: the request that timed out has not
    // cost the pool its connection.
    EXPECT_EQ(Get("/api/v1/links", SessionCookie()).status, 200u);
    (void)held.Close();
  }
  // A database that stops: its sessions end and it takes no new ones.
  testutil::StoreDatabase down("down");
  Options o;
  o.store = &down.client();
  Start(o);
  // Made after Start, so the token is stored in the database that is about to stop.
  std::string token = Bearer({"links:read"});
  // Both ways in work beforehand, so the failures below are due to the stop.
  ASSERT_EQ(Get("/api/v1/links", token).status, 200u);
  ASSERT_EQ(Get("/api/v1/links", SessionCookie()).status, 200u);
  // A database name cannot be passed as a parameter, so it is quoted into the statement.
  const std::string name = pg::QuoteIdent(down.db().name());
  // New connections are shut out before the old ones are ended. The other way round the pool could
  // connect again in between. Both statements run on the suite's own database, which stays up.
  ASSERT_THAT(pool().Exec(ctx(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false"), IsOk());
  ASSERT_THAT(pool().Query(ctx(),
                           "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                           "WHERE datname = $1",
                           {down.db().name()}),
              IsOk());
  // Counted first, so that exactly one more line can be asked for whatever was logged before.
  const size_t before = Logs("handler error").size();
  expect_unavailable(Get("/api/v1/links", SessionCookie()));
  EXPECT_EQ(Logs("handler error").size(), before + 1);
  // Here the token itself cannot be looked up. That has to be 503 and not 401, which would tell a
  // client that its good token is bad.
  expect_unavailable(Get("/api/v1/links", token));
  // A token that was never issued gets the same answer, since without the database nobody can know
  // that.
  expect_unavailable(
      Get("/api/v1/links", "Authorization: Bearer zv_" + std::string(32, 'A') + "\r\n"));
}

// A request that ends (its client gone, its deadline passed) while its COMMIT is on its way
// is answered with what the database did: the change committed, and is reported as made.
TEST_F(APITest, ARequestEndedAsItCommitsIsAnsweredAsCommitted) {
  // Stored in the suite's database, which the second Start uses as well, so the token stays valid
  // there.
  const std::string admin = Admin();
  // Its first use stamps the token, in a transaction of its own: done before.
  ASSERT_EQ(Get("/api/v1/auth/me", admin).status, 200u);
  Options o;
  o.cancel_at_commit = true;
  Start(o);
  Reply link = Post("/api/v1/links", admin, R"({"targetURL":"https://e.com/","code":"atcommit"})");
  EXPECT_EQ(link.status, 201u) << link.body;
  // The first item's commit ends the request: the items after it are not made.
  Reply bulk = Post("/api/v1/links:bulk", admin,
                    R"({"create":[{"targetURL":"https://e.com/1","code":"bulk1"},)"
                    R"({"targetURL":"https://e.com/2","code":"bulk2"}]})");
  // The bulk request as a whole is still 200; what happened to each item stands in its own entry.
  ASSERT_EQ(bulk.status, 200u) << bulk.body;
  const json::object bulk_body = Body(bulk);
  const json::array& items = bulk_body.at("created").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::serialize(items[0]),
            R"({"code":"bulk1","targetURL":"https://e.com/1","ok":true})");
  EXPECT_EQ(items[1].at("ok").as_bool(), false);
  Reply token = Post("/api/v1/tokens", admin, R"({"name":"at-commit","scopes":["links:read"]})");
  EXPECT_EQ(token.status, 201u) << token.body;
  // Asks the database itself on the test's own context, so the count does not depend on what the
  // API reported.
  auto count = [&](std::string_view sql, const std::string& key) {
    auto rows = pool().Query(ctx(), sql, {key});
    return rows.ok() ? std::string((*rows)[0].Text(0)) : std::string("error");
  };
  for (const char* code : {"atcommit", "bulk1"}) {
    EXPECT_EQ(count("SELECT count(*) FROM links WHERE code = $1", code), "1") << code;
  }
  EXPECT_EQ(count("SELECT count(*) FROM links WHERE code = $1", "bulk2"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE name = $1", "at-commit"), "1");
  // A request that ends like this is not a failure of the handler and leaves no such line.
  EXPECT_EQ(Logs("handler error").size(), 0u);
}

// A request sent from `source` on a socket of its own, which Reset ends with a reset, as a
// client that goes away does.
class RawRequest {
 public:
  // The address is "host:port" with an IPv4 host. The constructor returns once the request is
  // sent, and nothing here reads the answer.
  RawRequest(const std::string& addr, const std::string& source, const std::string& raw) {
    const size_t colon = addr.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick one. Binding to another 127.0.0.x address makes the server see
    // another client, though all run on one machine.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // test program.
    EXPECT_EQ(send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  }
  ~RawRequest() { Reset(); }
  // May be called more than once: the descriptor is set to -1 after closing, so the destructor
  // does not close a number that something else may have got since.
  void Reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the usual orderly end.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Sixteen long searches of one client hold no more than its share of the pool: another
// client's reads are answered within a second meanwhile. When the searching client goes
// away, its statements end with its requests.
TEST_F(APITest, OneClientsLongSearchesLeaveThePoolToOthers) {
  const std::string reader = Bearer({"links:read"});
  // Links that a search of the longest text takes many seconds to go through.
  ASSERT_THAT(pool().Exec(ctx(),
                          "INSERT INTO links (create_time, update_time, code, target_url, "
                          "title, tracking, domain) SELECT now(), now(), 'slow' || i, "
                          "'https://e.com/' || repeat('a', 2000), repeat('a', 200), 'full', "
                          "'zv.link' FROM generate_series(1, 10000) i"),
              IsOk());
  auto searching = [&] {
    // The query's own text contains ILIKE as well, so its backend is left out of the count. A
    // failed query gives -1, which no check below takes for a good value.
    auto rows = pool().Query(ctx(),
                             "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                             "AND query LIKE '%ILIKE%' AND pid <> pg_backend_pid()");
    return rows.ok() ? std::stoi(std::string((*rows)[0].Text(0))) : -1;
  };
  // Opens a connection of its own from `source` for each read, since the source address is what
  // tells the clients apart.
  auto read_from = [&](const std::string& source, const std::string& target) {
    testclient::Conn c(server_->addr(), source);
    c.SendRaw("GET " + target + " HTTP/1.1\r\nHost: zv\r\n" + reader + "\r\n");
    return c.Read();
  };
  ASSERT_EQ(read_from("127.0.0.2", "/api/v1/auth/me").status, 200u);  // the token's first use
  // The links consist of long runs of a and hold no b, so the 255 a's match almost everywhere and
  // fail at the last character. With 256 bytes the term is as long as the API allows.
  const std::string search = "GET /api/v1/links?q=" + std::string(255, 'a') +
                             "b HTTP/1.1\r\nHost: zv\r\n" + reader + "\r\n";
  std::vector<std::unique_ptr<RawRequest>> searches;
  searches.reserve(16);
  // Two more than may run at once, so that some of this client's searches have to wait.
  for (int i = 0; i < 16; ++i) {
    searches.push_back(std::make_unique<RawRequest>(server_->addr(), "127.0.0.2", search));
  }
  // Polls for up to about 10 s until the searches show up as running statements.
  for (int i = 0; i < 1000 && searching() < 14; ++i) std::this_thread::sleep_for(10ms);
  // An eighth of 16 is 2, which is kept for others: 16 - 2 = 14.
  EXPECT_EQ(searching(), 14);  // all but an eighth of the pool's 16
  // A different source address from that of the searches, with the same token: the share goes by
  // address here.
  for (const char* target : {"/api/v1/links/slow1", "/api/v1/auth/me", "/api/v1/links/slow2"}) {
    SCOPED_TRACE(target);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_from("127.0.0.3", target).status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // The searches still waiting have not slipped in while the other client was served. Fewer than
  // 14 is fine, as some may have finished.
  EXPECT_LE(searching(), 14);
  // Destroying the requests resets their connections. The loop after it allows about 3 s for the
  // statements to end, far less than the searches would take.
  searches.clear();
  for (int i = 0; i < 300 && searching() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(searching(), 0);
  // Every handler has ended before the captured log goes.
  (void)server_->Stop();
}

// Behind a pooler in transaction mode (schema made through it, its lock included), 16
// clients that create links and read them get the answers that they get without it, with
// named statements (the default, which the pool gives up as it sees the pooler) or without:
// no request runs another's statement, and each read finds the link just created.
TEST_F(APITest, BehindATransactionPoolerEveryAnswerIsTheOneWithoutIt) {
  // Each round makes a create and a read, so a case collects 16 * 6 * 2 = 192 answers.
  constexpr int kClients = 16, kRounds = 6;
  struct Case {
    const char* name;
    bool pooler;
    bool named;
  };
  // The direct case has to stay first: its answers are what the two pooler cases are compared
  // with.
  const Case kCases[] = {
      {"direct", false, true}, {"pooler, named", true, true}, {"pooler, unnamed", true, false}};
  std::vector<std::string> direct;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so that the same codes can be created again.
    auto db = testutil::Must(testutil::TestDatabase::Create("pooled"));
    const std::string url = c.pooler ? testutil::Must(testutil::PoolerURL(db->url())) : db->url();
    // As many connections as clients, so that requests really overlap on the pooler.
    std::shared_ptr<pg::Pool> pool = testutil::Must(
        pg::NewPool(url, {.max_open = 16, .max_idle = 16, .prepared_statements = c.named}));
    store::Client store = testutil::Must(testutil::MigratedClient(pool));
    Options o;
    o.store = &store;
    Start(o);
    const std::string w = Bearer({"links:read", "links:write"});
    std::mutex mu;
    std::vector<std::string> answers;
    int lost = 0;
    {
      std::vector<std::jthread> clients;
      clients.reserve(kClients);
      for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
          for (int r = 0; r < kRounds; ++r) {
            // Made from the client and round numbers alone, so the cases ask for the same things
            // and their answers can be compared.
            const std::string code = fmt::format("p{}x{}", k, r);
            const std::string target = fmt::format("https://e.com/{}/{}", k, r);
            // Keeps the status, code and target, which are the same in each run, and leaves out
            // what differs, such as times. An error is kept with its whole body, so that a failed
            // comparison shows the reason.
            auto answer = [](const Reply& rep) {
              if (rep.status >= 300) return fmt::format("{} {}", rep.status, rep.body);
              json::object b = Body(rep);
              return fmt::format("{} {} {}", rep.status, std::string(b.at("code").as_string()),
                                 std::string(b.at("targetURL").as_string()));
            };
            Reply made = Post("/api/v1/links", w,
                              fmt::format(R"({{"targetURL":"{}","code":"{}"}})", target, code));
            Reply read = Get("/api/v1/links/" + code, w);
            // Taken after both requests, so the lock guards the shared lists and does not make the
            // clients take turns.
            std::lock_guard lock(mu);
            answers.push_back("create " + answer(made));
            answers.push_back("read " + answer(read));
            // Compares the read with what this client has just created, so another client's row or
            // an empty result counts as lost.
            if (answer(read) != fmt::format("200 {} {}", code, target)) ++lost;
          }
        });
      }
    }
    // The threads finish in any order; sorted, the lists differ only when the answers do.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(lost, 0);
    if (!c.pooler) {
      direct = answers;
    } else {
      EXPECT_EQ(answers, direct);
      // Holds for both pooler cases: in one the pool gave up named statements by itself, in the
      // other it was told not to use them.
      EXPECT_FALSE(pool->stats().prepared_statements);
    }
    // The server uses this round's store and pool, so it goes before they do.
    server_.reset();
    (void)store.Close();
  }
}

// A database that goes silent under load: every request is answered by its deadline (plus a
// second), 503 with Retry-After for those that needed the database (a create whose COMMIT
// was on its way when the silence began: 500 without Retry-After, its outcome unknown), and
// once the database answers again so does the API.
TEST_F(APITest, ASilentDatabaseIsAnswered503ByTheDeadline) {
  auto info = testutil::Must(pg::ParseConnInfo(url()));
  // The proxy stands between the pool and the database's port, so it can fall silent while the
  // connections stay open, unlike a database that is down.
  testutil::SilenceProxy proxy(std::stoi(info.Get("port")));
  // The URL is changed to the proxy's port. The pool has 8 connections for 16 clients, so some
  // requests wait for a connection and others for an answer.
  std::shared_ptr<pg::Pool> pool = testutil::Must(pg::NewPool(
      info.With("port", std::to_string(proxy.port())).With("connect_timeout", "2").String(),
      {.max_open = 8, .max_idle = 8}));
  store::Client store = testutil::Must(testutil::MigratedClient(pool));
  Options o;
  o.store = &store;
  // With the extra second allowed for, a request counts as late after 1500 ms.
  o.deadline = std::chrono::milliseconds(500);
  Start(o);
  const std::string w = Bearer({"links:read", "links:write"});
  std::atomic<bool> stop{false};
  std::atomic<int> unavailable{0}, wrong{0}, late{0}, n{0};
  {
    std::vector<std::jthread> clients;
    clients.reserve(16);
    for (int k = 0; k < 16; ++k) {
      // Clients with an even number create links and the others list them, so both writes and
      // reads are caught by the silence.
      clients.emplace_back([&, k] {
        for (int r = 0; !stop; ++r) {
          const auto start = std::chrono::steady_clock::now();
          Reply rep =
              (k % 2 == 0)
                  ? Post("/api/v1/links", w,
                         fmt::format(R"({{"targetURL":"https://e.com/","code":"s{}x{}"}})", k, r))
                  : Get("/api/v1/links?limit=5", w);
          if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500)) ++late;
          ++n;
          if (rep.status == 503 && rep.header["Retry-After"] == "1") {
            ++unavailable;
          } else if (k % 2 == 0 && rep.status == 500 && rep.header.count("Retry-After") == 0) {
            // committed or not: only the database can tell, and it does not answer
          } else if (rep.status != 200 && rep.status != 201) {
            // Any answer not accounted for above lands here, such as a 503 without Retry-After or
            // a 500 for a read.
            ++wrong;
          }
        }
      });
    }
    // Some 300 ms of normal traffic, then 2.5 s of silence, which is five deadlines long, then 300
    // ms for answers to flow again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy.Freeze();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    proxy.Heal();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The clients look at this between requests; the end of the block joins them after their last
    // one, so the counters are final when they are checked.
    stop = true;
  }
  // Proves that the silence was felt; without it the two zero counts below could mean that nothing
  // happened.
  EXPECT_GT(unavailable.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(late.load(), 0) << "of " << n.load() << " requests";
  bool served = false;
  // Recovery may take the pool a moment, so the read is tried up to 100 times, 100 ms apart.
  for (int i = 0; i < 100 && !served; ++i) {
    served = Get("/api/v1/links?limit=1", w).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  server_.reset();
  (void)store.Close();
}

TEST_F(APITest, CustomSchemeAndExpiry) {
  Options o;
  o.scheme = "http";
  Start(o);
  std::string w = Bearer({"links:read", "links:write"});
  // An expiry in the past is accepted at creation, and the link is expired from the start.
  Reply r = Post("/api/v1/links", w,
                 R"({"targetURL":"https://e.com/","code":"c1","domain":"d.io","title":"T",)"
                 R"("expiresAt":"2020-01-02T03:04:05.5+01:00"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  json::object l = Body(r);
  EXPECT_EQ(l.at("shortURL").as_string(), "http://d.io/c1");
  // The offset of an hour is taken off, 03:04:05.5+01:00 being 02:04:05.5Z, and the half second is
  // kept.
  EXPECT_EQ(l.at("expiresAt").as_string(), "2020-01-02T02:04:05.5Z");
  EXPECT_EQ(l.at("expired").as_bool(), true);
  EXPECT_EQ(l.at("title").as_string(), "T");
}

TEST_F(APITest, ReadUpdateExpireDeleteLink) {
  std::string w = Bearer({"links:read", "links:write"});
  ASSERT_EQ(Post("/api/v1/links", w, R"({"targetURL":"https://e.com/","code":"abc"})").status,
            201u);
  Reply got = Get("/api/v1/links/abc", w);
  EXPECT_EQ(got.status, 200u);
  // Expanding a code gives the same body as reading the link.
  EXPECT_EQ(Get("/api/v1/expand/abc", w).body, got.body);
  ExpectError(Get("/api/v1/links/nope", w), 404, "not_found", "link not found: nope");

  // Sends just the fields to change.
  Reply up = Call("PATCH", "/api/v1/links/abc", w,
                  R"({"title":"New","expiresAt":"2999-01-01T00:00:00Z"})");
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(Body(up).at("title").as_string(), "New");
  EXPECT_EQ(Body(up).at("expiresAt").as_string(), "2999-01-01T00:00:00Z");
  // Taking an expiry away needs a flag of its own in the request; afterwards the field is missing
  // from the body.
  Reply cleared = Call("PATCH", "/api/v1/links/abc", w, R"({"clearExpiresAt":true})");
  EXPECT_FALSE(Body(cleared).contains("expiresAt"));
  ExpectError(Call("PATCH", "/api/v1/links/abc", w, R"({"tracking":"loud"})"), 400,
              "validation_error", "validation: tracking: must be one of none, counter, full");
  // An empty change is enough to learn that the link does not exist.
  ExpectError(Call("PATCH", "/api/v1/links/nope", w, "{}"), 404, "not_found",
              "link not found: nope");

  Reply ex = Post("/api/v1/links/abc/expire", w, "");
  ASSERT_EQ(ex.status, 200u) << ex.body;
  EXPECT_EQ(Body(ex).at("expired").as_bool(), true);
  // Expiring an expired link is answered alike and is no error. The comparison covers the first 40
  // bytes of the body.
  EXPECT_EQ(Post("/api/v1/links/abc/expire", w, "").body.substr(0, 40), ex.body.substr(0, 40));

  EXPECT_EQ(Call("DELETE", "/api/v1/links/abc", w).status, 204u);
  // A second delete is 404, unlike a second revocation of a token, which is 204.
  ExpectError(Call("DELETE", "/api/v1/links/abc", w), 404, "not_found", "link not found: abc");
}

TEST_F(APITest, ListLinksQueryValues) {
  std::string w = Bearer({"links:read", "links:write"});
  // Makes l0, l1 and l2, all with the title "a b" that one of the searches looks for.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post("/api/v1/links", w,
                   R"({"targetURL":"https://e.com/","code":"l)" + std::to_string(i) +
                       R"(","title":"a b"})")
                  .status,
              201u);
  }
  // limit and offset are the values that the body echoes, total the number of matches before
  // paging, and n the number of links returned.
  struct Case {
    std::string query;
    unsigned status;
    std::string message;  // the 400 text, or empty
    int64_t limit, offset, total;
    size_t n;
  };
  // A limit of -5 is echoed as sent and does not cut the list. %2B2 decodes to +2 and is read as
  // 2, an empty value counts as absent, and a+b means "a b". The bound on q is counted in bytes
  // after decoding, so %C3%A5 takes two of the 256.
  const Case kCases[] = {
      {"", 200, "", 0, 0, 3, 3},
      {"?limit=-5", 200, "", -5, 0, 3, 3},
      {"?limit=2&offset=1", 200, "", 2, 1, 3, 2},
      {"?limit=%2B2", 200, "", 2, 0, 3, 2},
      {"?limit=&offset=", 200, "", 0, 0, 3, 3},
      {"?q=a+b&domain=", 200, "", 0, 0, 3, 3},
      {"?q=zzz", 200, "", 0, 0, 0, 0},
      {"?limit=abc", 400, "limit must be an integer", 0, 0, 0, 0},
      {"?limit=1.5", 400, "limit must be an integer", 0, 0, 0, 0},
      {"?offset=-1", 400, "offset must be a non-negative integer", 0, 0, 0, 0},
      {"?offset=x", 400, "offset must be a non-negative integer", 0, 0, 0, 0},
      {"?q=" + std::string(256, 'a'), 200, "", 0, 0, 0, 0},
      {"?q=" + std::string(257, 'a'), 400, "q must be at most 256 bytes", 0, 0, 0, 0},
      // 256 characters, 257 bytes.
      {"?q=" + std::string(255, 'a') + "%C3%A5", 400, "q must be at most 256 bytes", 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Reply r = Get("/api/v1/links" + c.query, w);
    if (c.status == 400) {
      ExpectError(r, 400, "bad_request", c.message);
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    json::object b = Body(r);
    EXPECT_EQ(b.at("limit").as_int64(), c.limit);
    EXPECT_EQ(b.at("offset").as_int64(), c.offset);
    EXPECT_EQ(b.at("total").as_int64(), c.total);
    EXPECT_EQ(b.at("links").as_array().size(), c.n);
  }
  Reply sorted = Get("/api/v1/links?sort=title", w);
  // A sort key that does not exist is a validation_error, while the bad numbers above are a
  // bad_request.
  EXPECT_EQ(sorted.status, 400u);
  EXPECT_EQ(Body(sorted).at("code").as_string(), "validation_error");
  // The path with a closing slash is not the list.
  EXPECT_EQ(Get("/api/v1/links/", w).status, 404u);
}

TEST_F(APITest, BulkLinks) {
  std::string w = Bearer({"links:read", "links:write"});
  ASSERT_EQ(Post("/api/v1/links", w, R"({"targetURL":"https://e.com/","code":"taken"})").status,
            201u);
  // Of the four creates, the second has a taken code and the third a refused scheme. The expire
  // list has one known code and one unknown, and the delete list names a link made in this same
  // request.
  Reply r = Post("/api/v1/links:bulk", w,
                 R"({"create":[{"targetURL":"https://e.com/1","code":"b1"},)"
                 R"({"targetURL":"https://e.com/2","code":"taken"},)"
                 R"({"targetURL":"ftp://e.com/"},)"
                 R"({"targetURL":"https://e.com/3","ref":"rr"}],)"
                 R"("expire":["taken","ghost"],"delete":["b1"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  json::object b = Body(r);
  // Four succeed: b1, the link with the ref, the expiry of taken and the deletion of b1. Three
  // fail: the taken code, the ftp target and ghost.
  EXPECT_EQ(b.at("ok").as_int64(), 4);
  EXPECT_EQ(b.at("failed").as_int64(), 3);
  const json::array& created = b.at("created").as_array();
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(json::serialize(created[0]),
            R"({"code":"b1","targetURL":"https://e.com/1","ok":true})");
  EXPECT_EQ(json::serialize(created[1]),
            R"({"code":"taken","targetURL":"https://e.com/2","ok":false,)"
            R"("error":"code already exists: taken","errorCode":"conflict"})");
  EXPECT_EQ(created[2].at("errorCode").as_string(), "validation_error");
  // No code was asked for and none was made, so the entry has no code field.
  EXPECT_FALSE(created[2].as_object().contains("code"));
  EXPECT_EQ(created[3].at("ok").as_bool(), true);
  // The fixture builds the link service with 6, the length of a generated code.
  EXPECT_EQ(created[3].at("code").as_string().size(), 6u);
  EXPECT_EQ(json::serialize(b.at("expired")),
            R"([{"code":"taken","ok":true},{"code":"ghost","ok":false,)"
            R"("error":"link not found: ghost","errorCode":"not_found"}])");
  // b1 can be deleted because the creates are done before the deletes.
  EXPECT_EQ(json::serialize(b.at("deleted")), R"([{"code":"b1","ok":true}])");

  ExpectError(Post("/api/v1/links:bulk", w, "{}"), 400, "bad_request", "bulk request has no items");
  // Gives a JSON array of n codes, "0" to n - 1; no link has any of them.
  auto codes = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    return s + "]";
  };
  // The limit is on all lists together: 300 + 201 is one too many, though neither list alone is
  // over 500.
  ExpectError(Post("/api/v1/links:bulk", w,
                   R"({"expire":)" + codes(300) + R"(,"delete":)" + codes(201) + "}"),
              400, "bad_request", "bulk request exceeds 500 items");
  Reply full = Post("/api/v1/links:bulk", w,
                    R"({"expire":)" + codes(300) + R"(,"delete":)" + codes(200) + "}");
  EXPECT_EQ(full.status, 200u);
  // Exactly 500 items are let through, and each one fails by itself as an unknown link.
  EXPECT_EQ(Body(full).at("failed").as_int64(), 500);
  // An unknown field inside one item refuses the whole request, not just that item.
  Reply nested = Post("/api/v1/links:bulk", w, R"({"create":[{"targetURL":"x","colour":1}]})");
  EXPECT_EQ(nested.status, 400u);
  EXPECT_THAT(std::string(Body(nested).at("error").as_string()), testing::HasSubstr("colour"));
}

TEST_F(APITest, StatisticsBodies) {
  std::string w = Bearer({"links:read", "links:write"});
  ASSERT_EQ(Post("/api/v1/links", w, R"({"targetURL":"https://e.com/","code":"s1"})").status, 201u);
  Reply one = Get("/api/v1/links/s1/stats", w);
  // Without a days value the window is 30 days; lists without entries are sent as empty arrays.
  EXPECT_EQ(one.body,
            R"({"code":"s1","clicks":0,"days":30,"byDay":[],"byCountry":[],"byReferrer":[]})"
            "\n");
  // 3650 is the largest window allowed, and 3651 is refused below.
  EXPECT_EQ(Body(Get("/api/v1/links/s1/stats?days=3650", w)).at("days").as_int64(), 3650);
  // This message does not name the code, unlike that of reading a link.
  ExpectError(Get("/api/v1/links/nope/stats", w), 404, "not_found", "link not found");
  Reply all = Get("/api/v1/stats?days=7", w);
  EXPECT_EQ(all.body, R"({"links":1,"clicks":0,"days":7,"byDay":[],"topLinks":[]})"
                      "\n");
  for (const char* bad : {"0", "3651", "x", "-1"}) {
    SCOPED_TRACE(bad);
    ExpectError(Get(std::string("/api/v1/stats?days=") + bad, w), 400, "bad_request",
                "days must be an integer in 1..3650");
    ExpectError(Get(std::string("/api/v1/links/s1/stats?days=") + bad, w), 400, "bad_request",
                "days must be an integer in 1..3650");
  }
}

TEST_F(APITest, Tokens) {
  // This token is itself a row in the table, so the list further down has two entries.
  std::string admin = Admin();
  Reply made = Post("/api/v1/tokens", admin, R"({"name":"ci","scopes":["links:read"]})");
  ASSERT_EQ(made.status, 201u) << made.body;
  // Unlike links and nodes, a new token is answered without a Location.
  EXPECT_EQ(made.header["Location"], "");
  json::object t = Body(made);
  // The text is taken from the answer to the creation; the list must not contain it.
  std::string text(t.at("token").as_string());
  int64_t id = t.at("id").as_int64();
  EXPECT_EQ(json::serialize(t.at("scopes")), R"(["links:read"])");
  EXPECT_FALSE(t.contains("hash"));
  EXPECT_FALSE(t.contains("lastUsed"));
  // This first use is what gives the token its lastUsed, missing above and present in the list
  // below.
  EXPECT_EQ(Get("/api/v1/links", "Authorization: Bearer " + text + "\r\n").status, 200u);

  Reply list = Get("/api/v1/tokens", admin);
  ASSERT_EQ(list.status, 200u);
  EXPECT_THAT(list.body, testing::Not(testing::HasSubstr(text)));
  json::array all = Body(list).at("tokens").as_array();
  ASSERT_EQ(all.size(), 2u);
  // The newer token comes first, before the admin one made ahead of it.
  EXPECT_EQ(all[0].at("name").as_string(), "ci");
  EXPECT_TRUE(all[0].as_object().contains("lastUsed"));
  EXPECT_FALSE(all[0].as_object().contains("token"));
  EXPECT_FALSE(all[0].as_object().contains("hash"));

  ExpectError(Post("/api/v1/tokens", admin, R"({"name":" ","scopes":["links:read"]})"), 400,
              "validation_error", "validation: name: required");
  for (const char* bad : {"0", "-3", "abc", "1x"}) {
    SCOPED_TRACE(bad);
    ExpectError(Call("DELETE", std::string("/api/v1/tokens/") + bad, admin), 400, "bad_request",
                "token id must be a positive integer");
  }
  // The message says link although a token was meant; the nodes have the same wording.
  ExpectError(Call("DELETE", "/api/v1/tokens/999999", admin), 404, "not_found",
              "link not found: token 999999");
  std::string path = "/api/v1/tokens/" + std::to_string(id);
  EXPECT_EQ(Call("DELETE", path, admin).status, 204u);
  size_t events = Events().size();
  // Revoking a revoked token succeeds again but records no further event, so the audit shows one
  // revocation.
  EXPECT_EQ(Call("DELETE", path, admin).status, 204u);
  EXPECT_EQ(Events().size(), events);
  // The text that worked above is refused by the very next request after the revocation.
  ExpectError(Get("/api/v1/links", "Authorization: Bearer " + text + "\r\n"), 401, "unauthorized",
              "invalid or revoked token");
}

TEST_F(APITest, Nodes) {
  std::string admin = Admin();
  Reply reg = Post("/api/v1/nodes", admin,
                   R"({"name":"edge-1","dsn":"postgresql://u:secret@h/db","certCN":"cn1"})");
  ASSERT_EQ(reg.status, 201u) << reg.body;
  EXPECT_EQ(reg.header["Location"], "/nodes/edge-1");
  // The connection string holds a password, so neither the field nor any part of its value may be
  // in the answer.
  EXPECT_THAT(reg.body, testing::Not(testing::HasSubstr("secret")));
  json::object n = Body(reg);
  EXPECT_FALSE(n.contains("dsn"));
  EXPECT_EQ(n.at("enabled").as_bool(), true);
  EXPECT_EQ(n.at("certCN").as_string(), "cn1");
  // No health has been recorded for the new node yet, so the field is left out.
  EXPECT_FALSE(n.contains("health"));
  // Registering a node asks the southbound engine for a refresh.
  EXPECT_EQ(sb_->refreshes, 1);

  ExpectError(Post("/api/v1/nodes", admin, R"({"name":"edge-1","dsn":"postgresql://h/db"})"), 409,
              "conflict", "node already exists: edge-1");
  EXPECT_EQ(Post("/api/v1/nodes", admin, R"({"name":"Bad","dsn":"postgresql://h/db"})").status,
            400u);
  Reply up = Call("PATCH", "/api/v1/nodes/edge-1", admin,
                  R"({"dsn":"postgresql://u:other@h/db2","enabled":false})");
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_THAT(up.body, testing::Not(testing::HasSubstr("other")));
  EXPECT_EQ(Body(up).at("enabled").as_bool(), false);
  // The answer hides the connection string, so the stored row is read to see that the change was
  // made.
  auto stored = client().Node.Query().Only(ctx());
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->dsn, "postgresql://u:other@h/db2");
  // One refresh for the creation and one for the change; the two refused registrations caused
  // none.
  EXPECT_EQ(sb_->refreshes, 2);

  // A refresh that fails does not change the answer; an unavailable one is not even logged.
  sb_->refresh_err = Error("engine exploded");
  EXPECT_EQ(Call("PATCH", "/api/v1/nodes/edge-1", admin, "{}").status, 200u);
  EXPECT_EQ(Logs("southbound refresh").size(), 1u);
  // The error is wrapped, so it has to be recognised by its cause and not by comparing the
  // outermost error. The count of log lines stays at 1.
  sb_->refresh_err = Wrap(ErrSouthboundUnavailable(), "adapter");
  EXPECT_EQ(Call("PATCH", "/api/v1/nodes/edge-1", admin, "{}").status, 200u);
  EXPECT_EQ(Logs("southbound refresh").size(), 1u);
  sb_->refresh_err.reset();

  Reply got = Get("/api/v1/nodes/edge-1", admin);
  EXPECT_EQ(got.status, 200u);
  // The refused registrations left no row: the one node is edge-1.
  EXPECT_EQ(Body(Get("/api/v1/nodes", admin)).at("nodes").as_array().size(), 1u);
  ExpectError(Get("/api/v1/nodes/edge-9", admin), 404, "not_found", "link not found: node edge-9");
  EXPECT_EQ(Call("DELETE", "/api/v1/nodes/edge-1", admin).status, 204u);
  ExpectError(Call("DELETE", "/api/v1/nodes/edge-1", admin), 404, "not_found",
              "link not found: node edge-1");
}

TEST_F(APITest, NodeSync) {
  std::string admin = Admin();
  // The node is disabled, and a sync that names it is accepted all the same.
  ASSERT_EQ(
      Post("/api/v1/nodes", admin, R"({"name":"edge-1","dsn":"postgresql://h/db","enabled":false})")
          .status,
      201u);
  ExpectError(Post("/api/v1/nodes/edge-9/sync", admin, ""), 404, "not_found",
              "link not found: node edge-9");
  // A node that does not exist is refused before the engine is asked for anything.
  EXPECT_EQ(sb_->pulls, 0);
  Reply r = Post("/api/v1/nodes/edge-1/sync", admin, "");
  EXPECT_EQ(r.status, 202u);
  // The figures are the fake engine's pull outcome: nodes found, nodes failed and rows written.
  EXPECT_EQ(r.body, R"({"reconciled":true,"pulledNodes":2,"pullFailed":1,"pulledRows":7})"
                    "\n");
  EXPECT_EQ(sb_->reconciles, 1);

  // An engine that is not there is an expected state: 503 with a text of its own, and no handler
  // error in the log.
  sb_->pull_err = Wrap(ErrSouthboundUnavailable(), "aggregator");
  ExpectError(Post("/api/v1/nodes/edge-1/sync", admin, ""), 503, "not_available",
              "southbound engine not running");
  EXPECT_TRUE(Logs("handler error").empty());
  // Any other error is a 500 whose body keeps silent about the cause; the log line has it.
  sb_->pull_err = Error("engine not started");
  ExpectError(Post("/api/v1/nodes/edge-1/sync", admin, ""), 500, "internal_error",
              "internal error");
  ASSERT_EQ(Logs("handler error").size(), 1u);
  EXPECT_EQ(Logs("handler error")[0].at("err").as_string(), "engine not started");
  sb_->pull_err.reset();
  // The pull error is cleared, so here it is the refresh error that gives the same 503.
  sb_->refresh_err = ErrSouthboundUnavailable();
  ExpectError(Post("/api/v1/nodes/edge-1/sync", admin, ""), 503, "not_available",
              "southbound engine not running");

  // With no engine at all the answer is the same as with one that reports itself unavailable.
  sb_ = nullptr;
  Start({});
  ExpectError(Post("/api/v1/nodes/edge-1/sync", Admin(), ""), 503, "not_available",
              "southbound engine not running");
}

TEST_F(APITest, HealthAndReadiness) {
  std::atomic<bool> down = true;
  Options o;
  // Reads `down` at each call, so the test can turn the same server from not ready to ready.
  o.ready = [&down](const Context& ctx) -> Result<void> {
    if (down) return Error("dial tcp: connection refused");
    return ctx.Err();
  };
  Start(o);
  // Health does not run the check: it answers 200 while the check fails.
  for (const char* path : {"/health", "/healthz"}) {
    Reply r = Get(path, "");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})"
                      "\n");
    EXPECT_EQ(r.header["Content-Type"], "application/json");
    EXPECT_EQ(r.header["Cache-Control"], "no-store");
  }
  for (const char* path : {"/ready", "/readyz"}) {
    Reply r = Get(path, "");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, R"({"status":"not ready","error":"database unreachable"})"
                      "\n");
  }
  // The cause, which may name sockets and databases, reaches only the log.
  ASSERT_EQ(Logs("not ready").size(), 2u);
  EXPECT_EQ(Logs("not ready")[0].at("err").as_string(), "dial tcp: connection refused");
  // The next probe is ready at once, so the failed result is not kept for later ones.
  down = false;
  EXPECT_EQ(Get("/ready", "").body, R"({"status":"ok"})"
                                    "\n");
  // HEAD is not taken as a GET here.
  EXPECT_EQ(Call("HEAD", "/health", "").status, 405u);

  // A check that outlives its 3 s is cut off by the context.
  o.ready = [](const Context& ctx) -> Result<void> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so the end of the context is the one thing that can end this
    // wait.
    ctx.Wait(cv, lock, [] { return false; });
    return ctx.Err();
  };
  Start(o);
  Reply slow = Get("/readyz", "");
  EXPECT_EQ(slow.status, 503u);
  EXPECT_EQ(Body(slow).at("error").as_string(), "database unreachable");
  Start({});
  // Without a check the manager counts as ready.
  EXPECT_EQ(Get("/ready", "").status, 200u);

  // Probes that come together share one check: never two at once, and each gets its answer.
  std::atomic<int> running = 0, most = 0, checks = 0;
  o.ready = [&](const Context& ctx) -> Result<void> {
    ++checks;
    int now = ++running;
    // Raises `most` to `now` if it is larger. A failed exchange loads the current value into m, so
    // the loop ends once another thread has stored something at least as high.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    Result<void> r = ctx.Sleep(std::chrono::milliseconds(300));
    --running;
    // The check fails when its 300 ms are over, so the probes have an answer of their own to look
    // for. The wait is long enough for probes sent together to overlap.
    return r.ok() ? Error("pool busy") : r;
  };
  Start(o);
  constexpr int kProbes = 12;
  std::atomic<int> not_ready = 0;
  {
    std::vector<std::jthread> probes;
    probes.reserve(kProbes);
    for (int i = 0; i < kProbes; ++i) {
      // The comparison gives 0 or 1, so the sum counts the probes answered with 503.
      probes.emplace_back([&] { not_ready += Get("/ready", "").status == 503; });
    }
  }
  EXPECT_EQ(not_ready, kProbes);
  EXPECT_EQ(most, 1);
  // Fewer checks than probes means that at least two probes shared one.
  EXPECT_LT(checks, kProbes);
}

TEST_F(APITest, HostileInputIsRefusedBeforeAnyQuery) {
  std::string admin = Admin();
  ASSERT_EQ(
      Post("/api/v1/links", admin, R"({"targetURL":"https://a.example/","code":"kept"})").status,
      201u);
  const std::string kLink = R"({"targetURL":"https://a.example/",)";
  // One byte over the longest title; the last case cuts a byte off and is accepted.
  const std::string k2049(2049, 't');
  // A host name of 254 bytes: four labels of 62 bytes and one of 2.
  std::string k254;
  // Four times 62 letters and a dot make 252 bytes, and the last label brings it to 254, one over
  // the limit that the last case meets with 253.
  for (int i = 0; i < 4; ++i) k254 += std::string(62, 'd') + ".";
  k254 += "dd";
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string code;
  };
  const Case kCases[] = {
      // JSON texts: NUL, lone surrogates and raw invalid bytes.
      {"POST", "/api/v1/links", kLink + R"("title":"a\u0000b"})", 400, "bad_request"},
      {"POST", "/api/v1/links", kLink + R"("title":"a\ud800b"})", 400, "bad_request"},
      {"POST", "/api/v1/links", kLink + "\"title\":\"a\xff\"}", 400, "bad_request"},
      {"POST", "/api/v1/links:bulk", R"({"delete":["a\u0000"]})", 400, "bad_request"},
      {"POST", "/api/v1/tokens", R"({"name":"t\u0000","scopes":["links:read"]})", 400,
       "bad_request"},
      {"POST", "/api/v1/nodes", R"({"name":"edge","dsn":"host=x\u0000"})", 400, "bad_request"},
      {"POST", "/api/v1/auth/login", R"({"username":"a\u0000","password":"x"})", 400,
       "bad_request"},
      // Path parameters: reads find nothing, changes are refused.
      {"GET", "/api/v1/links/ab%00c", "", 404, "not_found"},
      {"GET", "/api/v1/links/ab%FFc", "", 404, "not_found"},
      {"GET", "/api/v1/expand/%C3", "", 404, "not_found"},
      {"GET", "/api/v1/links/%FF/stats", "", 404, "not_found"},
      {"GET", "/api/v1/nodes/%00", "", 404, "not_found"},
      {"PATCH", "/api/v1/links/ab%00c", "{}", 400, "bad_request"},
      {"DELETE", "/api/v1/links/%C3", "", 400, "bad_request"},
      {"POST", "/api/v1/links/%FF/expire", "", 400, "bad_request"},
      {"PATCH", "/api/v1/nodes/%FF", "{}", 400, "bad_request"},
      {"DELETE", "/api/v1/nodes/a%00", "", 400, "bad_request"},
      {"POST", "/api/v1/nodes/%FF/sync", "", 400, "bad_request"},
      // Query values.
      {"GET", "/api/v1/links?q=%00", "", 400, "bad_request"},
      {"GET", "/api/v1/links?domain=%FF", "", 400, "bad_request"},
      {"GET", "/api/v1/links?ref=a%00", "", 400, "bad_request"},
      {"GET", "/api/v1/links?sort=%C3", "", 400, "bad_request"},
      {"GET", "/api/v1/stats?days=%00", "", 400, "bad_request"},
      // An absolute-form target keeps its query.
      {"GET", "http://zv.example/api/v1/links?limit=abc", "", 400, "bad_request"},
      {"GET", "http://zv.example/api/v1/links?offset=-1", "", 400, "bad_request"},
      {"GET", "http://zv.example/api/v1/links?limit=1", "", 200, ""},
      // Instants the database cannot hold.
      {"POST", "/api/v1/links", kLink + R"("expiresAt":"0000-06-01T00:00:00Z"})", 400,
       "validation_error"},
      {"POST", "/api/v1/links", kLink + R"("expiresAt":"0001-01-01T00:30:00+01:00"})", 400,
       "validation_error"},
      {"POST", "/api/v1/links", kLink + R"("expiresAt":"9999-12-31T23:59:59-01:00"})", 400,
       "validation_error"},
      {"PATCH", "/api/v1/links/kept", R"({"expiresAt":"0000-01-01T00:00:00Z"})", 400,
       "validation_error"},
      {"POST", "/api/v1/links", kLink + R"("expiresAt":"9999-12-31T23:59:59Z"})", 201, ""},
      // Bounded texts.
      {"POST", "/api/v1/links", kLink + R"("title":")" + k2049 + R"("})", 400, "validation_error"},
      {"PATCH", "/api/v1/links/kept", R"({"title":")" + k2049 + R"("})", 400, "validation_error"},
      {"POST", "/api/v1/links", kLink + R"("domain":")" + k254 + R"("})", 400, "validation_error"},
      {"POST", "/api/v1/links",
       kLink + R"("title":")" + k2049.substr(1) + R"(","domain":")" + k254.substr(1) + R"("})", 201,
       ""},
  };
  for (const Case& c : kCases) {
    // Some bodies run to thousands of bytes, so the trace shows just the start.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 80));
    Reply r = Call(c.method, c.target, admin, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    // Cases with an empty code are successes and have no error body to look at.
    if (c.code.empty()) continue;
    json::object b = Body(r);
    EXPECT_EQ(b.at("code").as_string(), c.code);
    // The id in the body is the one in the header, so a user's report can be matched with the log.
    EXPECT_EQ(b.at("request_id").as_string(), r.header["X-Request-Id"]);
  }
  // None of the refused changes touched the link made at the start.
  EXPECT_EQ(Get("/api/v1/links/kept", admin).status, 200u);
  EXPECT_TRUE(Logs("handler error").empty());
  // A refusal must come from a check; an exception caught further out would show up here.
  EXPECT_EQ(Logs("panic").size(), 0u);
}

TEST_F(APITest, TitlesWithoutControlsAndDomainsThatAreHostNames) {
  std::string admin = Admin();
  ASSERT_EQ(
      Post("/api/v1/links", admin, R"({"targetURL":"https://a.example/","code":"titled"})").status,
      201u);
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;  // the error text, empty for a success
  };
  const std::string kTitle = "validation: title: must not contain control characters";
  // Bidirectional characters have a message of their own, apart from that for control characters.
  const std::string kBidi =
      "validation: title: must not contain bidirectional formatting characters";
  const std::string kDomain = "validation: domain: must be a host name with an optional port";
  const std::string kLink = R"({"targetURL":"https://a.example/",)";
  std::vector<Case> cases = {
      {"POST", "/api/v1/links", kLink + R"("title":"\u001b[2Jcleared"})", 400, kTitle},
      {"POST", "/api/v1/links", kLink + R"("title":"bell\u0007"})", 400, kTitle},
      {"POST", "/api/v1/links", kLink + R"("title":"tab\there"})", 400, kTitle},
      {"POST", "/api/v1/links", kLink + R"("title":"del\u007f"})", 400, kTitle},
      {"POST", "/api/v1/links", kLink + R"("title":"c1 \u009b31m"})", 400, kTitle},
      {"PATCH", "/api/v1/links/titled", R"({"title":"new\nline"})", 400, kTitle},
      {"POST", "/api/v1/links", kLink + R"("title":"Ünïcödé \u00a0 \"quoted\" \\ ok"})", 201, ""},
      {"PATCH", "/api/v1/links/titled", R"({"title":"Plain title"})", 200, ""},
      {"POST", "/api/v1/links", kLink + R"("domain":"a b"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"x.com/phish?"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"user@x.com"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"x.com:http"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"x..com"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"x.com\u001b"})", 400, kDomain},
      {"POST", "/api/v1/links", kLink + R"("domain":"go.example"})", 201, ""},
      {"POST", "/api/v1/links", kLink + R"("domain":"b\u00fccher.example:8443"})", 201, ""},
      // A right-to-left mark only sets the direction of what is next to it.
      {"POST", "/api/v1/links", kLink + R"("title":"mark \u200f only"})", 201, ""},
      {"PATCH", "/api/v1/links/titled", R"({"title":"RTL \u202eevil\u202c mark"})", 400, kBidi},
  };
  // Each character that reorders the text around it, sent as an escape and as raw UTF-8.
  for (char32_t r : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    std::string raw;
    AppendRune(raw, r);
    cases.push_back({"POST", "/api/v1/links",
                     kLink + fmt::format(R"("title":"a\u{:04x}b"}})", static_cast<uint32_t>(r)),
                     400, kBidi});
    // The same character as its UTF-8 bytes. Both forms have to be refused alike, which makes 18
    // cases out of nine characters.
    cases.push_back(
        {"POST", "/api/v1/links", kLink + fmt::format(R"("title":"a{}b"}})", raw), 400, kBidi});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Reply r = Call(c.method, c.target, admin, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) continue;
    json::object b = Body(r);
    EXPECT_EQ(b.at("code").as_string(), "validation_error");
    EXPECT_EQ(b.at("error").as_string(), c.error);
  }
  // Nothing refused reached the table.
  auto rows = pool().Query(
      ctx(),
      "SELECT count(*) FROM links WHERE title ~ '[[:cntrl:]\\u202a-\\u202e\\u2066-\\u2069]' OR "
      "domain ~ '[ /?@\\x1b]'");
  // The query looks through all links for the refused characters, so a change that was answered
  // with 400 but stored anyway would be found as well.
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].Text(0), "0");
}

TEST_F(APITest, UnusableRequestIDsAreReplaced) {
  struct Case {
    std::string id;
    bool kept;
  };
  // An id is kept up to 200 bytes if it is valid UTF-8 without controls. The literal with \xff is
  // split because the b after it would be read as one more hex digit.
  const Case kCases[] = {
      {"abc", true},
      {std::string(200, 'x'), true},
      {"caf\xc3\xa9", true},
      {std::string(201, 'x'), false},
      {"a\tb", false},
      {"a\xff"
       "b",
       false},
      {"\xc3", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // The path does not exist, which is a cheap way to get an error body that carries the id.
    Reply r = Call("GET", "/api/v1/nope", "X-Request-Id: " + c.id + "\r\n");
    ASSERT_EQ(r.status, 404u);
    std::string echoed(r.header["X-Request-Id"]);
    EXPECT_EQ(echoed == c.id, c.kept) << echoed;
    EXPECT_FALSE(echoed.empty());
    // The body is valid JSON and names the same id.
    EXPECT_EQ(Body(r).at("request_id").as_string(), echoed);
    auto logged = Logs("request");
    ASSERT_FALSE(logged.empty());
    // The last request line belongs to this request, so header, body and log all name one id.
    EXPECT_EQ(logged.back().at("req_id").as_string(), echoed);
  }
}

// The length 5 is given so that the string goes on past its NUL. Its three bad bytes, the NUL,
// 0xFF and the 0xC3 without a second byte, each become one U+FFFD, and the a and b stay.
TEST_F(APITest, FailedSignInAuditReplacesBytesAColumnCannotHold) {
  // The reader refuses such names, but the audit step keeps its own guard: a name cut at 64
  // bytes is still stored, with each bad byte replaced.
  EXPECT_EQ(detail::ScrubText(std::string("a\0b\xff\xc3", 5)), "a\uFFFDb\uFFFD\uFFFD");
  // Valid UTF-8 passes through unchanged, so the guard does not harm ordinary names.
  EXPECT_EQ(detail::ScrubText("caf\xc3\xa9"), "caf\xc3\xa9");
  Reply r = Post("/api/v1/auth/login", "", R"({"username":"mall\u00f6ry","password":"x"})");
  EXPECT_EQ(r.status, 401u);
  auto events = Events();
  // The failed sign-in is the one event of this test.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_tuple(std::string("anonymous"), std::string("auth.login_failed"),
                                       std::string("mall\xc3\xb6ry")));
}

}  // namespace
}  // namespace zv::api
