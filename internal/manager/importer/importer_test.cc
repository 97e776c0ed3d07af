/*
 * Checks the parts of the importer that need no database: reading times and JSON exports, turning
 * a link's clicks into daily history rows, and forming titles, reports and default options.
 * Exports are text fed through string streams, either collected whole by Parse or passed link by
 * link to a sink by Scan and ScanChunked. The scanning tests take one simple way of reading as the
 * reference, everything in one chunk or with the click log kept, and require the other ways to
 * give the same links and rows. Most of the rest are tables of cases, where the trace names the
 * case that failed.
 */
#include "internal/manager/importer/importer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/base/quote.h"
#include "internal/manager/importer/export.h"
#include "internal/manager/importer/report.h"
#include "internal/testutil/testutil.h"

namespace zv::importer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testutil::IsOk;

// Takes the value without a check, so it suits just literals that are known to parse.
Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Gives back the Result unopened, so that tests of refused input can look at the error.
Result<Export> ParseText(const std::string& s) {
  std::istringstream in(s);
  return Parse(in);
}

// Covers the accepted forms of a time and the ones that must be refused. A blank or empty text is
// no error but means that there is no time, which differs from a text that cannot be read.
TEST(ParseTimeTest, Forms) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // RFC 3339 in UTC; nullopt for no time
  };
  // Results are in UTC, so 01:20:30 at +02:00 is 23:20:30 on the day before. A form without a zone
  // is taken as UTC, and a date alone as its midnight. The blanks trimmed at the ends include the
  // no-break space and the ideographic space.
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
      // An ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(FormatRFC3339Micro(**got), *c.want);
    }
  }
  // Besides plain words these hold a month 13, a 30th of February, an hour 24, a time without
  // seconds and a date that starts with the day. Dates that do not exist are refused and not
  // carried over into the next month.
  for (std::string bad : {"yesterday", "2024-13-01", "2024-02-30 10:00:00", "2024-03-05 24:00:00",
                          "2024-03-05T10:20", "05.03.2024"}) {
    SCOPED_TRACE(bad);
    // Blanks are put around the text to show that the message quotes it after trimming.
    auto got = ParseTime("  " + bad + " ");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "importer: unparseable time \"" + bad + "\"");
  }
}

// Also fixes how null is read: a null time or creation date is no time, null clicks are 0, a null
// log is empty, and a null entry in a log still counts as a click, one without any data. Reading
// ends at the closing brace of the export, so the broken text behind it does no harm.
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
  // The blanks around the URL are kept here; the parser hands texts on as they were given.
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

// A wrong export has to be refused with a message that says where the fault is. Unknown and
// repeated fields are errors as well, so a misspelt field cannot be lost without notice.
TEST(ParseTest, RefusesBadInput) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the whole error text, or its start when it ends in "..."
  };
  // Link numbers in the messages start at 0, so "link 1" is the second. Byte offsets start at 0
  // too: in {"site":"s",,} the second comma is byte 12, and the same text behind a three-byte mark
  // fails at byte 15. The number 9223372036854775808 is one more than an int64 can hold.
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
       "importer: decode: json: cannot unmarshal number 1.5 into links[0].clicks of type int64"},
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
      {"second links list", R"({"links":[],"links":[]})",
       "importer: decode: json: repeated field \"links\" in export"},
      {"syntax error", "{\"site\":\"s\",,}", "importer: decode: syntax error at byte 12"},
      {"lone surrogate", R"({"site":"\ud800"})", "importer: decode: ..."},
      {"no keyword", R"({"links":[{"keyword":"a","url":"u"},{"url":"u"}]})",
       "importer: link 1: keyword and url are required"},
      {"empty url", R"({"links":[{"keyword":"a","url":""}]})",
       "importer: link 0: keyword and url are required"},
      {"null link", R"({"links":[null]})", "importer: link 0: keyword and url are required"},
      // Only one mark, and only at the start; offsets count it.
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "importer: decode: syntax error at byte 3"},
      {"mark after blanks", " \xEF\xBB\xBF{}", "importer: decode: syntax error at byte 1"},
      {"error after a mark", "\xEF\xBB\xBF{\"site\":\"s\",,}",
       "importer: decode: syntax error at byte 15"},
      {"a mark alone", "\xEF\xBB\xBF", "importer: decode: ..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseText(c.in);
    ASSERT_FALSE(got.ok());
    // Some messages end in the JSON reader's own words, which are not fixed here. For them the
    // start is compared, and the size must show that something follows it.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
      EXPECT_GT(got.error().message().size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ParseTest, SkipsAByteOrderMarkAtTheStart) {
  const std::string body = R"({"site":"s","links":[{"keyword":"k","url":"https://x/"}]})";
  // The mark is 3 bytes long, so chunks of 1 and 2 bytes split it over several reads, while 4,096
  // brings it in with the whole body.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    std::istringstream in("\xEF\xBB\xBF" + body);
    std::vector<std::string> keywords;
    // The links go to the sink one by one, and the returned head carries what belongs to the
    // export itself, such as the site.
    auto head = detail::ScanChunked(
        in,
        [&](ExportLink&& l) -> Result<void> {
          keywords.push_back(l.keyword);
          return Ok();
        },
        chunk);
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(head->site, "s");
    EXPECT_THAT(keywords, ElementsAre("k"));
  }
}

// Bytes that are not UTF-8 become U+FFFD in every text, whereas a NUL is treated field by field:
// the referrer loses it here, and the keyword, URL, title and country still have it after parsing.
TEST(ParseTest, DecodesBadBytesAndDropsNULsWhereTheyAreStored) {
  // The literal is broken after \xff because a hex escape takes in as many hex digits as follow,
  // and the "b" is one.
  auto e = ParseText(
      "{\"site\":\"a\xff"
      "b\xc3\",\"links\":[{\"keyword\":\"k\\u0000\","
      "\"url\":\"https://x/\\u0000\",\"title\":\"t\\u0000\xe2\x82\",\"log\":"
      "[{\"referrer\":\"r\\u0000\",\"country\":\"s\\u0000\",\"ip\":\"\xff\"}]}]}");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->site, "a\ufffdb\ufffd");
  const ExportLink& l = e->links.at(0);
  // A keyword or URL keeps its NUL, so that the import refuses the link by name.
  EXPECT_EQ(l.keyword, std::string("k\0", 2));
  EXPECT_EQ(l.url, std::string("https://x/\0", 11));
  // A title is folded when it is imported.
  EXPECT_EQ(l.title, std::string("t\0\ufffd\ufffd", 8));
  EXPECT_EQ(l.log.at(0).referrer, "r");
  EXPECT_EQ(l.log.at(0).country, std::string("s\0", 2));
  EXPECT_EQ(l.log.at(0).ip, "\ufffd");
}

// An export of `n` links with a few clicks each, with texts long enough to cross chunks and
// escapes, multi-byte characters and numbers placed anywhere.
std::string BigExport(int n) {
  // The text of a link depends on its number alone, so a smaller export has the same links as the
  // start of a larger one. ChunkBoundariesChangeNothing relies on this.
  std::string s = R"({"site":"https://big.example","links":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",\n";
    s += fmt::format(
        R"({{"keyword":"k{0}","url":"https://example.com/{0}?q=\u00e9\"x","title":"T\u20ac {1}",)"
        R"("created":"2024-01-{2:02} 10:00:00","clicks":{3},"log":[)",
        i, std::string(static_cast<size_t>(i % 97), 'w'), 1 + i % 28, i * 7);
    // Links have 0 to 4 logged clicks in turn, so some logs are empty.
    for (int c = 0; c < i % 5; ++c) {
      if (c > 0) s += ",";
      s += fmt::format(
          R"({{"time":"2024-02-{:02}T01:02:03Z","referrer":"https://r/{}\u00f1",)"
          R"("user_agent":"Mozilla/5.0 \ud83d\ude00","ip":"10.0.0.{}","country":"se"}})",
          1 + c, c, c);
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

// The reader may get its input in pieces of any size. Wherever a piece ends, be it within an
// escape, a number or a character of several bytes, the links must come out the same.
TEST(ScanTest, ChunkBoundariesChangeNothing) {
  const std::string text = BigExport(20000);  // several MiB
  // Makes sure that the text is larger than 4 MiB and thus really spans many chunks of ordinary
  // size.
  ASSERT_GT(text.size(), 4u << 20);
  std::vector<ExportLink> want;
  {
    std::istringstream in(text);
    auto head = detail::ScanChunked(
        in,
        [&](ExportLink&& l) {
          want.push_back(std::move(l));
          return Ok();
        },
        text.size() + 1);
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(head->links, 20000);
    EXPECT_EQ(head->site, "https://big.example");
  }
  ASSERT_EQ(want.size(), 20000u);
  EXPECT_EQ(want[12345].url, "https://example.com/12345?q=\u00e9\"x");
  // 12345 % 97 is 26, so the title ends in 26 letters. For link 12344 below, 12344 % 5 gives 4
  // clicks.
  EXPECT_EQ(want[12345].title, "T\u20ac " + std::string(12345 % 97, 'w'));
  ASSERT_EQ(want[12344].log.size(), 4u);
  EXPECT_EQ(want[12344].log[3].user_agent, "Mozilla/5.0 \U0001F600");
  // Neither size divides a power of two, so the boundaries move through the text instead of
  // hitting the same spots. With 7 bytes most texts are longer than a chunk.
  for (size_t chunk : {size_t{4093}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    // Tiny chunks on the first links only, to keep the test quick.
    std::istringstream in(chunk > 7 ? text : BigExport(500));
    size_t i = 0;
    bool same = true;
    auto head = detail::ScanChunked(
        in,
        [&](ExportLink&& l) {
          // Uses at() so that a link too many throws instead of reading past the end of the
          // reference.
          const ExportLink& w = want.at(i++);
          // Kept in one flag, so that a fault does not print thousands of failures. The log sizes
          // are compared before the loop runs, which makes its index valid for both logs.
          same = same && l.keyword == w.keyword && l.url == w.url && l.title == w.title &&
                 l.created == w.created && l.clicks == w.clicks && l.log.size() == w.log.size();
          for (size_t c = 0; same && c < l.log.size(); ++c) {
            same = l.log[c].time == w.log[c].time && l.log[c].referrer == w.log[c].referrer &&
                   l.log[c].user_agent == w.log[c].user_agent;
          }
          return Ok();
        },
        chunk);
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(i, chunk > 7 ? want.size() : 500u);
    EXPECT_TRUE(same);
  }
  // The byte of an error is found also far into the file, whatever the chunk.
  std::string broken = text;
  // Close to the end of several MiB, so the offset is right only if the bytes of all earlier
  // chunks are counted in.
  const size_t at = text.size() - 1000;
  broken[at] = '#';
  {
    std::istringstream in(broken);
    auto got = Scan(in, [](ExportLink&&) { return Ok(); });
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::EndsWith(fmt::format(" at byte {}", at)));
  }
}

// Compares two ways of getting a link's history: from its kept log, or from a tally counted while
// reading, which may be spilled to files. The rows must agree, in their order as well.
TEST(ScanTest, FoldingCountsEachClickAndKeepsNone) {
  // The fixture of the history tests' kind, spread over links: folded as read, in memory or
  // spilled to files every few keys, each link's history is the one its kept log gives.
  std::string text = R"({"links":[{"keyword":"a","url":"https://x/a","clicks":9,)"
                     R"("created":"2024-01-01","log":[)";
  // 3,000 clicks on few keys. Countries alternate between one that is accepted with blanks around
  // it and one that is refused, so the folding has to apply the same rules to a click as the kept
  // log does.
  for (int c = 0; c < 3000; ++c) {
    text += fmt::format(
        R"({}{{"time":"2024-02-{:02}T{:02}:00:00Z","referrer":"https://r/{}","country":"{}"}})",
        c == 0 ? "" : ",", 1 + c % 28, c % 24, c % 7, c % 3 == 0 ? " se " : "swe");
  }
  // An untimed click ends the log of "a", and "b" follows with clicks but no log at all.
  text += R"(,{"time":null,"referrer":"x"}]},{"keyword":"b","url":"https://x/b","clicks":2},)";
  // Untimed clicks whose remainder lands on a day that the log has counts of too.
  text += R"({"keyword":"c","url":"https://x/c","clicks":50,"created":"2024-02-03","log":[)";
  // Days 1 to 5 get 8 clicks each, 40 together, which leaves 10 of the 50 for the creation day,
  // the 3rd.
  for (int c = 0; c < 40; ++c) {
    text += fmt::format(R"({}{{"time":"2024-02-0{}","referrer":"r{}"}})", c == 0 ? "" : ",",
                        1 + c % 5, c % 3);
  }
  text += "]}]}";

  struct Mode {
    Clicks clicks;
    size_t fold_keys;
  };
  // The kept log has to come first, as its rows become the reference for the others. Then the
  // clicks are folded with the default limit, where nothing is spilled, and with limits of 7 and 1
  // keys, where the links with a log are.
  const Mode kModes[] = {{Clicks::kKeep, kFoldKeys},
                         {Clicks::kFold, kFoldKeys},
                         {Clicks::kFold, 7},
                         {Clicks::kFold, 1}};
  std::vector<std::vector<detail::AggRow>> want;  // per link, of the kept logs
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.fold_keys);
    std::vector<ExportLink> links;
    std::istringstream in(text);
    ASSERT_THAT(Scan(
                    in,
                    [&](ExportLink&& l) {
                      links.push_back(std::move(l));
                      return Ok();
                    },
                    m.clicks, m.fold_keys),
                IsOk());
    ASSERT_EQ(links.size(), 3u);
    // The 3,000 timed clicks and the untimed one. When folding, the log stays empty and the tally
    // takes its place.
    EXPECT_EQ(links[0].log.size(), m.clicks == Clicks::kKeep ? 3001u : 0u);
    for (size_t i = 0; i < links.size(); ++i) {
      SCOPED_TRACE(i);
      ExportLink& l = links[i];
      detail::History h;
      if (m.clicks == Clicks::kKeep) {
        h = detail::BuildHistory("n", l.keyword, l.created, l.clicks, l.log);
      } else {
        // The middle link is the one without a log, so its tally is empty and there is nothing to
        // spill, even with a limit of 1.
        EXPECT_EQ(l.tally.timed + l.tally.Keys() == 0, i == 1);
        EXPECT_EQ(l.tally.spilled != nullptr, m.fold_keys < 10 && i != 1);
        auto built =
            detail::BuildHistoryOfTally("n", l.keyword, l.created, l.clicks, std::move(l.tally));
        ASSERT_THAT(built, IsOk());
        h = std::move(built).value();
      }
      std::vector<detail::AggRow> rows;
      // Walks over the counter and event rows in one sequence, so the comparison does not depend
      // on how the history holds them.
      ASSERT_THAT(detail::ForEachRow(h,
                                     [&](const detail::AggRow& r) {
                                       rows.push_back(r);
                                       return Ok();
                                     }),
                  IsOk());
      EXPECT_EQ(rows.size(), h.CounterRows() + h.EventRows());
      // True in the first mode alone, when the list is still being filled link by link.
      if (want.size() <= i) {
        want.push_back(rows);
      } else {
        EXPECT_THAT(rows, ElementsAreArray(want[i]));
      }
    }
  }
  // 28 days give 28 counters. The referrer depends on c % 7 and the day on c % 28, so each day has
  // one referrer, and with two outcomes for the country that makes 56 events. The 9 clicks are
  // fewer than those logged, so no row for a remainder is added.
  EXPECT_EQ(want[0].size(), 28u + 56u);
  // Link c: five days, the third with its 10 untimed clicks besides its 8 logged ones.
  ASSERT_GE(want[2].size(), 5u);
  // Counters come first and in order of their days, so index 2 is the third day: 8 logged clicks
  // and the 10 others make 18.
  EXPECT_EQ(want[2][2].day, Time(ParseDay("2024-02-03").value()));
  EXPECT_EQ(want[2][2].count, 18);
}

// The sink's error ends the scan at once and comes back unchanged, without the prefix that
// decoding errors get. Numbering starts at 0, so the third link is k2, and none is passed on after
// it.
TEST(ScanTest, StopsAtTheSinksError) {
  std::istringstream in(BigExport(10));
  int seen = 0;
  auto got = Scan(in, [&](ExportLink&& l) -> Result<void> {
    if (++seen == 3) return Errorf("stop at {}", l.keyword);
    return Ok();
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stop at k2");
  EXPECT_EQ(seen, 3);
}

// Check goes through the whole export before it complains about a link without a keyword or URL.
// In the second case link 0 has no keyword, yet the unknown field in link 1 is what gets reported.
// In the third the first faulty link is named, not the last.
TEST(CheckTest, DecodesAllBeforeJudgingLinks) {
  struct Case {
    std::string in;
    std::string want;  // empty: ok
  };
  const Case kCases[] = {
      {R"({"links":[{"keyword":"a","url":"u"}],"site":"s"})", ""},
      {R"({"links":[{"url":"u"},{"keyword":"a","url":"u","x":1}]})",
       "importer: decode: json: unknown field \"x\" in links[1]"},
      {R"({"links":[{"keyword":"a","url":"u"},{"url":"u"},{"keyword":"b"}]})",
       "importer: link 1: keyword and url are required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::istringstream in(c.in);
    auto got = Check(in);
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk());
      // The site stands behind the links in this export, so the head is complete once the whole
      // text has been read.
      EXPECT_EQ(got->site, "s");
      EXPECT_EQ(got->links, 1);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// The parser refuses just a missing or an empty value. Whether a blank one makes a usable link is
// decided later, by the import, which can then name the link in a warning.
TEST(ParseTest, BlanksAroundAKeywordOrURLStillCountAsGiven) {
  auto e = ParseText(R"({"links":[{"keyword":" ","url":" "}]})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->links.size(), 1u);
}

using detail::AggRow;

// Each timed click is counted twice: in the counter of its UTC day, and in the event row for its
// day, country and referrer. Clicks that the log does not account for go to the creation day as a
// counter.
TEST(HistoryTest, CountersEventsAndRemainder) {
  const Time created = At("2024-01-01T23:30:00+00:00");
  std::vector<ExportClick> log = {
      {At("2024-01-02T01:00:00Z"), "https://a/", "", "", " se "},
      {At("2024-01-02T23:59:59Z"), "https://a/", "", "", "SE"},
      // 00:30 on the 3rd in UTC although the 2nd where it was written.
      {At("2024-01-02T20:30:00-04:00"), "", "", "", "swe"},
      {std::nullopt, "ignored", "", "", "XX"},
  };
  // 10 clicks less the 3 timed ones leave 7 for 2024-01-01. The untimed click forms no row and is
  // part of these 7. " se " and "SE" become one key, so the first two clicks share an event row
  // with a count of 2.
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
          AggRow{"abc", At("2024-01-03T00:00:00Z"), "yourls", "event", "", "", 1}));
}

// What is left after the logged clicks must never lower a count. Where the export gives fewer
// clicks than its log has, the log's number stands.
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
  // In the first case 10 - 3 = 7 are added to the 3 of the same day, in one row. With 2 clicks
  // there is no remainder. INT64_MIN is there because subtracting 3 from it would overflow.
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

// A country is kept when it is two ASCII letters after trimming, and is stored in upper case.
// Otherwise the click still counts, but without a country.
TEST(HistoryTest, KeepsTwoLetterCountriesAndCutsReferrersAtCharacterBoundaries) {
  const Time t = At("2024-06-01T12:00:00Z");
  struct Case {
    std::string country;
    std::string want;
  };
  const Case kCases[] = {
      {" se ", "SE"}, {"Se", "SE"}, {"\u00a0de\t", "DE"}, {"swe", ""},     {"AUT", ""},
      {"s", ""},      {"s1", ""},   {"\u00f1x", ""},      {"a\u00e9", ""}, {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.country);
    // The export's click count is 0 with one click logged, so no remainder gets in the way and
    // there is exactly one event.
    auto h = detail::BuildHistory("n", "c", std::nullopt, 0, {{t, "", "", "", c.country}});
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].country, c.want);
  }
  // 511 ASCII bytes then a 3-byte character: the cut at 512 falls before that character.
  const std::string base(511, 'r');
  // The first two referrers differ just beyond the cut. They are equal once cut, so their clicks
  // must be added up in one row, which means that the cut comes before the counting. The third is
  // ASCII and keeps the full 512 bytes.
  std::vector<ExportClick> log = {
      {t, base + "\u20ac" + "tail one", "", "", "SE"},
      {t, base + "\u20ac" + "tail two", "", "", "se"},
      {t, std::string(600, 'z'), "", "", "SE"},
  };
  auto h = detail::BuildHistory("n", "c", std::nullopt, 0, log);
  EXPECT_THAT(h.events, UnorderedElementsAre(
                            AggRow{"c", At("2024-06-01T00:00:00Z"), "n", "event", "SE", base, 2},
                            AggRow{"c", At("2024-06-01T00:00:00Z"), "n", "event", "SE",
                                   std::string(512, 'z'), 1}));
}

// The second case lies before 1970, where the time is negative. Rounding toward zero would give
// 1970-01-01, so the day has to be rounded down.
TEST(UTCDayTest, TakesTheUTCDate) {
  EXPECT_EQ(detail::UTCDay(At("2024-01-02T23:59:59.999999Z")), At("2024-01-02T00:00:00Z"));
  EXPECT_EQ(detail::UTCDay(At("1969-12-31T12:00:00Z")), At("1969-12-31T00:00:00Z"));
}

// Both forms of a report are compared character by character, since people and programs read them.
TEST(ReportTest, TextAndJSON) {
  // The fields go by position, with the warnings in eighth place; the count of changed titles
  // comes after them and is left at 0 here.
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
  // Without warnings the list is left out of the JSON, and so is the count of changed titles while
  // it is 0.
  EXPECT_EQ(ReportJSON(dry),
            "{\n  \"links\": 0,\n  \"created\": 0,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"counterRows\": 0,\n  \"eventRows\": 0,\n  \"dryRun\": true\n}\n");

  // The count of changed titles stands after the invalid links when there are any.
  dry.titlesChanged = 2;
  EXPECT_EQ(ReportText(dry, ""),
            "DRY RUN : 0 links \u2192 created 0, skipped 0 (already present), invalid 0, "
            "titles changed 2; history rows: 0 counter, 0 event\n");
  EXPECT_EQ(ReportJSON(dry),
            "{\n  \"links\": 0,\n  \"created\": 0,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"titlesChanged\": 2,\n  \"counterRows\": 0,\n  \"eventRows\": 0,\n"
            "  \"dryRun\": true\n}\n");

  // A stream that is already broken stands for an output that cannot be written. The failure has
  // to reach the caller.
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteReport(out, dry, "", true).ok());
}

// A run of blanks with a line break or tab in it becomes a single space, while a run without one
// is kept as it is. Control characters and those that switch the text direction are dropped, and
// the ends are trimmed.
TEST(FoldTitleTest, KeepsTheTextAndDropsWhatALinkTitleMayNotHold) {
  struct Case {
    std::string in, want;
  };
  // U+200F in the first case is a direction mark that may stay, unlike the embeddings, overrides
  // and isolates further down. Dropping comes before trimming: a tab between two overrides leaves
  // an empty title. The NUL is appended as a string of its own because a literal would end there.
  const Case kCases[] = {
      {"Plain \u00e9 title \u200f", "Plain \u00e9 title \u200f"},
      {"  trimmed only \t\n", "trimmed only"},
      {"Page\ttitle", "Page title"},
      {"line one\r\n\r\n\tline two", "line one line two"},
      {"a \t\r\n b", "a b"},  // the blanks beside a break go with it
      {"two  blanks\u00a0 stay  ", "two  blanks\u00a0 stay"},
      {"nbsp\u00a0\n\u3000ideographic", "nbsp ideographic"},
      {"line\u2028separator \u0085next\vtab\fform", "line separator next tab form"},
      {"bell \a kept  blanks", "bell  kept  blanks"},  // a dropped control breaks nothing
      {"bell\a esc\x1b[2J del\x7f nul" + std::string(1, '\0') + "!", "bell esc[2J del nul!"},
      {"c1 \u0085\u009b31m", "c1 31m"},
      {"RTL \u202eevil\u202c mark", "RTL evil mark"},
      {"\u202a\u202b\u202dx\u2066\u2067\u2068\u2069", "x"},
      {"\u202e\t\u202e", ""},
      {"bad \xff byte", "bad \ufffd byte"},
  };
  for (const Case& c : kCases) {
    // Quoted, because the inputs hold control characters that would garble the test's output.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(FoldTitle(c.in), c.want);
  }
}

// The limit is 2,048 bytes, counted after folding. A character that would cross it is dropped
// whole, and a blank that the cut leaves at the end goes too.
TEST(FoldTitleTest, CutsALongTitleAtACharacterBoundary) {
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\u20ac";  // 3,000 bytes
  struct Case {
    std::string in, want;
  };
  // 682 characters of 3 bytes make 2,046. In the third case 2,047 + 2 is one byte too many, so the
  // last character goes. In the fourth the cut leaves a blank as byte 2,048, which is trimmed. In
  // the last the 100 breaks shrink to one space, giving 2,002 bytes and no cut.
  const Case kCases[] = {
      {euros, euros.substr(0, 2046)},
      {std::string(2048, 'a'), std::string(2048, 'a')},
      {std::string(2047, 'a') + "\u00e9", std::string(2047, 'a')},
      {std::string(2047, 'a') + " b", std::string(2047, 'a')},  // no blank left at the end
      // Folded first: the breaks' blanks do not count against the length.
      {std::string(2000, 'a') + std::string(100, '\n') + "b", std::string(2000, 'a') + " b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.size());
    const std::string got = FoldTitle(c.in);
    // The sizes are compared first, as a wrong length is easier to read than two long strings.
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_EQ(got, c.want);
  }
}

// Empty options are filled in and given ones are left alone. The second call sets the fields by
// position, so it also relies on their order: dry run, tracking, node, actor.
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
