/*
 * Checks both grammars against lists of accepted and refused texts. The host-name lists sit on the
 * limits of labels, ports and total length, while the ParseURL table also pins the exact error
 * messages, which reach callers as they are.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ValidHostName, NamesWithAnOptionalPort) {
  // International names pass both as UTF-8 and in their "xn--" form, and the ports include both
  // ends of the range, 1 and 65535.
  for (const char* ok :
       {"example.com", "s.example", "localhost", "a-b.c0", "x.example:8080", "b\u00fccher.example",
        "xn--bcher-kva.example", "1.2.3.4", "EXAMPLE.COM:1", "h:65535"}) {
    EXPECT_TRUE(ValidHostName(ok)) << ok;
  }
  // 64 bytes is one more than a label may have. The other name is 250 + 4 = 254 bytes, one over
  // the limit for a whole name, and is refused before its labels are looked at.
  const std::string long_label = std::string(64, 'a') + ".example";
  const std::string long_name = std::string(250, 'a') + ".com";
  // The non-ASCII rows fail for different reasons: C2 85 is a control character, FF is not UTF-8
  // at all, and C2 A0 is a no-break space, which does not count as printable.
  for (const std::string& bad : {std::string(""),
                                 std::string("a b"),
                                 std::string("x.com/phish?"),
                                 std::string("x.com?q"),
                                 std::string("user@x.com"),
                                 std::string("x_y.com"),
                                 std::string(".example"),
                                 std::string("a..b"),
                                 std::string("example."),
                                 std::string("-a.example"),
                                 std::string("a-.example"),
                                 std::string("x.com:"),
                                 std::string("x.com:0"),
                                 std::string("x.com:65536"),
                                 std::string("x.com:8o"),
                                 std::string("[::1]:80"),
                                 std::string("x.com\x1b[2J"),
                                 std::string("x\xc2\x85.com"),
                                 std::string("x\xff.com"),
                                 std::string("x\xc2\xa0y.com"),
                                 long_label,
                                 long_name}) {
    EXPECT_FALSE(ValidHostName(bad)) << bad;
  }
}

TEST(ParseURL, PartsAndRefusals) {
  auto u = ParseURL("HTTPS://user:pw@B\xc3\xbc.example:8443/p?q=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  // Only the scheme is lower-cased. The host keeps its case and its port, and the userinfo is
  // gone.
  EXPECT_EQ(u->host, "B\xc3\xbc.example:8443");
  struct Case {
    const char* in;
    const char* err;
  };
  // A null err marks a URL that must parse: a colon is fine after the first slash or as the end of
  // a scheme.
  const Case kCases[] = {
      {"http://x/\x1b", "invalid control character in URL"},
      {"http://x/\xff", "invalid UTF-8 in URL"},
      {"://x", "missing protocol scheme"},
      {"http://x:8o/", "invalid port \":8o\" after host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"a/b:c", nullptr},
      {"mailto:a@b", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseURL(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zv
