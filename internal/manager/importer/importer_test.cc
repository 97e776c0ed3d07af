#include "internal/manager/importer/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/manager/importer/export.h"
#include "internal/manager/importer/report.h"
#include "internal/testutil/testutil.h"

namespace zv::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testutil::IsOk;

Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

Result<Export> ParseText(const std::string& s) {
  std::istringstream in(s);
  return Parse(in);
}

TEST(ParseTimeTest, Forms) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // RFC 3339 in UTC; nullopt for no time
  };
  const Case kCases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"2024-03-05T10:20:30.250Z", "2024-03-05T10:20:30.25Z"},
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30Z"},
      {"2024-03-05T01:20:30+02:00", "2024-03-04T23:20:30Z"},
      {"  2024-03-05 10:20:30\n", "2024-03-05T10:20:30Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"\u00a02024-03-05\u3000", "2024-03-05T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseTime(c.in);
    ASSERT_THAT(got, IsOk());
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(FormatRFC3339Micro(**got), *c.want);
    }
  }
  for (std::string bad : {"yesterday", "2024-13-01", "2024-02-30 10:00:00", "2024-03-05 24:00:00",
                          "2024-03-05T10:20", "05.03.2024"}) {
    SCOPED_TRACE(bad);
    auto got = ParseTime("  " + bad + " ");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "importer: unparseable time \"" + bad + "\"");
  }
}

TEST(ParseTest, ReadsEveryField) {
  auto e = ParseText(R"({"site":"https://sho.rt","exported_at":"2024-05-01 12:00:00",
    "links":[{"keyword":"abc","url":" https://example.com/x ","title":"T","created":"2024-01-02",
              "clicks":12,"log":[{"time":"2024-01-03T04:05:06Z","referrer":"r","user_agent":"ua",
                                  "ip":"1.2.3.4","country":"se"},{"time":null},null]},
             {"keyword":"k2","url":"u","created":null,"log":null,"clicks":null}]}
    trailing content that is never read {{{)");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->site, "https://sho.rt");
  EXPECT_EQ(e->exported_at, At("2024-05-01T12:00:00Z"));
  ASSERT_EQ(e->links.size(), 2u);
  const ExportLink& l = e->links[0];
  EXPECT_EQ(l.keyword, "abc");
  EXPECT_EQ(l.url, " https://example.com/x ");
  EXPECT_EQ(l.title, "T");
  EXPECT_EQ(l.created, At("2024-01-02T00:00:00Z"));
  EXPECT_EQ(l.clicks, 12);
  ASSERT_EQ(l.log.size(), 3u);
  EXPECT_EQ(l.log[0].time, At("2024-01-03T04:05:06Z"));
  EXPECT_EQ(l.log[0].referrer, "r");
  EXPECT_EQ(l.log[0].user_agent, "ua");
  EXPECT_EQ(l.log[0].ip, "1.2.3.4");
  EXPECT_EQ(l.log[0].country, "se");
  EXPECT_FALSE(l.log[1].time.has_value());
  EXPECT_FALSE(l.log[2].time.has_value());
  EXPECT_FALSE(e->links[1].created.has_value());
  EXPECT_EQ(e->links[1].clicks, 0);
  EXPECT_TRUE(e->links[1].log.empty());
}

TEST(ParseTest, RefusesBadInput) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the whole error text, or its start when it ends in "..."
  };
  const Case kCases[] = {
      {"empty", "", "importer: decode: ..."},
      {"cut short", R"({"links":[{"keyword":"a")", "importer: decode: ..."},
      {"not JSON", "site: x", "importer: decode: syntax error at byte 0"},
      {"not an object", "[]",
       "importer: decode: json: cannot unmarshal array into export of type object"},
      {"null export", "null",
       "importer: decode: json: cannot unmarshal null into export of type object"},
      {"unknown top key", R"({"site":"s","version":2})",
       "importer: decode: json: unknown field \"version\" in export"},
      {"unknown link key", R"({"links":[{"keyword":"a","url":"u","hits":1}]})",
       "importer: decode: json: unknown field \"hits\" in links[0]"},
      {"unknown click key", R"({"links":[{"keyword":"a","url":"u","log":[{"when":1}]}]})",
       "importer: decode: json: unknown field \"when\" in links[0].log[0]"},
      {"links not a list", R"({"links":{}})",
       "importer: decode: json: cannot unmarshal object into links of type array"},
      {"keyword a number", R"({"links":[{"keyword":7,"url":"u"}]})",
       "importer: decode: json: cannot unmarshal number 7 into links[0].keyword of type string"},
      {"clicks a fraction", R"({"links":[{"keyword":"a","url":"u","clicks":1.5}]})",
       "importer: decode: json: cannot unmarshal number 1.5E0 into links[0].clicks of type int64"},
      {"clicks beyond int64",
       R"({"links":[{"keyword":"a","url":"u","clicks":9223372036854775808}]})",
       "importer: decode: json: cannot unmarshal number 9223372036854775808 into links[0].clicks "
       "of type int64"},
      {"clicks a text", R"({"links":[{"keyword":"a","url":"u","clicks":"3"}]})",
       "importer: decode: json: cannot unmarshal string into links[0].clicks of type int64"},
      {"time a number", R"({"links":[{"keyword":"a","url":"u","created":1700000000}]})",
       "importer: decode: json: cannot unmarshal number 1700000000 into links[0].created of type "
       "importer.Time"},
      {"bad time", R"({"links":[{"keyword":"a","url":"u","log":[{"time":" soon "}]}]})",
       "importer: decode: importer: unparseable time \"soon\""},
      {"NUL in a referrer",
       R"({"links":[{"keyword":"a","url":"u","log":[{"referrer":"a\u0000b"}]}]})",
       "importer: decode: links[0].log[0].referrer: text contains a NUL byte"},
      {"invalid UTF-8", "{\"site\":\"\xff\"}", "importer: decode: ..."},
      {"no keyword", R"({"links":[{"keyword":"a","url":"u"},{"url":"u"}]})",
       "importer: link 1: keyword and url are required"},
      {"empty url", R"({"links":[{"keyword":"a","url":""}]})",
       "importer: link 0: keyword and url are required"},
      {"null link", R"({"links":[null]})", "importer: link 0: keyword and url are required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseText(c.in);
    ASSERT_FALSE(got.ok());
    if (c.want.ends_with("...")) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
      EXPECT_GT(got.error().message().size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ParseTest, BlanksAroundAKeywordOrURLStillCountAsGiven) {
  auto e = ParseText(R"({"links":[{"keyword":" ","url":" "}]})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->links.size(), 1u);
}

using detail::AggRow;

TEST(HistoryTest, CountersEventsAndRemainder) {
  const Time created = At("2024-01-01T23:30:00+00:00");
  std::vector<ExportClick> log = {
      {At("2024-01-02T01:00:00Z"), "https://a/", "", "", " se "},
      {At("2024-01-02T23:59:59Z"), "https://a/", "", "", "SE"},
      // 00:30 on the 3rd in UTC although the 2nd where it was written.
      {At("2024-01-02T20:30:00-04:00"), "", "", "", "swe"},
      {std::nullopt, "ignored", "", "", "XX"},
  };
  auto h = detail::BuildHistory("yourls", "abc", created, 10, log);
  EXPECT_THAT(h.counters,
              UnorderedElementsAre(
                  AggRow{"abc", At("2024-01-01T00:00:00Z"), "yourls", "counter", "", "", 7},
                  AggRow{"abc", At("2024-01-02T00:00:00Z"), "yourls", "counter", "", "", 2},
                  AggRow{"abc", At("2024-01-03T00:00:00Z"), "yourls", "counter", "", "", 1}));
  EXPECT_THAT(
      h.events,
      UnorderedElementsAre(
          AggRow{"abc", At("2024-01-02T00:00:00Z"), "yourls", "event", "SE", "https://a/", 2},
          AggRow{"abc", At("2024-01-03T00:00:00Z"), "yourls", "event", "SW", "", 1}));
}

TEST(HistoryTest, RemainderCases) {
  const Time day = At("2024-06-01T12:00:00Z");
  std::vector<ExportClick> three(3, ExportClick{day, "", "", "", ""});
  struct Case {
    std::string name;
    std::optional<Time> created;
    int64_t clicks;
    std::vector<ExportClick> log;
    std::vector<AggRow> counters;
  };
  const Time midnight = At("2024-06-01T00:00:00Z");
  const Case kCases[] = {
      {"same day adds up",
       At("2024-06-01T08:00:00Z"),
       10,
       three,
       {{"c", midnight, "n", "counter", "", "", 10}}},
      {"fewer clicks than logged",
       At("2024-05-01T00:00:00Z"),
       2,
       three,
       {{"c", midnight, "n", "counter", "", "", 3}}},
      {"negative clicks",
       std::nullopt,
       INT64_MIN,
       three,
       {{"c", midnight, "n", "counter", "", "", 3}}},
      {"nothing at all", std::nullopt, 0, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::BuildHistory("n", "c", c.created, c.clicks, c.log).counters, c.counters);
  }
  // No created: the remainder lands on today's UTC date.
  auto h = detail::BuildHistory("n", "c", std::nullopt, 5, {});
  ASSERT_EQ(h.counters.size(), 1u);
  EXPECT_EQ(h.counters[0].day, detail::UTCDay(Now()));
  EXPECT_EQ(h.counters[0].count, 5);
}

TEST(HistoryTest, CutsCountryAndReferrerAtCharacterBoundaries) {
  const Time t = At("2024-06-01T12:00:00Z");
  // 511 ASCII bytes then a 3-byte character: the cut at 512 falls before that character.
  const std::string base(511, 'r');
  std::vector<ExportClick> log = {
      {t, base + "\u20ac" + "tail one", "", "", "\u00f1x"},  // "ñx": 2-byte letter first
      {t, base + "\u20ac" + "tail two", "", "", "\u00f1y"},
      {t, std::string(600, 'z'), "", "", "a\u00e9"},  // "aé": é would end at byte 3
  };
  auto h = detail::BuildHistory("n", "c", std::nullopt, 0, log);
  EXPECT_THAT(
      h.events,
      UnorderedElementsAre(
          AggRow{"c", At("2024-06-01T00:00:00Z"), "n", "event", "\u00f1", base, 2},
          AggRow{"c", At("2024-06-01T00:00:00Z"), "n", "event", "A", std::string(512, 'z'), 1}));
}

TEST(UTCDayTest, TakesTheUTCDate) {
  EXPECT_EQ(detail::UTCDay(At("2024-01-02T23:59:59.999999Z")), At("2024-01-02T00:00:00Z"));
  EXPECT_EQ(detail::UTCDay(At("1969-12-31T12:00:00Z")), At("1969-12-31T00:00:00Z"));
}

TEST(ReportTest, TextAndJSON) {
  Report r{3,
           1,
           1,
           1,
           2,
           4,
           false,
           {"\"a b\": keyword is not a valid code (skipped)",
            "\"<x>&\": target \"ftp://x\" is not http(s) (skipped)"}};
  EXPECT_EQ(ReportText(r, "https://sho.rt"),
            "IMPORTED https://sho.rt: 3 links \u2192 created 1, skipped 1 (already present), "
            "invalid 1; history rows: 2 counter, 4 event\n"
            "  warning: \"a b\": keyword is not a valid code (skipped)\n"
            "  warning: \"<x>&\": target \"ftp://x\" is not http(s) (skipped)\n");
  EXPECT_EQ(
      ReportJSON(r),
      "{\n"
      "  \"links\": 3,\n"
      "  \"created\": 1,\n"
      "  \"skipped\": 1,\n"
      "  \"invalid\": 1,\n"
      "  \"counterRows\": 2,\n"
      "  \"eventRows\": 4,\n"
      "  \"dryRun\": false,\n"
      "  \"warnings\": [\n"
      "    \"\\\"a b\\\": keyword is not a valid code (skipped)\",\n"
      "    \"\\\"\\u003cx\\u003e\\u0026\\\": target \\\"ftp://x\\\" is not http(s) (skipped)\"\n"
      "  ]\n"
      "}\n");

  Report dry{0, 0, 0, 0, 0, 0, true, {}};
  EXPECT_EQ(ReportText(dry, ""),
            "DRY RUN : 0 links \u2192 created 0, skipped 0 (already present), invalid 0; "
            "history rows: 0 counter, 0 event\n");
  EXPECT_EQ(ReportJSON(dry),
            "{\n  \"links\": 0,\n  \"created\": 0,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"counterRows\": 0,\n  \"eventRows\": 0,\n  \"dryRun\": true\n}\n");

  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteReport(out, dry, "", true).ok());
}

TEST(OptionsTest, Defaults) {
  Options o = WithDefaults({});
  EXPECT_EQ(o.Tracking, "full");
  EXPECT_EQ(o.Node, "yourls");
  EXPECT_EQ(o.Actor, "yourls-import");
  Options given = WithDefaults({true, "none", "old", "me"});
  EXPECT_TRUE(given.DryRun);
  EXPECT_EQ(given.Tracking, "none");
  EXPECT_EQ(given.Node, "old");
  EXPECT_EQ(given.Actor, "me");
}

}  // namespace
}  // namespace zv::importer
