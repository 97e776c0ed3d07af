/*
 * Tests the router that NewRouter builds: lanes, paths and methods, the order of its steps, client
 * addresses, rate limits and deadlines. StubOptions supplies handlers that report their own name
 * and authentication steps that only leave a mark, so an answer shows what ran. Override swaps
 * single handlers and has to be called before Start, which builds the router and serves it. Most
 * tests then send real requests with Do and read the answer and the captured log records; the lane
 * test calls Resolve directly, with no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <mutex>
#include <regex>

#include "internal/manager/api/errors.h"
#include "internal/manager/api/handlers.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/routes.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using testclient::Do;
using testclient::Reply;
using testclient::RunningServer;
namespace json = boost::json;

// Appends to the answer's X-Steps header, so that the answer shows which steps ran.
Middleware Mark(std::string text) {
  // Two levels: the outer lambda takes the next handler when the chain is built, the inner one
  // runs for each request and owns copies of the text and of next.
  return [text = std::move(text)](Handler next) -> Handler {
    return [text, next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string steps(w.header()["X-Steps"]);
      // The mark is set before next runs, so the marks stand in the order in which the steps were
      // entered, and they are in place before the handler writes its answer.
      w.header().set("X-Steps", steps + text + ";");
      next(w, req);
    };
  };
}

// The name of each REST handler, as the route table's cases show it.
std::string_view HandlerName(APIHandler h) {
  using H = detail::Handlers;
  // Pointers to member functions can be compared for equality but not used in a switch, hence a
  // list that is searched from the top.
  const std::pair<std::string_view, APIHandler> kNames[] = {
      {"login", &H::Login},
      {"logout", &H::Logout},
      {"me", &H::Me},
      {"listLinks", &H::ListLinks},
      {"createLink", &H::CreateLink},
      {"bulkLinks", &H::BulkLinks},
      {"getLink", &H::GetLink},
      {"updateLink", &H::UpdateLink},
      {"deleteLink", &H::DeleteLink},
      {"expireLink", &H::ExpireLink},
      {"linkStats", &H::LinkStats},
      {"globalStats", &H::GlobalStats},
      {"listTokens", &H::ListTokens},
      {"createToken", &H::CreateToken},
      {"revokeToken", &H::RevokeToken},
      {"listNodes", &H::ListNodes},
      {"registerNode", &H::RegisterNode},
      {"getNode", &H::GetNode},
      {"updateNode", &H::UpdateNode},
      {"deleteNode", &H::DeleteNode},
      {"syncNode", &H::SyncNode},
  };
  for (const auto& [name, m] : kNames) {
    if (m == h) return name;
  }
  // Not an error here: the name goes into the answer, and the comparison in the test then fails
  // and shows it.
  return "unknown";
}

// A router whose API handlers answer with their name and path parameters, whose
// authentication steps only mark the answer, and whose console answers 299.
RouterOptions StubOptions(testutil::LogCapture& records) {
  RouterOptions o;
  o.log = records.Logger(log::Format::kJSON, log::Level::kInfo);
  o.api_handler = [](const APIRoute& r) -> Handler {
    // Looked up when the handler is made, so a request only copies the name into its answer.
    std::string name(HandlerName(r.handler));
    return [name](ResponseWriter& w, Request& req) {
      json::object body{{"handler", name}};
      // Path parameters become keys beside "handler", which lets the route table check both the
      // name and the value of each.
      for (const auto& [k, v] : req.params) body[k] = v;
      detail::WriteJSON(w, 200, body);
    };
  };
  o.auth.authenticate = Mark("auth");
  o.auth.require_csrf = Mark("csrf");
  // require_scope is a factory: it is given the scope and returns the step, so the mark shows
  // which scope the route asked for.
  o.auth.require_scope = [](std::string_view scope) { return Mark("scope " + std::string(scope)); };
  o.live = [](ResponseWriter& w, Request&) {
    detail::WriteJSON(w, 200, json::object{{"status", "ok"}});
  };
  o.ready = o.live;
  o.web = [](ResponseWriter& w, Request& req) {
    // A status that no other stub here gives, so an answer from the console cannot be taken for
    // one from the router.
    w.WriteHeader(299);
    w.Write("console " + req.method + " " + req.path);
  };
  return o;
}

// Replaces the stubs of the named handlers.
void Override(RouterOptions& o, std::map<std::string, Handler, std::less<>> handlers) {
  // base copies the old function before the assignment replaces it. Calling o.api_handler from
  // inside the lambda would lead back to the lambda itself.
  o.api_handler = [base = o.api_handler, handlers = std::move(handlers)](const APIRoute& r) {
    // The map's std::less<> allows the search with a string_view, without building a std::string.
    auto it = handlers.find(HandlerName(r.handler));
    return it != handlers.end() ? it->second : base(r);
  };
}

std::unique_ptr<RunningServer> Start(const RouterOptions& o) {
  Result<std::shared_ptr<const Router>> r = NewRouter(o);
  // ASSERT macros need a function that returns void, so a router that cannot be built ends the
  // test with an exception instead.
  if (!r.ok()) throw ErrorException(r.error());
  return std::make_unique<RunningServer>(*r);
}

// json::parse throws on text that is not JSON, so a wrong kind of body fails the test at this
// point.
json::object Body(const Reply& r) { return json::parse(r.body).as_object(); }

// Turns lanes into words so that a failed comparison reads "fiber" against "worker" and not two
// numbers.
std::string_view LaneName(Lane l) {
  switch (l) {
    case Lane::kInline:
      return "inline";
    case Lane::kPriority:
      return "priority";
    case Lane::kFiber:
      return "fiber";
    case Lane::kWorker:
      return "worker";
  }
  return "?";
}

// Where each route runs: on a fiber only the requests whose handlers wait for nothing but the
// manager's database; sign-in, token creation and the nodes' endpoints on the workers, as is
// the console; liveness inline and readiness on the priority pool, whatever the method, so
// that a probe connection is served whatever it asks of a health path. A path that no API
// route names is answered on a fiber, one that the root does not name on the workers.
TEST(Router, EachRouteRunsInItsLane) {
  struct Case {
    const char* method;
    const char* path;
    Lane lane;
  };
  constexpr Lane kInline = Lane::kInline, kPriority = Lane::kPriority, kFiber = Lane::kFiber,
                 kWorker = Lane::kWorker;
  // Paths under the nodes' endpoints stay on the workers even when the method is refused, as PUT
  // shows, while GET on a single token is refused on a fiber. /api/v1x and /healthz/x merely begin
  // like an API or health path and run where the console does.
  const Case kCases[] = {
      {"POST", "/api/v1/auth/login", kWorker},
      {"POST", "/api/v1/auth/logout", kFiber},
      {"GET", "/api/v1/auth/me", kFiber},
      {"GET", "/api/v1/links", kFiber},
      {"POST", "/api/v1/links", kFiber},
      {"POST", "/api/v1/links:bulk", kFiber},
      {"GET", "/api/v1/links/abc", kFiber},
      {"PATCH", "/api/v1/links/abc", kFiber},
      {"DELETE", "/api/v1/links/abc", kFiber},
      {"POST", "/api/v1/links/abc/expire", kFiber},
      {"GET", "/api/v1/links/abc/stats", kFiber},
      {"GET", "/api/v1/expand/abc", kFiber},
      {"GET", "/api/v1/stats", kFiber},
      {"GET", "/api/v1/tokens", kFiber},
      {"POST", "/api/v1/tokens", kWorker},
      {"DELETE", "/api/v1/tokens/7", kFiber},
      {"GET", "/api/v1/nodes", kWorker},
      {"POST", "/api/v1/nodes", kWorker},
      {"GET", "/api/v1/nodes/edge-1", kWorker},
      {"PATCH", "/api/v1/nodes/edge-1", kWorker},
      {"DELETE", "/api/v1/nodes/edge-1", kWorker},
      {"POST", "/api/v1/nodes/edge-1/sync", kWorker},
      {"GET", "/health", kInline},
      {"GET", "/healthz", kInline},
      {"GET", "/ready", kPriority},
      {"GET", "/readyz", kPriority},
      {"GET", "/", kWorker},
      {"GET", "/some/console/file", kWorker},
      // Answered by the console or 405, in the lane of the health path.
      {"POST", "/healthz", kInline},
      {"HEAD", "/health", kInline},
      {"PROPFIND", "/healthz", kInline},
      {"DELETE", "/readyz", kPriority},
      // 404 and 405 under the API.
      {"GET", "/api/v1/nope", kFiber},
      {"GET", "/api/v1/links/a/b", kFiber},
      {"GET", "/api/v1", kFiber},
      {"PUT", "/api/v1/nodes", kWorker},
      {"GET", "/api/v1/tokens/7", kFiber},
      // The console's paths, and 404 without it.
      {"GET", "/links/abc", kWorker},
      {"GET", "/api/v1x", kWorker},
      {"POST", "/healthz/x", kWorker},
  };
  testutil::LogCapture records;
  RouterOptions with_web = StubOptions(records);
  RouterOptions without_web = StubOptions(records);
  without_web.web = nullptr;
  // The same table holds for both routers: taking the console away changes the answer to a path
  // but not its lane.
  for (const RouterOptions* o : {&with_web, &without_web}) {
    Result<std::shared_ptr<const Router>> router = NewRouter(*o);
    ASSERT_TRUE(router.ok());
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (o->web ? " console" : " bare"));
      Request r;
      r.method = c.method;
      // Method and path are all that Resolve is given here; it leaves the lane and the route in
      // the request.
      r.path = c.path;
      (*router)->Resolve(r);
      EXPECT_EQ(LaneName(r.lane), LaneName(c.lane));
      // A route is set for refused requests too, so code that runs after Resolve finds one for
      // each of these cases.
      EXPECT_NE(r.route, nullptr);
    }
  }
}

TEST(Router, RouteTableWithItsStepsAndScopes) {
  testutil::LogCapture records;
  auto s = Start(StubOptions(records));
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
    // The marks in the order of the steps, each ended by a semicolon; empty when no authentication
    // step ran.
    const char* steps;
    const char* param;  // "name=value" or ""
  };
  // Sign-in and sign-out run none of the three steps, and "me" asks for an identity but for no
  // scope. The expand path ends in the same handler as the plain link path, with the same
  // parameter name.
  const Case kCases[] = {
      {"POST", "/api/v1/auth/login", "login", "", ""},
      {"POST", "/api/v1/auth/logout", "logout", "", ""},
      {"GET", "/api/v1/auth/me", "me", "auth;csrf;", ""},
      {"GET", "/api/v1/links", "listLinks", "auth;csrf;scope links:read;", ""},
      {"POST", "/api/v1/links", "createLink", "auth;csrf;scope links:write;", ""},
      {"POST", "/api/v1/links:bulk", "bulkLinks", "auth;csrf;scope links:write;", ""},
      {"GET", "/api/v1/links/ab1", "getLink", "auth;csrf;scope links:read;", "code=ab1"},
      {"PATCH", "/api/v1/links/ab1", "updateLink", "auth;csrf;scope links:write;", "code=ab1"},
      {"DELETE", "/api/v1/links/ab1", "deleteLink", "auth;csrf;scope links:write;", "code=ab1"},
      {"POST", "/api/v1/links/ab1/expire", "expireLink", "auth;csrf;scope links:write;",
       "code=ab1"},
      {"GET", "/api/v1/links/ab1/stats", "linkStats", "auth;csrf;scope links:read;", "code=ab1"},
      {"GET", "/api/v1/expand/ab1", "getLink", "auth;csrf;scope links:read;", "code=ab1"},
      {"GET", "/api/v1/stats", "globalStats", "auth;csrf;scope links:read;", ""},
      {"GET", "/api/v1/tokens", "listTokens", "auth;csrf;scope tokens:admin;", ""},
      {"POST", "/api/v1/tokens", "createToken", "auth;csrf;scope tokens:admin;", ""},
      {"DELETE", "/api/v1/tokens/7", "revokeToken", "auth;csrf;scope tokens:admin;", "id=7"},
      {"GET", "/api/v1/nodes", "listNodes", "auth;csrf;scope nodes:admin;", ""},
      {"POST", "/api/v1/nodes", "registerNode", "auth;csrf;scope nodes:admin;", ""},
      {"GET", "/api/v1/nodes/edge-1", "getNode", "auth;csrf;scope nodes:admin;", "name=edge-1"},
      {"PATCH", "/api/v1/nodes/edge-1", "updateNode", "auth;csrf;scope nodes:admin;",
       "name=edge-1"},
      {"DELETE", "/api/v1/nodes/edge-1", "deleteNode", "auth;csrf;scope nodes:admin;",
       "name=edge-1"},
      {"POST", "/api/v1/nodes/edge-1/sync", "syncNode", "auth;csrf;scope nodes:admin;",
       "name=edge-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = Do(s->addr(), c.method, c.path);
    // ASSERT rather than EXPECT, because the body of another status would lack the "handler" key
    // that is read next.
    ASSERT_EQ(r.status, 200u) << r.body;
    json::object b = Body(r);
    EXPECT_EQ(b.at("handler").as_string(), c.handler);
    EXPECT_EQ(r.header["X-Steps"], c.steps);
    std::string_view param = c.param;
    if (!param.empty()) {
      // For "code=ab1" the sign is at 4, which gives the name "code" and the value "ab1".
      size_t eq = param.find('=');
      EXPECT_EQ(b.at(param.substr(0, eq)).as_string(), param.substr(eq + 1));
    }
  }
}

// The router's own refusals, with and without a console handler.
TEST(Router, UnknownPathsWrongMethodsAndTheConsole) {
  testutil::LogCapture records;
  RouterOptions with_web = StubOptions(records);
  RouterOptions without_web = StubOptions(records);
  without_web.web = nullptr;
  // Two servers run side by side, so each case is put to both and the effect of the console shows
  // in one row.
  auto web = Start(with_web);
  auto bare = Start(without_web);
  struct Case {
    const char* method;
    const char* path;
    unsigned web_status;  // with a console handler
    unsigned bare_status;
    const char* message;  // of the JSON answers; "" for the console's
  };
  // Without a console, what would have gone to it is refused by the router. Under the API the
  // refusals are the same either way, and a trailing slash does not stand for an empty code.
  // PROPFIND and the lower-case "get" are refused even with a console, whereas POST to a health
  // path is left to it when there is one.
  const Case kCases[] = {
      {"PUT", "/api/v1/links", 405, 405, "method not allowed"},
      {"HEAD", "/api/v1/links", 405, 405, ""},
      {"OPTIONS", "/api/v1/links/x", 405, 405, "method not allowed"},
      {"GET", "/api/v1/links:bulk", 405, 405, "method not allowed"},
      {"GET", "/api/v1/nope", 404, 404, "no such route"},
      {"GET", "/api/v1", 404, 404, "no such route"},
      {"GET", "/api/v1/", 404, 404, "no such route"},
      {"GET", "/api/v1/links/", 404, 404, "no such route"},
      {"GET", "/api/v1/links/a/b", 404, 404, "no such route"},
      {"PROPFIND", "/anything", 405, 405, "method not allowed"},
      {"get", "/health", 405, 405, "method not allowed"},
      {"PROPFIND", "/api/v1/links", 405, 405, "method not allowed"},
      {"POST", "/health", 299, 405, "method not allowed"},
      {"HEAD", "/healthz", 299, 405, ""},
      {"GET", "/api/v2/x", 299, 404, "no such route"},
      {"GET", "/api/v1x", 299, 404, "no such route"},
      {"GET", "/links/abc", 299, 404, "no such route"},
      {"GET", "/health", 200, 200, ""},
      {"GET", "/readyz", 200, 200, ""},
  };
  for (const Case& c : kCases) {
    for (bool with_console : {true, false}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (with_console ? " console" : " bare"));
      Reply r = Do((with_console ? web : bare)->addr(), c.method, c.path);
      unsigned want = with_console ? c.web_status : c.bare_status;
      EXPECT_EQ(r.status, want);
      // Refusals come before authentication.
      EXPECT_EQ(r.header["X-Steps"], "");
      if (want == 299) {
        // The answer to HEAD carries no body, so only its status is compared.
        if (std::string_view(c.method) != "HEAD") {
          EXPECT_EQ(r.body, std::string("console ") + c.method + " " + c.path);
        }
      } else if (want != 200 && *c.message != '\0') {
        json::object b = Body(r);
        EXPECT_EQ(b.at("error").as_string(), c.message);
        EXPECT_EQ(b.at("code").as_string(), want == 404 ? "not_found" : "method_not_allowed");
      }
    }
  }
}

TEST(Router, SecurityHeadersAndRequestIdsOnEveryAnswer) {
  testutil::LogCapture records;
  RouterOptions o = StubOptions(records);
  // Three requests pass and the fourth is refused; the rate is too low to let another one through
  // while the test runs.
  o.rate_limit = {0.001, 3};
  auto s = Start(o);
  const std::pair<const char*, const char*> kHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "frame-ancestors 'none'; base-uri 'self'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  // Two groups: a prefix that ends in ten letters or digits after a slash, and a number of at
  // least six digits. "h/Ab3dE6gH9k-000001" gives "h/Ab3dE6gH9k" and 1.
  const std::regex made(R"(([^/]+/[A-Za-z0-9]{10})-(\d{6,}))");
  // The elements of a braced list are evaluated from left to right, so the requests go out in this
  // order. The consecutive ids and the refusal of the fourth depend on it.
  std::vector<Reply> replies = {Do(s->addr(), "GET", "/health"),
                                Do(s->addr(), "GET", "/some/console/file"),
                                Do(s->addr(), "GET", "/api/v1/missing", "X-Request-Id: abc\r\n"),
                                Do(s->addr(), "GET", "/health")};  // the fourth: 429
  std::vector<std::string> ids;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked on all four answers, so the console's page, the 404 and the 429 have to carry the
    // headers as well.
    for (auto [name, value] : kHeaders) EXPECT_EQ(replies[i].header[name], value) << name;
  }
  std::smatch m1, m2;
  // Named strings, not temporaries: the matches hold iterators into them and are used further
  // down.
  std::string id1(replies[0].header["X-Request-Id"]), id2(replies[1].header["X-Request-Id"]);
  ASSERT_TRUE(std::regex_match(id1, m1, made)) << id1;
  ASSERT_TRUE(std::regex_match(id2, m2, made)) << id2;
  // Both ids were made by the same router, so they share the prefix and the second number follows
  // the first.
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_EQ(std::stoll(m2[2]), std::stoll(m1[2]) + 1);
  // A given id is taken over as it stands, into the header and the error body.
  EXPECT_EQ(replies[2].header["X-Request-Id"], "abc");
  EXPECT_EQ(Body(replies[2]).at("request_id").as_string(), "abc");
  // The limiter answers before the echo step: the id is in the body, not in the header.
  const Reply& limited = replies[3];
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header["Retry-After"], "1");
  EXPECT_EQ(limited.header.count("X-Request-Id"), 0u);
  json::object b = Body(limited);
  EXPECT_EQ(b.at("code").as_string(), "rate_limited");
  EXPECT_EQ(b.at("error").as_string(), "rate limit exceeded");
  // The refused request sent no id, so the one in its body has to be of the made form.
  EXPECT_TRUE(std::regex_match(std::string(b.at("request_id").as_string()), made));
  // The 429 is logged as an access record.
  auto access = records.Records("request");
  // One record for each request sent, in order, which puts the refused one at index 3.
  ASSERT_EQ(access.size(), 4u);
  EXPECT_EQ(access[3].at("status").as_int64(), 429);
}

// What each step left for the handler, and where the access record and recovery sit.
TEST(Router, StepsRunInOrder) {
  testutil::LogCapture records;
  RouterOptions o = StubOptions(records);
  // Filled by the handler on a thread of the server and read by the test, hence the mutex. It is
  // declared before the server, so it outlives the handler that refers to it.
  struct Seen {
    std::mutex mu;
    std::string id, echoed, csp;
    bool has_deadline = false;
  } seen;
  std::map<std::string, Handler, std::less<>> custom;
  custom["me"] = [&seen](ResponseWriter& w, Request& req) {
    std::lock_guard lock(seen.mu);
    // The values are only copied here and compared after the answer has arrived, in the test's own
    // thread. The header values are turned into strings because they must outlast the request.
    seen.id = RequestIDFromContext(req.ctx);
    seen.echoed = std::string(w.header()["X-Request-Id"]);
    seen.csp = std::string(w.header()["Content-Security-Policy"]);
    seen.has_deadline = req.ctx.deadline().has_value();
    // Thrown after the values are noted and before anything is written, so the whole answer has to
    // come from the recovery step.
    throw std::runtime_error("boom");
  };
  Override(o, std::move(custom));
  auto s = Start(o);
  Reply r = Do(s->addr(), "GET", "/api/v1/auth/me", "X-Request-Id: r-1\r\n");
  EXPECT_EQ(r.status, 500u);
  json::object b = Body(r);
  EXPECT_EQ(b.at("code").as_string(), "internal_error");
  // The client gets a general text; the exception's own "boom" is looked for in the log record
  // below.
  EXPECT_EQ(b.at("error").as_string(), "internal error");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.id, "r-1");
    EXPECT_EQ(seen.echoed, "r-1");
    EXPECT_FALSE(seen.csp.empty());
    EXPECT_TRUE(seen.has_deadline);
  }
  auto panics = records.Records("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].at("err").as_string(), "boom");
  EXPECT_EQ(panics[0].at("path").as_string(), "/api/v1/auth/me");
  EXPECT_EQ(panics[0].at("req_id").as_string(), "r-1");
  auto access = records.Records("request");
  // The request that threw is still logged exactly once, with status 500, so the access record is
  // made after recovery has written the answer.
  ASSERT_EQ(access.size(), 1u);
  const json::object& a = access[0];
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  // A superset, so further keys in the record do not break the test.
  EXPECT_THAT(keys, ::testing::IsSupersetOf(
                        {"method", "path", "status", "bytes", "dur_ms", "ip", "req_id"}));
  EXPECT_EQ(a.at("method").as_string(), "GET");
  EXPECT_EQ(a.at("status").as_int64(), 500);
  // Counts the body alone, without the status line and the headers.
  EXPECT_EQ(a.at("bytes").as_int64(), static_cast<int64_t>(r.body.size()));
  EXPECT_TRUE(std::string(a.at("ip").as_string()).starts_with("127.0.0.1:"));
  EXPECT_EQ(a.at("req_id").as_string(), "r-1");
}

TEST(Router, ClientAddressFromTrustedProxiesOnly) {
  struct Case {
    std::vector<std::string> proxies;
    const char* headers;
    const char* want;  // "" for the connection's own address
  };
  // The first two rows trust nobody or a network that the loopback connection is not in, so the
  // header is ignored. Otherwise the list is walked from the right. With two trusted entries in a
  // row there, the walk goes on to the left, and if every entry is trusted the left-most one is
  // taken. An entry that does not parse as an address, where the walk meets it, gives up the whole
  // header in favour of the connection's own address.
  const Case kCases[] = {
      {{}, "X-Forwarded-For: 203.0.113.7\r\n", ""},
      {{"10.0.0.0/8"}, "X-Forwarded-For: 203.0.113.7\r\n", ""},
      // X-Forwarded-For: the right-most entry that is no trusted proxy; what lies left of it
      // the client could have written itself.
      {{"127.0.0.1"}, "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n", "10.0.0.1"},
      {{"127.0.0.1"}, "X-Forwarded-For: 6.6.6.6, 203.0.113.7\r\n", "203.0.113.7"},
      {{"127.0.0.1", "10.0.0.0/8"},
       "X-Forwarded-For: 6.6.6.6, 203.0.113.7,10.0.0.1\r\n",
       "203.0.113.7"},
      {{"127.0.0.1", "10.0.0.0/8"}, "X-Forwarded-For: 10.0.0.2, 10.0.0.1\r\n", "10.0.0.2"},
      {{"127.0.0.1"}, "X-Forwarded-For: 203.0.113.7,  2001:db8::5\r\n", "2001:db8::5"},
      {{"127.0.0.1"}, "X-Forwarded-For: 203.0.113.7, junk\r\n", ""},
      // With X-Forwarded-For present, the client's own True-Client-IP or X-Real-IP counts
      // for nothing; without it they stand for the proxy's word.
      {{"127.0.0.0/8"},
       "X-Real-IP: 2001:db8::1\r\nX-Forwarded-For: 203.0.113.7\r\n",
       "203.0.113.7"},
      {{"127.0.0.0/8"},
       "True-Client-IP: 198.51.100.2\r\nX-Forwarded-For: 6.6.6.6, 203.0.113.7\r\n",
       "203.0.113.7"},
      {{"127.0.0.0/8"}, "True-Client-IP: 198.51.100.2\r\nX-Forwarded-For: junk\r\n", ""},
      {{"127.0.0.0/8"},
       "True-Client-IP: 198.51.100.2\r\nX-Real-IP: 203.0.113.9\r\n",
       "198.51.100.2"},
      {{"127.0.0.0/8"}, "X-Real-IP: 203.0.113.9\r\n", "203.0.113.9"},
      // A second line that the proxy added is the list's right end.
      {{"127.0.0.1"},
       "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-For: 198.51.100.4\r\n",
       "198.51.100.4"},
      {{"127.0.0.1"}, "X-Forwarded-For:  203.0.113.7\r\n", "203.0.113.7"},  // OWS is the parser's
      {{"127.0.0.1"}, "X-Forwarded-For: 203.0.113.7 ,x\r\n", ""},
      {{"127.0.0.1"}, "X-Real-IP: not-an-ip\r\n", ""},
      {{"127.0.0.1"}, "X-Real-IP: 203.0.113.7:80\r\n", ""},
      {{"127.0.0.1"}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.headers);
    testutil::LogCapture records;
    RouterOptions o = StubOptions(records);
    o.trusted_proxies = c.proxies;
    // Room for a single request, so that the second one below shows which address the limiter
    // counted.
    o.rate_limit = {0.001, 1};
    // Answers with the address as the handler sees it, after the router has dealt with the
    // headers.
    o.live = [](ResponseWriter& w, Request& req) { w.Write(req.remote_addr); };
    auto s = Start(o);
    Reply r = Do(s->addr(), "GET", "/health", c.headers);
    if (*c.want == '\0') {
      // Only the beginning is compared, because the connection's own address ends in a port that
      // the test does not know.
      EXPECT_TRUE(r.body.starts_with("127.0.0.1:")) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    // The access record and the handler have to name the same client.
    EXPECT_EQ(records.Records("request").at(0).at("ip").as_string(), r.body);
    // The limiter keys by that address: a second request from it is refused.
    EXPECT_EQ(Do(s->addr(), "GET", "/health", c.headers).status, 429u);
  }
  testutil::LogCapture records;
  RouterOptions bad = StubOptions(records);
  // An IPv4 prefix has at most 32 bits. NewRouter has to report the bad entry rather than drop it
  // and start.
  bad.trusted_proxies = {"10.0.0.0/33"};
  EXPECT_FALSE(NewRouter(bad).ok());
}

TEST(Router, DeadlineAnswers504OnlyWhenNothingWasWritten) {
  testutil::LogCapture records;
  RouterOptions o = StubOptions(records);
  // Short, so that the two handlers which wait for the deadline do not hold up the test.
  o.request_timeout = 50ms;
  // Both wait for the context to end, as work bound to it would.
  auto wait_for_deadline = [](const Request& req) {
    // The lock and the condition are local because nothing signals them: the predicate stays
    // false, so Wait can return only when the context ends.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    req.ctx.Wait(cv, lock, [] { return false; });
  };
  std::map<std::string, Handler, std::less<>> custom;
  // Returns without writing once the deadline has passed, which leaves the answer to the router:
  // 504 with an empty body.
  custom["listLinks"] = [wait_for_deadline](ResponseWriter&, Request& req) {
    wait_for_deadline(req);
  };
  // Writes its own error after the deadline. That answer has to stand, since a 504 on top would
  // replace or corrupt what was already written.
  custom["getLink"] = [wait_for_deadline](ResponseWriter& w, Request& req) {
    wait_for_deadline(req);
    detail::Internal(w, req);
  };
  // Answers at once and reports whether the context had ended, which shows that the deadline is
  // not yet over when the handler starts.
  custom["globalStats"] = [](ResponseWriter& w, Request& req) {
    detail::WriteJSON(w, 200, json::object{{"late", req.ctx.Done()}});
  };
  Override(o, std::move(custom));
  auto s = Start(o);
  Reply silent = Do(s->addr(), "GET", "/api/v1/links");
  EXPECT_EQ(silent.status, 504u);
  EXPECT_EQ(silent.body, "");
  Reply failed = Do(s->addr(), "GET", "/api/v1/links/x");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(Body(failed).at("code").as_string(), "internal_error");
  Reply quick = Do(s->addr(), "GET", "/api/v1/stats");
  EXPECT_EQ(quick.status, 200u);
  EXPECT_EQ(Body(quick).at("late").as_bool(), false);
}

}  // namespace
}  // namespace zv::api
