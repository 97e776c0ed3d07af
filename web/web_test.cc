#include "web/web.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/testutil/http_client.h"

namespace zv::web {
namespace {

using api::testclient::Do;
using api::testclient::Reply;
using api::testclient::RunningServer;

constexpr std::string_view kIndex = "<!doctype html><title>console</title>";
constexpr std::string_view kApp = "console.log('app');";
constexpr std::string_view kCss = "body{color:red}";
constexpr std::string_view kRobots = "User-agent: *\nDisallow: /\n";

const Tree& BuiltTree() {
  static const Tree t({{"index.html", kIndex},
                       {"assets/app-1a2b3c4d.js", kApp},
                       {"assets/style-0f0f0f0f.css", kCss},
                       {"robots.txt", kRobots}});
  return t;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kYear = "public, max-age=31536000, immutable";

std::string Header(const Reply& r, std::string_view name) {
  auto it = r.header.find(name);
  return it == r.header.end() ? std::string("<none>") : std::string(it->value());
}

TEST(Handler, AnswersByMethodAndPath) {
  RunningServer srv(Handler(BuiltTree()));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body, type, cache;
  };
  const std::string index(kIndex), nf = "404 page not found\n", na = "method not allowed\n";
  const Case kCases[] = {
      {"GET", "/", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/index.html", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/a/../index.html", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/links", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/links/abc", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/tokens?x=1", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/assets", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/assets/", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/a//b/", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/assets/app-1a2b3c4d.js", 200, std::string(kApp), "text/javascript; charset=utf-8",
       std::string(kYear)},
      {"GET", "/assets/style-0f0f0f0f.css", 200, std::string(kCss), "text/css; charset=utf-8",
       std::string(kYear)},
      {"GET", "/robots.txt", 200, std::string(kRobots), std::string(kPlain), "no-cache"},
      {"GET", "/assets/missing.js", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/favicon.ico", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/links/a.b", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/api/v2/x", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/api/", 404, nf, std::string(kPlain), "no-cache"},
      // Paths that only the cleaned form shows to be under /api/.
      {"GET", "//api/x", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/./api/x", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/x/../api/v1/links", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/%2e%2e/api/x", 404, nf, std::string(kPlain), "no-cache"},
      {"GET", "/api", 200, index, std::string(kHtml), "no-cache"},
      // Escapes are decoded before cleaning; ".." never climbs above the top.
      {"GET", "/%2e%2e/assets/app-1a2b3c4d.js", 200, std::string(kApp),
       "text/javascript; charset=utf-8", std::string(kYear)},
      {"GET", "/assets/%2E%2E/index.html", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/../../etc/passwd", 200, index, std::string(kHtml), "no-cache"},
      {"GET", "/..%2f..%2f/etc/hosts.txt", 404, nf, std::string(kPlain), "no-cache"},
      {"POST", "/links", 405, na, std::string(kPlain), "no-cache"},
      {"PUT", "/", 405, na, std::string(kPlain), "no-cache"},
      {"DELETE", "/assets/app-1a2b3c4d.js", 405, na, std::string(kPlain), "no-cache"},
      {"OPTIONS", "/api/v2/x", 405, na, std::string(kPlain), "no-cache"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(srv.addr(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Type"), c.type);
    EXPECT_EQ(Header(r, "Cache-Control"), c.cache);
    if (c.status >= 400) {
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(Header(r, "Location"), "<none>");
  }
}

TEST(Handler, HeadAnswersLikeGetWithoutBody) {
  RunningServer srv(Handler(BuiltTree()));
  for (std::string target : {"/links", "/assets/app-1a2b3c4d.js"}) {
    SCOPED_TRACE(target);
    Reply get = Do(srv.addr(), "GET", target);
    api::testclient::Conn c(srv.addr());
    c.SendRaw("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply head = c.Read(/*head=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(Header(head, "Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(Header(head, "Content-Type"), Header(get, "Content-Type"));
    EXPECT_EQ(Header(head, "Cache-Control"), Header(get, "Cache-Control"));
  }
}

TEST(Handler, RangesAndValidators) {
  RunningServer srv(Handler(BuiltTree()));
  const std::string js = "/assets/app-1a2b3c4d.js";
  const std::string size = std::to_string(kApp.size());
  const std::string etag = Header(Do(srv.addr(), "GET", js), "ETag");
  ASSERT_NE(etag, "<none>");
  struct Case {
    std::string headers;
    unsigned status;
    std::string body, content_range;
  };
  const std::string app(kApp);
  const Case kCases[] = {
      {"Range: bytes=0-6\r\n", 206, "console", "bytes 0-6/" + size},
      {"Range: bytes=8-\r\n", 206, app.substr(8),
       "bytes 8-" + std::to_string(app.size() - 1) + "/" + size},
      {"Range: bytes=-3\r\n", 206, "');",
       "bytes " + std::to_string(app.size() - 3) + "-" + std::to_string(app.size() - 1) + "/" +
           size},
      {"Range: bytes=4-1000\r\n", 206, app.substr(4),
       "bytes 4-" + std::to_string(app.size() - 1) + "/" + size},
      {"Range: bytes=1000-\r\n", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      // Several ranges, or a malformed one, get the whole file.
      {"Range: bytes=0-1,3-4\r\n", 200, app, "<none>"},
      {"Range: lines=1-2\r\n", 200, app, "<none>"},
      {"Range: bytes=0-6\r\nIf-Range: \"other\"\r\n", 200, app, "<none>"},
      {"Range: bytes=0-6\r\nIf-Range: " + etag + "\r\n", 206, "console", "bytes 0-6/" + size},
      {"If-None-Match: " + etag + "\r\n", 304, "", "<none>"},
      {"If-None-Match: \"a\", W/" + etag + "\r\n", 304, "", "<none>"},
      {"If-None-Match: \"a\"\r\n", 200, app, "<none>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.headers);
    Reply r = Do(srv.addr(), "GET", js, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Range"), c.content_range);
    if (c.status == 206 || c.status == 304) {
      EXPECT_EQ(Header(r, "Cache-Control"), kYear);
    }
  }
}

TEST(Handler, NotBuiltTreeAnswersTheNotBuiltPage) {
  // Files but no index.html: the console counts as not built.
  const Tree tree({{"assets/app-1a2b3c4d.js", kApp}});
  RunningServer srv(Handler(tree));
  for (std::string target : {"/", "/links", "/assets/app-1a2b3c4d.js", "/api/v2/x", "/x.js"}) {
    SCOPED_TRACE(target);
    Reply r = Do(srv.addr(), "GET", target);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(Header(r, "Content-Type"), kHtml);
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("<title>zelvani</title>"), std::string::npos);
    EXPECT_NE(r.body.find("not built"), std::string::npos);
    EXPECT_NE(r.body.find("npm run build"), std::string::npos);
  }
  Reply post = Do(srv.addr(), "POST", "/links");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(Header(post, "Cache-Control"), "no-cache");
}

TEST(CleanPath, ReducesLexically) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/", "/a"},
      {"//a///b", "/a/b"},
      {"/./a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/..b/c", "/a/..b/c"},
      {"/...", "/..."},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(detail::CleanPath(in), want);
  }
}

// The tree that this build put into the program.
TEST(FS, HoldsTheBuiltConsole) {
#ifdef ZV_WEB_BUILT
  const Tree& t = FS();
  ASSERT_NE(t.Find("index.html"), nullptr);
  const std::regex hashed(R"(assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(js|css))");
  int scripts = 0;
  for (const auto& [path, f] : t.files()) {
    if (path == "index.html") continue;
    SCOPED_TRACE(path);
    EXPECT_TRUE(std::regex_match(path, hashed));
    if (path.ends_with(".js")) ++scripts;
    EXPECT_FALSE(f.data.empty());
  }
  EXPECT_GE(scripts, 3);  // entry, shared and at least one lazily loaded chunk
  std::string_view index = t.Find("index.html")->data;
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string_view::npos);
  EXPECT_NE(index.find("rel=\"modulepreload\""), std::string_view::npos);
#else
  EXPECT_EQ(FS().Find("index.html"), nullptr);
  EXPECT_TRUE(FS().files().empty());
#endif
}

}  // namespace
}  // namespace zv::web
