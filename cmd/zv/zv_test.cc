// zv's pieces that need no server: argument re-ordering, configuration lookup, error texts,
// escaping, --expires, and the printers' details.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/zv/client.h"
#include "cmd/zv/commands.h"
#include "cmd/zv/config.h"
#include "cmd/zv/link_fields.h"
#include "cmd/zv/output.h"
#include "internal/testutil/malformed_yaml.h"

namespace zv::cli {
namespace {

using ::testing::HasSubstr;

// Reorder puts flags, with their values, ahead of a "--", so positionals after it can't be read as
// flags. The "--" appears only with positionals to guard: empty input stays empty. In the two
// cases that end in a flag lacking its value, both "URL" and "--" are missing from the output, so
// nothing follows that flag that could pass for its value.
TEST(Reorder, FlagsFirstAndEverythingAfterDashDashPositional) {
  // The set is declared but not parsed. Reorder needs it to decide whether the next argument
  // belongs to a flag: "--code" is a string flag and takes "x" along, "--dry" is a bool and takes
  // nothing.
  flags::FlagSet fs("create");
  fs.String("code", "", "");
  fs.String("title", "", "");
  fs.Bool("dry", false, "");
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case kCases[] = {
      {{"URL", "--code", "x"}, {"--code", "x", "--", "URL"}},
      {{"--code", "x", "URL"}, {"--code", "x", "--", "URL"}},
      // A value that looks like a flag moves with its flag.
      {{"URL", "--title", "-dash"}, {"--title", "-dash", "--", "URL"}},
      {{"URL", "-code=y"}, {"-code=y", "--", "URL"}},
      // A bool flag takes no value; an unknown flag neither.
      {{"--dry", "URL"}, {"--dry", "--", "URL"}},
      {{"--bogus", "URL"}, {"--bogus", "--", "URL"}},
      {{"-", "--code", "x"}, {"--code", "x", "--", "-"}},
      {{"--code", "x", "--", "-abc", "--title"}, {"--code", "x", "--", "-abc", "--title"}},
      // A value flag at the end has no value: it stays last, for the parser to refuse.
      {{"URL", "--code"}, {"--code"}},
      {{"--dry", "URL", "-title"}, {"--dry", "-title"}},
      {{}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Reorder(fs, c.in), c.out);
  }
}

// Gives each test its own home directory and an environment made from a map, so neither the real
// home nor a ZV_TOKEN set in the caller's shell can change a result.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-config.XXXXXX";
    home_ = mkdtemp(tmpl);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // config directory.
    ASSERT_EQ(std::system(("mkdir -p '" + home_ + "/.config/zelvani'").c_str()), 0);
  }
  // gtest calls this also after a failed ASSERT in the test body, so the directory goes away then
  // too. The exit status is dropped on purpose: a failed cleanup fails no test.
  void TearDown() override { (void)std::system(("rm -rf '" + home_ + "'").c_str()); }
  // The temporary stream closes at the end of its statement, so the text is on disk before a Load.
  // The chmod can't be left to file creation: the umask would affect the mode, and rewriting an
  // existing file keeps its old one, which matters where a test goes from 0644 to 0600.
  void Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = home_ + "/.config/zelvani/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  // Clears err_ first, so after a call it holds the warnings of that call alone. A name missing
  // from the map is looked up as an empty string, which makes unset and empty the same for
  // LoadConfig.
  Result<Config> Load(std::map<std::string, std::string> env = {}) {
    err_.str("");
    return LoadConfig(
        [&env](std::string_view k) {
          auto it = env.find(std::string(k));
          return it == env.end() ? std::string() : it->second;
        },
        home_, err_);
  }
  std::string home_;
  std::ostringstream err_;
};

// The steps build on each other: files written earlier stay in place, and each step adds or
// changes a source that should win over those before it. Reordering them changes what they prove.
TEST_F(ConfigTest, EnvironmentBeatsFileBeatsTokenFileBeatsDefault) {
  auto none = Load();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no API token: set ZV_TOKEN, or token: in ~/.config/zelvani/zv.yaml, or "
            "~/.config/zelvani/admin-token");

  Write("admin-token", "  from-token-file\n");
  // The token file supplies nothing but the token, its surrounding spaces and newline trimmed; URL
  // and domain fall back to their defaults.
  auto c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->url, "http://127.0.0.1:10290");
  EXPECT_EQ(c->token, "from-token-file");
  EXPECT_EQ(c->domain, "");

  // An empty token: in the file leaves the token file's.
  Write("zv.yaml", "url: http://file:1/\ntoken:\ndomain: file.example\nother: [1, 2]\n");
  c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->url, "http://file:1");
  EXPECT_EQ(c->token, "from-token-file");
  EXPECT_EQ(c->domain, "file.example");

  Write("zv.yaml", "url: http://file:1\ntoken: from-file\n");
  c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->token, "from-file");

  // zv.yaml still holds a url and a token here, so these values show the environment winning. All
  // three trailing slashes of the URL go, not just one.
  c = Load({{"ZV_URL", "https://env.example:8443///"},
            {"ZV_TOKEN", "from-env"},
            {"ZV_DOMAIN", "env.example"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->url, "https://env.example:8443");
  EXPECT_EQ(c->token, "from-env");
  EXPECT_EQ(c->domain, "env.example");
  EXPECT_EQ(err_.str(), "");

  // No home: no file is read.
  std::ostringstream err;
  // With every lookup empty and no home, there is no place left to take a token from, hence the
  // error.
  auto no_home = LoadConfig([](std::string_view) { return std::string(); }, "", err);
  EXPECT_FALSE(no_home.ok());
}

TEST_F(ConfigTest, ReadableByOthersWarnsAndIsUsed) {
  Write("zv.yaml", "token: t\n", 0644);
  auto c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->token, "t");
  // The path in the warning is relative to the home directory, so the random directory name
  // doesn't appear in the expected text.
  EXPECT_EQ(err_.str(),
            "zv: warning: .config/zelvani/zv.yaml is group/world readable; chmod 600 it\n");
  // The token file is not checked.
  Write("zv.yaml", "url: http://x\n", 0600);
  Write("admin-token", "t", 0644);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ConfigTest, BadFilesAreParseErrors) {
  // In order: an unclosed list, a duplicate key, a list where a single token is wanted, and a top
  // level that is a list instead of a mapping.
  const std::string kCases[] = {
      "url: [unclosed\n",
      "token: a\ntoken: b\n",
      "token: [a, b]\n",
      "- just\n- a list\n",
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    Write("zv.yaml", text);
    // ZV_TOKEN is set so that a missing token can't be the reason for the failure; it also shows
    // that a token from the environment does not excuse a broken file.
    auto c = Load({{"ZV_TOKEN", "x"}});
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().message(), ::testing::StartsWith("parse .config/zelvani/zv.yaml: line "));
  }
  // Every form a strict reader refuses, also those that yaml-cpp would take.
  for (const auto& m : testutil::MalformedYAMLCases()) {
    SCOPED_TRACE(m.name);
    Write("zv.yaml", m.text);
    auto c = Load({{"ZV_TOKEN", "x"}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "parse .config/zelvani/zv.yaml: " + m.error);
  }
  Write("zv.yaml", "token: a\ntoken: b\n");
  // No ZV_TOKEN this time: the parse error is reported, not the "no API token" one.
  EXPECT_EQ(Load().error().message(),
            "parse .config/zelvani/zv.yaml: line 2: mapping key \"token\" already defined at "
            "line 1");
}

TEST(APIErrorText, WithAndWithoutRequestID) {
  EXPECT_EQ(APIError({404, "not_found", "link not found: abc", "r-17"}).Text(),
            "link not found: abc (404 not_found, request r-17)");
  EXPECT_EQ(APIError({404, "not_found", "link not found: x", ""}).Text(),
            "link not found: x (404 not_found)");
  // fail prints the APIError's text even when something wrapped it.
  std::ostringstream err;
  // "outer" is absent from the expected text, since Fail finds the APIError inside the wrapping.
  // It returns 1, while a flag error makes Run return 2 (see LinkFlags).
  EXPECT_EQ(Fail(err, Wrap(MakeAPIError({502, "http_error", "Bad Gateway", ""}), "outer")), 1);
  EXPECT_EQ(err.str(), "zv: Bad Gateway (502 http_error)\n");
}

TEST(Escaping, PathSegmentAndQueryComponent) {
  EXPECT_EQ(PathEscape("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // Escaping works on bytes, with upper-case hex: "é" is c3 a9 in UTF-8 and becomes %C3%A9. A
  // slash is escaped as well, so a value can't split into two path segments.
  EXPECT_EQ(PathEscape("a/b?c;d,e#f%g h\xc3\xa9"), "a%2Fb%3Fc%3Bd%2Ce%23f%25g%20h%C3%A9");
  // A space becomes "+" here, so a literal "+" has to become %2B to stay distinct. "&" and "=",
  // which PathEscape leaves alone, are escaped because they separate query parameters.
  EXPECT_EQ(QueryEscape("a b&c=d+e/\xc3\xa9"), "a+b%26c%3Dd%2Be%2F%C3%A9");
}

TEST(ParseExpires, DurationsAndTimes) {
  // A fixed now, passed in, makes the duration results exact.
  Time now = *ParseRFC3339("2026-03-01T09:30:00Z");
  struct Case {
    std::string in;
    std::string want;  // as sent (RFC 3339 in its zone), "none", or the start of the error
  };
  // Durations land in the local zone, times stay in their own.
  setenv("TZ", "Asia/Kolkata", 1);
  // tzset makes the C library pick up the changed TZ. The zone's half-hour offset makes a mix-up
  // with UTC visible in the minutes too.
  tzset();
  // now is 15:00 at +05:30, so "+1h30m" gives 16:30. The leading "+" just marks a duration and the
  // rest may carry its own sign: "+-1h" gives 14:00. The last case is refused for lack of seconds
  // and a zone.
  const Case kCases[] = {
      {"", "none"},
      {"+720h", "2026-03-31T15:00:00+05:30"},
      {"+1h30m", "2026-03-01T16:30:00+05:30"},
      {"+-1h", "2026-03-01T14:00:00+05:30"},
      {"+1.5s", "2026-03-01T15:00:01.5+05:30"},
      {"2030-01-02T03:04:05+02:00", "2030-01-02T03:04:05+02:00"},
      {"2030-01-02T03:04:05.25Z", "2030-01-02T03:04:05.25Z"},
      {"+3d", "--expires: time: unknown unit \"d\" in duration \"3d\""},
      {"tomorrow", "--expires: want RFC3339 or +duration: parse time "},
      {"2030-01-02T03:04", "--expires: want RFC3339 or +duration: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseExpires(c.in, now);
    if (!t.ok()) {
      // A case meant to succeed can't slip through here: an error text doesn't start with its
      // timestamp.
      EXPECT_THAT(t.error().message(), ::testing::StartsWith(c.want));
      continue;
    }
    // Success may still carry no time at all; that is the "none" case, distinct from an error.
    EXPECT_EQ(*t ? FormatRFC3339MicroAt((*t)->instant, (*t)->offset) : "none", c.want);
  }
  // TZ belongs to the whole process, so without this the zone would carry over into tests that run
  // later.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ValidTarget, AbsoluteHTTPWithHost) {
  // The scheme is matched without regard to case, and a space is accepted in the path, though not
  // in the host (see "exa mple.com" below).
  for (const char* ok : {"https://example.com", "HTTP://Example.com/a b?q#f", "http://u:p@h:80/",
                         "http://[::1]:8080/",
                         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split to end \xbc
                         "https://b\xc3\xbc"
                         "cher.example/"}) {
    EXPECT_TRUE(ValidTarget(ok)) << ok;
  }
  for (const char* bad : {"ftp://example.com", "example.com", "http://", "http:///x", "http:/x",
                          "http://exa mple.com", "http://h:port/", "https://x\t/", "mailto:a@b"}) {
    EXPECT_FALSE(ValidTarget(bad)) << bad;
  }
}

// The flags that fill a link's request: their listing, as the flag set prints it on a parse
// error, and the body they give, every flag set.
TEST(LinkFlags, ListingAndBody) {
  // The domain serves as the default of --domain: it shows up in both listings, and in the
  // bulk-create body, where the flag isn't given.
  const Config cfg{.url = "http://127.0.0.1:9", .token = "t", .domain = "env.example"};
  struct Case {
    std::vector<std::string> args;
    std::string listing;
    std::string body;  // of `args` without "--bogus"
  };
  // --expires is given for create, yet the expected body has no expiry: Fill doesn't set it. Flags
  // not given, such as --ref for bulk-create, leave no key in the body.
  const Case kCases[] = {
      {{"create", "--code", "C", "--title", "T", "--domain", "D", "--tracking", "full", "--expires",
        "2030-01-02T03:04:05+02:00", "--fallback", "https://f/", "--ref", "R", "--source", "S"},
       "Usage of create:\n"
       "  -code string\n    \tcustom code\n"
       "  -domain string\n    \tdomain (default: manager default) (default \"env.example\")\n"
       "  -expires string\n    \tRFC3339 or +duration (e.g. +720h)\n"
       "  -fallback string\n    \tfallback URL after expiry\n"
       "  -ref string\n    \tidempotency key (same ref \u2192 same link, 200)\n"
       "  -source string\n    \tsource tag\n"
       "  -title string\n    \ttitle\n"
       "  -tracking string\n    \tnone|counter|full\n",
       "{\"targetURL\":\"https://x/\",\"code\":\"C\",\"title\":\"T\",\"fallbackURL\":\"https://f/"
       "\",\"tracking\":\"full\",\"domain\":\"D\",\"source\":\"S\",\"ref\":\"R\"}\n"},
      {{"bulk-create", "--tracking", "counter", "--source", "S"},
       "Usage of bulk-create:\n"
       "  -domain string\n    \tdomain (default \"env.example\")\n"
       "  -source string\n    \tsource tag\n"
       "  -tracking string\n    \tnone|counter|full\n",
       "{\"targetURL\":\"https://x/\",\"tracking\":\"counter\",\"domain\":\"env.example\","
       "\"source\":\"S\"}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    // Goes right after the command name, so it is the first flag the parser meets.
    args.insert(args.begin() + 1, "--bogus");
    std::ostringstream out, err;
    EXPECT_EQ(cli::Run(args, out, err, cfg), 2);
    EXPECT_EQ(err.str(), "flag provided but not defined: -bogus\n" + c.listing);
    EXPECT_EQ(out.str(), "");

    flags::FlagSet fs(c.args[0]);
    // Constructing LinkFlags registers the flags on fs, so it must come before Parse, and Fill
    // after it. The command decides which flags exist: bulk-create has no --code, --title or
    // --ref.
    const LinkFlags link_flags(
        fs, c.args[0] == "create" ? LinkCommand::kCreate : LinkCommand::kBulkCreate, cfg.domain);
    ASSERT_TRUE(fs.Parse(std::vector<std::string>(c.args.begin() + 1, c.args.end())).ok());
    api::CreateLinkRequest req;
    req.targetURL = "https://x/";
    link_flags.Fill(req);
    EXPECT_EQ(EncodeJSON(api::ToJSON(req)), c.body);
  }
}

// Dereferences the result unchecked, so s must be a valid RFC 3339 time.
Time At(const char* s) { return *ParseRFC3339(s); }

TEST(Output, TruncateCountsBytes) {
  std::string s59(59, 'a');
  EXPECT_EQ(Truncate(s59 + "b", 60), s59 + "b");
  // 61 bytes exceed the limit of 60, so 59 are kept and the ellipsis takes the last place. It is
  // three bytes itself, so the result is 62 bytes long though 60 characters wide.
  EXPECT_EQ(Truncate(s59 + "bc", 60), s59 + "\u2026");
  // "é" is two bytes; bytes 59 and 60 are its halves: the cut falls inside it.
  std::string inside = std::string(58, 'a') + "\xc3\xa9" + "z";
  EXPECT_EQ(Truncate(inside, 60), std::string(58, 'a') + "\xc3" + "\u2026");
  EXPECT_EQ(Truncate(std::string(51, 'h'), 50), std::string(49, 'h') + "\u2026");
}

TEST(Output, LinkListAlignsColumnsAndEndsWithTheFooter) {
  setenv("TZ", "UTC", 1);
  tzset();
  api::LinkResponse a, b;
  a.code = "a";
  a.shortURL = "https://s/a";
  a.targetURL = std::string(61, 't');
  // The 59 seconds are cut off, not rounded: the list shows 09:30.
  a.createTime = At("2026-03-01T09:30:59Z");
  b.code = "longer";
  b.shortURL = "https://s/longer";
  b.targetURL = "https://\u00e9.example/";  // 1 character wide, 2 bytes
  b.expiresAt = At("2026-04-01T00:00:00Z");
  b.createTime = At("2026-03-02T10:00:00Z");
  std::ostringstream out;
  PrintLinks(out, {a, b}, 120, 50, 50);
  // A column is as wide as its widest cell plus two spaces: "longer" makes CODE 8 wide. The
  // footer's 2 is the number of rows passed in, 120 the total.
  EXPECT_EQ(
      out.str(),
      "CODE    SHORT             TARGET                                                        "
      "STATUS                  CREATED\n"
      "a       https://s/a       " +
          std::string(59, 't') +
          "\u2026  active                  "
          "2026-03-01 09:30\n"
          // The column is 62 characters wide; "é" counts once.
          "longer  https://s/longer  https://\u00e9.example/" +
          std::string(44, ' ') +
          "until 2026-04-01 00:00  2026-03-02 10:00\n"
          "2 of 120 (offset 50)\n");
  // expiresAt is still set, so this shows that expired wins over the "until" text.
  b.expired = true;
  out.str("");
  PrintLinks(out, {b}, 1, 0, 0);
  EXPECT_THAT(out.str(), HasSubstr("  expired  "));
}

TEST(Output, OneLinkLeavesOutEmptyLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  api::LinkResponse l;
  l.code = "c";
  l.shortURL = "https://s/c";
  // Longer than the 60 at which the list cuts a target; here it is printed whole.
  l.targetURL = std::string(80, 't');
  l.tracking = "full";
  l.expired = true;
  l.expiresAt = At("2026-03-01T00:00:00Z");
  l.ref = "r";
  l.domain = "d.example";
  l.createTime = At("2026-02-01T12:00:00Z");
  l.updateTime = At("2026-02-02T12:00:00Z");
  // domain and updateTime are not shown.
  const std::string head =
      "code:      c\nshort:     https://s/c\ntarget:    " + std::string(80, 't') + "\n";
  std::ostringstream out;
  PrintLink(out, l);
  // Unlike the list, this view shows the expiry time even for an expired link. Without a creator
  // the last line ends in "by" and a space.
  EXPECT_EQ(out.str(), head +
                           "tracking:  full\n"
                           "status:    EXPIRED\n"
                           "expires:   2026-03-01 00:00\n"
                           "ref:       r\n"
                           "created:   2026-02-01 12:00 by \n");

  // Every line, with the server's control characters escaped.
  l.expired = false;
  l.title = "T\x1b[2J";
  l.fallbackURL = "https://f/";
  l.source = "src";
  l.createdBy = "ad\tmin";
  out.str("");
  PrintLink(out, l);
  EXPECT_EQ(out.str(), head +
                           "title:     T\\x1b[2J\n"
                           "tracking:  full\n"
                           "status:    active\n"
                           "expires:   2026-03-01 00:00\n"
                           "fallback:  https://f/\n"
                           "ref:       r\n"
                           "source:    src\n"
                           "created:   2026-02-01 12:00 by ad\\tmin\n");
}

TEST(Output, LinkStatsShowsTheLastFourteenDays) {
  // More than fourteen days, exactly fourteen, fewer, and none; with none the title line goes too.
  for (size_t n : {30u, 14u, 5u, 0u}) {
    SCOPED_TRACE(n);
    api::LinkStatsResponse s;
    s.code = "c";
    s.clicks = 7;
    s.days = 30;
    for (size_t i = 0; i < n; ++i) {
      s.byDay.push_back({fmt::format("2026-03-{:02d}", i + 1), static_cast<int64_t>(i)});
    }
    // The nine-digit count is wider than its field: the row sticks out by a column, but no digit
    // is lost.
    s.byCountry = {{"DE", 5}, {"FR", 123456789}};
    std::ostringstream out;
    PrintLinkStats(out, s);
    std::string want = "c: 7 clicks in 30 days\n";
    if (n > 0) want += "by day (last 14 shown):\n";
    // For n = 30 the rows start at i = 16, that is 2026-03-17. The comparison has to come first: n
    // is unsigned, and 5 - 14 would wrap to a huge index.
    for (size_t i = n > 14 ? n - 14 : 0; i < n; ++i) {
      want += fmt::format("  2026-03-{:02d}  {}\n", i + 1, i);
    }
    // No referrers: no title line for them.
    want += "countries:\n         5  DE\n  123456789  FR\n";
    EXPECT_EQ(out.str(), want);
  }
}

TEST(Output, TokensAndNodes) {
  setenv("TZ", "UTC", 1);
  tzset();
  api::TokenResponse t;
  t.id = 3;
  t.name = "ci";
  t.scopes = {"links:read", "links:write"};
  t.revokedAt = At("2026-03-02T00:00:00Z");
  t.createTime = At("2026-03-01T08:00:00Z");
  std::ostringstream out;
  PrintTokens(out, {t});
  // The last-use time was left unset and prints as "-"; a set revokedAt is what makes the status
  // "revoked".
  EXPECT_EQ(out.str(),
            "ID  NAME  SCOPES                  CREATED           LAST USED  STATUS\n"
            "3   ci    links:read,links:write  2026-03-01 08:00  -          revoked\n");
  api::NodeResponse n;
  n.name = "edge-1";
  n.enabled = true;
  // One byte over the limit of 50 for this column, so 49 and an ellipsis remain.
  n.health = std::string(51, 'x');
  out.str("");
  PrintNodes(out, {n});
  EXPECT_EQ(out.str(),
            "NAME    ENABLED  HEALTH                                              LAST SEEN\n"
            "edge-1  true     " +
                std::string(49, 'x') + "\u2026  -\n");
}

TEST(Output, TimesFollowTheLocalZone) {
  Time t = At("2026-03-01T23:30:00Z");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FmtTime(t), "2026-03-01 23:30");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 23:30 plus 5:30 passes midnight, so the date has to move along with the hour.
  EXPECT_EQ(FmtTime(t), "2026-03-02 05:00");
  // The epoch is a real instant; only the zero instant and an absent one print "-".
  EXPECT_EQ(FmtTime(Time{}), "1970-01-01 05:30");
  EXPECT_EQ(FmtTime(kZeroTime), "-");
  EXPECT_EQ(FmtTimeP(std::nullopt), "-");
  EXPECT_EQ(FmtTimeP(Time{}), "1970-01-01 05:30");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Output, PrintJSONReindentsAndKeepsTrailingSpace) {
  struct Case {
    std::string raw, want;
  };
  // Brackets, commas and colons inside a string are not structure, and numbers keep their
  // spelling: 1.50 stays 1.50. Leading space is dropped, trailing space kept, and a newline added,
  // so input ending in a newline ends in two. Text that isn't a single JSON value goes out
  // unchanged apart from that newline.
  const Case kCases[] = {
      {"{\"a\":[1,{\"b\":\"x\\u003c,:{\"}],\"e\":[],\"o\":{}}\n",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x\\u003c,:{\"\n    }\n  ],\n  \"e\": [],\n"
       "  \"o\": {}\n}\n\n"},
      {"  [1.50 ,2e3]  ", "[\n  1.50,\n  2e3\n]  \n"},
      {"<html>Bad Gateway</html>", "<html>Bad Gateway</html>\n"},
      {"{\"a\":1} {}", "{\"a\":1} {}\n"},
      {"", "\n"},
      // What a terminal acts on or reorders by goes out as escapes; the rest as it came,
      // invalid bytes and escaped backslashes included.
      {"{\"t\":\"\u0085\u009b31m \x7f \u202e\u202a \u2066\u2069 \u200f\u0080\u00a0\"}",
       "{\n  \"t\": \"\\u0085\\u009b31m \\u007f \\u202e\\u202a \\u2066\\u2069 "
       "\u200f\\u0080\u00a0\"\n}\n"},
      {"[\"\\\\\x7f\", \"\xc2\", \"\xe2\x80\", \"\\u009b\"]",
       "[\n  \"\\\\\\u007f\",\n  \"\xc2\",\n  \"\xe2\x80\",\n  \"\\u009b\"\n]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    std::ostringstream out;
    PrintJSON(out, c.raw);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace zv::cli
