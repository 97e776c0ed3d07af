/*
 * Starts a server around the console's handler and compares status, body and headers with tables
 * of expected answers, covering routing, ranges, validators, encodings and a tree without
 * index.html. Most of these tests share one small hand-made tree that lives as long as the
 * process, because the handler keeps only a reference to it. Paths are also reduced directly,
 * without a server. The last test reads the tree compiled into the program, and ZV_WEB_BUILT
 * decides whether it expects a full console or nothing at all.
 */
#include "web/web.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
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
// Stands outside assets/ and has no encoded copies, so its answers must say "no-cache" and carry
// no Vary.
constexpr std::string_view kRobots = "User-agent: *\nDisallow: /\n";

// What the build keeps beside a text file: its bytes encoded (stand-ins here, as the
// handler sends them as they are).
constexpr std::string_view kIndexBr = "index in brotli";
constexpr std::string_view kIndexGz = "index in gzip";
// The three bodies of the script differ in length (19 bytes plain, 16 here, 31 for gzip), so a
// size taken from the wrong copy shows up in Content-Range or Content-Length.
constexpr std::string_view kAppBr = "app.js in brotli";
constexpr std::string_view kAppGz = "app.js in gzip, a little longer";

// Static because the handler keeps a reference to the tree and each File merely views its bytes.
// The tree and the string literals behind it therefore outlive the servers of the tests that share
// them.
const Tree& BuiltTree() {
  static const Tree t({{"index.html", kIndex},
                       {"index.html.br", kIndexBr},
                       {"index.html.gz", kIndexGz},
                       {"assets/app-1a2b3c4d.js", kApp},
                       {"assets/app-1a2b3c4d.js.br", kAppBr},
                       {"assets/app-1a2b3c4d.js.gz", kAppGz},
                       {"assets/style-0f0f0f0f.css", kCss},
                       // Only a gzip copy: brotli would not have been smaller.
                       {"assets/style-0f0f0f0f.css.gz", "css in gzip"},
                       {"assets/archive-00000000.gz", "a file of its own"},
                       {"robots.txt", kRobots}});
  return t;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// One year in seconds: 365 * 86400 = 31536000. Expected for files under /assets/ only.
constexpr std::string_view kYear = "public, max-age=31536000, immutable";

std::string Header(const Reply& r, std::string_view name) {
  auto it = r.header.find(name);
  return it == r.header.end() ? std::string("<none>") : std::string(it->value());
}

// The order of the handler's checks shapes this table: method first, then /api/, then the files,
// and last the shape of the name. A path that matches no file gets index.html unless its last
// segment has a dot, so "/links/abc" is a console route while "/links/a.b" is a missing file.
TEST(Handler, AnswersByMethodAndPath) {
  RunningServer srv(Handler(BuiltTree()));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body, type, cache;
  };
  // Both refusal texts end in the newline that the handler appends to its plain errors.
  const std::string index(kIndex), nf = "404 page not found\n", na = "method not allowed\n";
  // "/api/" is refused by its raw path, since cleaning turns it into "/api", which alone counts as
  // a console route; "//api/x" is refused only by its cleaned path. So both checks are needed.
  // "/../../etc/passwd" becomes "/etc/passwd", which has no dot and gets index.html. OPTIONS under
  // /api/ gives 405 rather than 404 because the method is checked before the path.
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
    // No Accept-Encoding is passed, so the plain bytes are expected even for files that have
    // encoded copies.
    Reply r = Do(srv.addr(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Type"), c.type);
    EXPECT_EQ(Header(r, "Cache-Control"), c.cache);
    if (c.status >= 400) {
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    }
    // Unclean paths such as "/a//b/" and "/index.html" are answered in place, never by a redirect
    // to a tidier one.
    EXPECT_EQ(Header(r, "Location"), "<none>");
  }
}

// The handler writes the same bytes for HEAD as for GET, so dropping the body while keeping its
// length is left to the server beneath it. This test holds the two together.
TEST(Handler, HeadAnswersLikeGetWithoutBody) {
  RunningServer srv(Handler(BuiltTree()));
  for (std::string target : {"/links", "/assets/app-1a2b3c4d.js"}) {
    SCOPED_TRACE(target);
    Reply get = Do(srv.addr(), "GET", target);
    api::testclient::Conn c(srv.addr());
    c.SendRaw("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // A HEAD reply announces the length of a body that it does not carry, so the reader must be
    // told not to expect one.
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
  // Stops here on failure, because the cases below paste this tag into their own headers.
  ASSERT_NE(etag, "<none>");
  struct Case {
    std::string headers;
    unsigned status;
    std::string body, content_range;
  };
  const std::string app(kApp);
  // The script has 19 bytes, so its last index is 18. "bytes=-3" starts at 19 - 3 = 16 and gives
  // "bytes 16-18/19"; "bytes=4-1000" is cut to 4-18; "bytes=1000-" starts past the end and gives
  // 416. If-Range must equal the tag exactly, while If-None-Match is searched as a list and
  // ignores a leading W/.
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
    // Partial and not-modified answers must keep the long lifetime too, as the handler sets it
    // before it chooses the status.
    if (c.status == 206 || c.status == 304) {
      EXPECT_EQ(Header(r, "Cache-Control"), kYear);
    }
  }
}

// Weights are compared in thousandths. Brotli wins a tie with gzip, and an encoded copy wins a tie
// with the plain file. Identity weighs just 1 when the field neither names it nor has a "*", so
// nearly any accepted encoding beats it.
TEST(Handler, SendsTheEncodingTheRequestPrefers) {
  RunningServer srv(Handler(BuiltTree()));
  const std::string js = "/assets/app-1a2b3c4d.js", css = "/assets/style-0f0f0f0f.css";
  struct Case {
    std::string target, accept;
    std::string encoding, body;
  };
  const std::string br(kAppBr), gz(kAppGz), app(kApp), none = "<none>";
  // "br;q=0.8,gzip;q=0.9" gives 800 and 900, so gzip replaces brotli. "gzip;q=0.5, identity" gives
  // 500 against 1000, so the plain file stays. In "br ; q=0 , *" brotli is refused by name, and
  // the star gives gzip and identity 1000 each; gzip wins that tie.
  const Case kCases[] = {
      {js, "<none>", none, app},
      {js, "br, gzip", "br", br},
      {js, "gzip", "gzip", gz},
      {js, "identity", none, app},
      {js, "", none, app},
      {js, "gzip, deflate, br, zstd", "br", br},
      {js, "BR", "br", br},
      {js, "x-gzip", "gzip", gz},
      {js, "br;q=0.5, gzip", "gzip", gz},
      {js, "br;q=0.8,gzip;q=0.9", "gzip", gz},
      {js, "gzip;q=0.5, identity", none, app},
      {js, "br;q=0, gzip;q=0", none, app},
      {js, "br ; q=0 , *", "gzip", gz},
      {js, "*", "br", br},
      // Nothing acceptable: the file as it is rather than no answer.
      {js, "*;q=0", none, app},
      {js, "deflate", none, app},
      // A malformed weight makes its entry count for nothing.
      {js, "br;q=2, gzip", "gzip", gz},
      {js, "br;q=x", none, app},
      {css, "br, gzip", "gzip", "css in gzip"},
      {"/links/abc", "br", "br", std::string(kIndexBr)},
      {"/", "gzip", "gzip", std::string(kIndexGz)},
      {"/robots.txt", "br, gzip", none, std::string(kRobots)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " Accept-Encoding: " + c.accept);
    Reply r = Do(srv.addr(), "GET", c.target,
                 c.accept == "<none>" ? "" : "Accept-Encoding: " + c.accept + "\r\n");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Encoding"), c.encoding);
    // Every answer for a file with encoded copies depends on the field, identity too.
    EXPECT_EQ(Header(r, "Vary"), c.target == "/robots.txt" ? none : "Accept-Encoding");
    // The type must come from the plain file's name. Taken from "app-1a2b3c4d.js.br" it would be
    // application/octet-stream, as the handler's table has no entry for ".br" or ".gz".
    EXPECT_EQ(Header(r, "Content-Type"), c.target == js    ? "text/javascript; charset=utf-8"
                                         : c.target == css ? "text/css; charset=utf-8"
                                         : c.target == "/robots.txt" ? std::string(kPlain)
                                                                     : std::string(kHtml));
  }
  // The copies are no files of their own; a .gz that is no copy is.
  for (const std::string& target :
       {js + ".br", js + ".gz", std::string("/index.html.gz"), css + ".gz"}) {
    SCOPED_TRACE(target);
    // Copies are left out of the handler's lookup, and the dot in their names keeps them from
    // falling back to index.html.
    EXPECT_EQ(Do(srv.addr(), "GET", target).status, 404u);
  }
  // No "assets/archive-00000000" exists in the tree, so this name is not taken for a copy.
  EXPECT_EQ(Do(srv.addr(), "GET", "/assets/archive-00000000.gz").body, "a file of its own");
}

// Each representation is treated as a resource with its own length and tag. The same requests run
// against all three, with expected values computed from the bytes of that variant.
TEST(Handler, RangesValidatorsAndHeadPerEncoding) {
  RunningServer srv(Handler(BuiltTree()));
  const std::string js = "/assets/app-1a2b3c4d.js";
  struct Variant {
    std::string accept, encoding, bytes;
  };
  const Variant kVariants[] = {
      {"identity", "<none>", std::string(kApp)},
      {"gzip", "gzip", std::string(kAppGz)},
      {"br, gzip", "br", std::string(kAppBr)},
  };
  std::set<std::string> tags;
  for (const Variant& v : kVariants)
    tags.insert(Header(Do(srv.addr(), "GET", js, "Accept-Encoding: " + v.accept + "\r\n"), "ETag"));
  // The plain tag is a hash of the bytes; encoded tags hash their own bytes and add the coding's
  // name. Equal tags would leave the cases below without a foreign tag to send.
  EXPECT_EQ(tags.size(), 3u) << "one tag per encoding";
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.accept);
    const std::string ae = "Accept-Encoding: " + v.accept + "\r\n";
    const std::string size = std::to_string(v.bytes.size());
    const std::string etag = Header(Do(srv.addr(), "GET", js, ae), "ETag");
    std::string other;
    // Either of the two remaining tags will do; the loop keeps the last one in set order.
    for (const std::string& t : tags) {
      if (t != etag) other = t;
    }
    struct Case {
      std::string headers;
      unsigned status;
      std::string body, content_range;
    };
    // Offsets count encoded bytes. For the 16-byte brotli copy "bytes=-2" means "bytes 14-15/16",
    // and for the 31-byte gzip copy "bytes 29-30/31".
    const Case kCases[] = {
        {"Range: bytes=0-3\r\n", 206, v.bytes.substr(0, 4), "bytes 0-3/" + size},
        {"Range: bytes=-2\r\n", 206, v.bytes.substr(v.bytes.size() - 2),
         "bytes " + std::to_string(v.bytes.size() - 2) + "-" + std::to_string(v.bytes.size() - 1) +
             "/" + size},
        {"Range: bytes=0-3\r\nIf-Range: " + etag + "\r\n", 206, v.bytes.substr(0, 4),
         "bytes 0-3/" + size},
        {"Range: bytes=0-3\r\nIf-Range: " + other + "\r\n", 200, v.bytes, "<none>"},
        {"Range: bytes=1000-\r\n", 416, "invalid range: failed to overlap\n", "bytes */" + size},
        {"If-None-Match: " + etag + "\r\n", 304, "", "<none>"},
        // The copy of another encoding is no copy of this one.
        {"If-None-Match: " + other + "\r\n", 200, v.bytes, "<none>"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.headers);
      Reply r = Do(srv.addr(), "GET", js, ae + c.headers);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(Header(r, "Content-Range"), c.content_range);
      EXPECT_EQ(Header(r, "Cache-Control"), kYear);
      // Expected on 304 and 416 as well, since the choice of copy also decided those answers.
      EXPECT_EQ(Header(r, "Vary"), "Accept-Encoding");
      // A 304 has no body and a 416 carries plain text, so naming an encoding there would
      // misdescribe what was sent.
      EXPECT_EQ(Header(r, "Content-Encoding"),
                c.status == 206 || c.status == 200 ? v.encoding : "<none>");
      if (c.status != 416) {
        EXPECT_EQ(Header(r, "ETag"), etag);
      }
    }
    api::testclient::Conn conn(srv.addr());
    std::string raw = "HEAD " + js + " HTTP/1.1\r\nHost: x\r\n";
    raw += ae;
    raw += "\r\n";
    conn.SendRaw(raw);
    Reply head = conn.Read(/*head=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // The length is that of the encoded copy, not of the plain script.
    EXPECT_EQ(Header(head, "Content-Length"), size);
    EXPECT_EQ(Header(head, "Content-Encoding"), v.encoding);
    EXPECT_EQ(Header(head, "ETag"), etag);
  }
}

TEST(Handler, EncodedTagsFollowTheEncodedBytes) {
  // Two builds of the same file whose brotli copies differ (another compressor, say): a
  // range of one build's copy must not be taken as a range of the other's.
  const Tree a({{"index.html", kIndex}, {"index.html.br", "one brotli"}, {"index.html.gz", "gz"}});
  // Only the brotli bytes differ from the first tree, so only the brotli tag may change.
  const Tree b({{"index.html", kIndex}, {"index.html.br", "another"}, {"index.html.gz", "gz"}});
  // Declared after the trees so that the servers are destroyed first; their handlers refer to the
  // trees.
  RunningServer sa(Handler(a)), sb(Handler(b));
  auto tag = [](const RunningServer& s, const std::string& accept) {
    return Header(Do(s.addr(), "GET", "/", "Accept-Encoding: " + accept + "\r\n"), "ETag");
  };
  EXPECT_NE(tag(sa, "br"), tag(sb, "br"));
  // Tags depend on content and coding alone, so equal bytes in separate trees get equal tags and a
  // client's copy stays valid across builds.
  EXPECT_EQ(tag(sa, "gzip"), tag(sb, "gzip"));
  EXPECT_EQ(tag(sa, "identity"), tag(sb, "identity"));
  Reply r = Do(sb.addr(), "GET", "/",
               "Accept-Encoding: br\r\nRange: bytes=0-2\r\nIf-Range: " + tag(sa, "br") + "\r\n");
  // Had the foreign tag matched, the answer would be a 206 with the three bytes "ano".
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "another");
}

TEST(Handler, NotBuiltTreeAnswersTheNotBuiltPage) {
  // Files but no index.html: the console counts as not built.
  const Tree tree({{"assets/app-1a2b3c4d.js", kApp}});
  RunningServer srv(Handler(tree));
  // The check for index.html comes before the path is looked at, so API paths and even the script
  // that the tree does hold get the 503 page.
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
  // The method check comes earlier still, so a POST is refused as usual.
  Reply post = Do(srv.addr(), "POST", "/links");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(Header(post, "Cache-Control"), "no-cache");
}

// Covers the reduction on which the handler's /api/ check and file lookup depend.
TEST(CleanPath, ReducesLexically) {
  // In "/a/b/../../../c" the first two ".." remove b and a, the third finds nothing left and is
  // ignored, and c gives "/c". Only a segment that is exactly "." or ".." is special, so "..b" and
  // "..." remain ordinary names.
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
  // Without this file the handler would answer 503 everywhere, and the pointer is dereferenced
  // further down.
  ASSERT_NE(t.Find("index.html"), nullptr);
  // A name, a hyphen, eight characters and the extension, as in "assets/app-1a2b3c4d.js". Files
  // under /assets/ are sent as immutable for a year, so changed content needs a new name to reach
  // clients that cached the old one.
  const std::regex hashed(R"(assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(js|css))");
  int scripts = 0;
  for (const auto& [path, f] : t.files()) {
    SCOPED_TRACE(path);
    if (path.ends_with(".br") || path.ends_with(".gz")) {
      // An encoded copy stands beside its file and is smaller.
      const File* plain = t.Find(std::string_view(path).substr(0, path.size() - 3));
      // Fatal because the next line dereferences the pointer.
      ASSERT_NE(plain, nullptr);
      EXPECT_LT(f.data.size(), plain->data.size());
      continue;
    }
    if (path.ends_with(".js") || path.ends_with(".css") || path == "index.html") {
      // Text files are sent compressed; brotli of the bundles is always smaller.
      EXPECT_NE(t.Find(path + ".gz"), nullptr);
      // The page itself must have a gzip copy, but a missing brotli copy is accepted.
      if (path != "index.html") {
        EXPECT_NE(t.Find(path + ".br"), nullptr);
      }
    }
    if (path == "index.html") continue;
    // Everything that is neither index.html nor an encoded copy must match, so adding an image, a
    // font or a robots.txt to the build's output fails here until the pattern allows it.
    EXPECT_TRUE(std::regex_match(path, hashed));
    if (path.ends_with(".js")) ++scripts;
    EXPECT_FALSE(f.data.empty());
  }
  EXPECT_GE(scripts, 3);  // entry, shared and at least one lazily loaded chunk
  std::string_view index = t.Find("index.html")->data;
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string_view::npos);
  EXPECT_NE(index.find("rel=\"modulepreload\""), std::string_view::npos);
#else
  // With no console built, the tree must be wholly empty, not just lack its index page.
  EXPECT_EQ(FS().Find("index.html"), nullptr);
  EXPECT_TRUE(FS().files().empty());
#endif
}

}  // namespace
}  // namespace zv::web
