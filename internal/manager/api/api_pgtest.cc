#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/manager/api/api.h"
#include "internal/manager/api/client_marker.h"
#include "internal/manager/api/test_client.h"
#include "internal/manager/auth/static.h"
#include "internal/manager/service/audit.h"
#include "store/pgtest_fixture.h"

namespace zv::api {
namespace {

using testclient::Do;
using testclient::Reply;
using testclient::RunningServer;
using testutil::IsOk;
namespace json = boost::json;

json::object Body(const Reply& r) { return json::parse(r.body).as_object(); }

// A southbound side that counts its calls and answers as told.
class FakeSouthbound final : public Southbound {
 public:
  Result<aggregate::Result> Pull(const Context&) override {
    ++pulls;
    if (pull_err) return *pull_err;
    return aggregate::Result{2, 1, 7};
  }
  void Reconcile() override { ++reconciles; }
  Result<void> Refresh(const Context&) override {
    ++refreshes;
    if (refresh_err) return *refresh_err;
    return Ok();
  }
  std::atomic<int> pulls = 0, reconciles = 0, refreshes = 0;
  std::optional<Error> pull_err, refresh_err;
};

class APITest : public store::StoreTest {
 protected:
  struct Options {
    bool auth = true;
    std::string scheme;
    health::Check ready;
  };

  void Start(Options o) {
    Deps d;
    d.Links = std::make_shared<service::Links>(service::NewLinks(client(), std::nullopt, 6));
    d.Tokens = std::make_shared<service::Tokens>(service::NewTokens(client()));
    d.Stats = std::make_shared<service::Stats>(service::NewStats(client()));
    d.Nodes = std::make_shared<service::Nodes>(service::NewNodes(client()));
    tokens_ = d.Tokens;
    d.Log = log::Logger(log::Options{}, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.push_back(json::parse(line).as_object());
    });
    d.Southbound = sb_;
    if (o.auth) {
      static const std::string kAlice = *auth::HashPassword("alice-pw");
      static const std::string kBob = *auth::HashPassword("bob-pw");
      auto st = auth::NewStatic({{"alice", "Alice A", "alice@example.com", kAlice, true},
                                 {"bob", "", "", kBob, false}});
      EXPECT_THAT(st, IsOk());
      sessions_ = std::make_shared<auth::SessionManager>(
          auth::NewSessionManager("0123456789abcdef0123456789abcdef", std::chrono::hours(1),
                                  false));
      d.Auth = AuthDeps{std::make_shared<auth::Static>(std::move(st).value()), sessions_,
                        std::shared_ptr<auth::LoginLimiter>(auth::NewLoginLimiter(5)), "static",
                        [](const Context& ctx, std::string_view action, std::string_view target) {
                          (void)service::Audit(ctx, client(), action, target);
                        }};
    }
    d.Ready = o.ready;
    d.RateLimit = &kNoLimit;
    d.PublicScheme = o.scheme;
    server_ = std::make_unique<RunningServer>(New(std::move(d)));
  }

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    Start({});
  }

  // A fresh token with these scopes, as an Authorization header line.
  std::string Bearer(std::vector<std::string> scopes) {
    auto t = tokens_->Create(ctx(), "tok-" + std::to_string(++n_tokens_), scopes);
    EXPECT_THAT(t, IsOk());
    return "Authorization: Bearer " + t->text + "\r\n";
  }
  std::string Admin() {
    return Bearer({"links:read", "links:write", "tokens:admin", "nodes:admin"});
  }
  // The cookie header line of a signed-in user.
  std::string SignIn(const std::string& user, const std::string& password) {
    Reply r = Post("/api/v1/auth/login", "",
                   R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::string set(r.header["Set-Cookie"]);
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }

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

  std::vector<json::object> Logs(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<json::object> out;
    for (const auto& o : logs_) {
      if (o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> Events() {
    auto all = client().AuditEvent.Query().Order(store::Asc("id")).All(ctx());
    EXPECT_THAT(all, IsOk());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& e : *all) out.emplace_back(e.actor, e.action, e.target);
    return out;
  }

  static void ExpectError(const Reply& r, unsigned status, std::string_view code,
                          std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    if (r.body.empty()) return ADD_FAILURE() << "no body";
    json::object b = Body(r);
    EXPECT_EQ(b.at("code").as_string(), code);
    EXPECT_EQ(b.at("error").as_string(), message);
  }

  static inline const RateLimit kNoLimit{1e6, 1000000};
  std::shared_ptr<FakeSouthbound> sb_ = std::make_shared<FakeSouthbound>();
  std::shared_ptr<const service::Tokens> tokens_;
  std::shared_ptr<auth::SessionManager> sessions_;
  std::unique_ptr<RunningServer> server_;
  int n_tokens_ = 0;
  std::mutex mu_;
  std::vector<json::object> logs_;
};

TEST_F(APITest, BearerAuthenticationAndScopes) {
  std::string reader = Bearer({"links:read"});
  std::string token = reader.substr(std::string("Authorization: Bearer ").size());
  token.resize(token.size() - 2);
  std::string cookie = SignIn("alice", "alice-pw");
  struct Case {
    std::string method, path, headers;
    unsigned status;
    std::string code, message;  // empty code: success
  };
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
      {"GET", "/api/v1/links", "Authorization: Bearer zv_nope\r\n" + cookie, 401,
       "unauthorized", "invalid or revoked token"},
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
    Reply r = Call(c.method, c.path, c.headers, c.method == "POST" ? "{}" : "");
    if (c.code.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
      continue;
    }
    ExpectError(r, c.status, c.code, c.message);
    bool www = c.status == 401;
    EXPECT_EQ(r.header["WWW-Authenticate"], www ? "Bearer realm=\"zelvani\"" : "");
  }
  EXPECT_TRUE(Logs("handler error").empty());
}

TEST_F(APITest, SessionsNeedTheClientMarkerToChangeState) {
  std::string bob = SignIn("bob", "bob-pw");
  std::string marker = "X-Requested-With: " + std::string(kClientMarker) + "\r\n";
  std::string body = R"({"targetURL":"https://example.com/a"})";
  EXPECT_EQ(Get("/api/v1/links", bob).status, 200u);
  ExpectError(Post("/api/v1/links", bob, body), 403, "csrf", "missing X-Requested-With header");
  ExpectError(Post("/api/v1/links", bob + "X-Requested-With: XMLHttpRequest\r\n", body), 403,
              "csrf", "missing X-Requested-With header");
  Reply ok = Post("/api/v1/links", bob + marker, body);
  EXPECT_EQ(ok.status, 201u) << ok.body;
  EXPECT_EQ(Body(ok).at("createdBy").as_string(), "bob");
  EXPECT_EQ(Post("/api/v1/links", Bearer({"links:write"}), body).status, 201u);
  ExpectError(Get("/api/v1/tokens", bob), 403, "forbidden", "token lacks scope tokens:admin");
  EXPECT_EQ(Get("/api/v1/tokens", SignIn("alice", "alice-pw")).status, 200u);
}

TEST_F(APITest, SignInMeAndSignOut) {
  Reply r = Post("/api/v1/auth/login", "", R"({"username":"alice","password":"alice-pw"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"kind":"session","username":"alice","name":"Alice A","email":"alice@example.com",)"
            R"("admin":true,"scopes":["links:read","links:write","tokens:admin","nodes:admin"],)"
            R"("authMode":"static"})"
            "\n");
  std::string set(r.header["Set-Cookie"]);
  EXPECT_THAT(set, testing::StartsWith("zv_session="));
  std::string cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  EXPECT_EQ(Get("/api/v1/auth/me", cookie).body, r.body);

  std::string reader = Bearer({"links:read"});
  size_t events_before = Events().size();
  Reply me = Get("/api/v1/auth/me", reader);
  EXPECT_EQ(me.body,
            R"({"kind":"token","username":"tok-1","admin":false,"scopes":["links:read"],)"
            R"("authMode":"static"})"
            "\n");

  Reply bad = Post("/api/v1/auth/login", "", R"({"username":"alice","password":"nope"})");
  ExpectError(bad, 401, "invalid_credentials", "invalid credentials");
  EXPECT_EQ(bad.header["WWW-Authenticate"], "");

  Reply out = Post("/api/v1/auth/logout", cookie, "");
  EXPECT_EQ(out.status, 204u);
  EXPECT_THAT(std::string(out.header["Set-Cookie"]), testing::HasSubstr("Max-Age=0"));
  EXPECT_EQ(Post("/api/v1/auth/logout", "", "").status, 204u);

  using E = std::tuple<std::string, std::string, std::string>;
  auto events = Events();
  events.erase(events.begin() + 1, events.begin() + static_cast<long>(events_before));
  EXPECT_THAT(events, testing::ElementsAre(E{"alice", "auth.login", "alice"},
                                             E{"anonymous", "auth.login_failed", "alice"},
                                             E{"alice", "auth.logout", "alice"}));
}

TEST_F(APITest, SignInLimitAndLongUserNames) {
  // 63 ASCII bytes and a 3-byte character: byte 64 falls inside it.
  std::string name(63, 'x');
  name += "\xe2\x82\xac";
  name += "tail";
  Reply r = Post("/api/v1/auth/login", "", R"({"username":")" + name + R"(","password":"p"})");
  ExpectError(r, 401, "invalid_credentials", "invalid credentials");
  EXPECT_EQ(std::get<2>(Events().at(0)), std::string(63, 'x'));

  // The limiter counts every attempt from this address: the sixth is refused, right
  // password or not, and makes no attempt.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Post("/api/v1/auth/login", "", R"({"username":"bob","password":"bad"})").status,
              401u);
  }
  Reply limited = Post("/api/v1/auth/login", "", R"({"username":"bob","password":"bob-pw"})");
  ExpectError(limited, 429, "rate_limited", "too many login attempts");
  EXPECT_EQ(limited.header["Retry-After"], "60");
  EXPECT_EQ(Events().size(), 5u);
}

TEST_F(APITest, AuthOff) {
  Options off;
  off.auth = false;
  Start(off);
  ExpectError(Post("/api/v1/auth/login", "", R"({"username":"a","password":"b"})"), 404,
              "not_found", "login disabled (auth.mode=off)");
  ExpectError(Post("/api/v1/auth/logout", "", ""), 404, "not_found",
              "login disabled (auth.mode=off)");
  std::string cookie = "Cookie: zv_session=" +
                       *sessions_->Issue(auth::Principal{"alice", "", "", true}, Now()) + "\r\n";
  ExpectError(Get("/api/v1/links", cookie), 401, "unauthorized",
              "missing bearer token or session");
  EXPECT_EQ(Body(Get("/api/v1/auth/me", Bearer({"links:read"}))).at("authMode").as_string(),
            "off");
}

}  // namespace
}  // namespace zv::api
