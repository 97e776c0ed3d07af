#include <limits>
#include <string>
#include <vector>

#include "internal/manager/service/errors.h"
#include "internal/manager/service/service_fixture_test.h"
#include "internal/manager/service/stats.h"
#include "store/click_totals.h"
#include "store/link/link.h"

namespace zv::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(WindowStartTest, CountsBackFromTodaysMidnight) {
  const Time now = At("2026-12-15T20:06:17.5Z");
  struct Case {
    int days;
    std::string want;
  };
  const Case kCases[] = {
      {1, "2026-12-15T00:00:00Z"},    {2, "2026-12-14T00:00:00Z"},
      {30, "2026-11-16T00:00:00Z"},   {0, "2026-11-16T00:00:00Z"},
      {-7, "2026-11-16T00:00:00Z"},   {3650, "2016-12-18T00:00:00Z"},
      {5000, "2016-12-18T00:00:00Z"}, {3651, "2016-12-18T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(FormatRFC3339(detail::WindowStartAt(c.days, now)), c.want);
  }
  // Midnight itself is the first instant of its day.
  EXPECT_EQ(detail::WindowStartAt(1, At("2026-12-15T00:00:00Z")), At("2026-12-15T00:00:00Z"));
  const Time today = WindowStart(1);
  EXPECT_EQ(today, Time(DayOf(Now())));
  EXPECT_EQ(WindowStart(30), today - std::chrono::days(29));
}

TEST(TopKeysTest, DropsEmptyKeysAndKeepsTheTenLargest) {
  std::vector<KeyCount> in = {{"", 100}, {"SE", 5}, {"DE", 5}, {"NO", 4}};
  for (char c = 'A'; c < 'A' + 8; ++c) in.push_back({std::string("X") + c, 1});
  std::vector<KeyCount> top = detail::TopKeys(in);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0], (KeyCount{"DE", 5}));
  EXPECT_EQ(top[1], (KeyCount{"SE", 5}));
  EXPECT_EQ(top[2], (KeyCount{"NO", 4}));
  EXPECT_EQ(top[3], (KeyCount{"XA", 1}));
  EXPECT_EQ(top[9], (KeyCount{"XG", 1}));
}

class StatsTest : public ServiceTest {
 protected:
  struct Row {
    std::string code = "abc";
    int days_ago = 0;
    std::string node = "edge-1";
    store::clickagg::Source source = store::clickagg::SourceCounter;
    std::string country{};
    std::string referrer{};
    int64_t count = 1;
    std::optional<Time> updated_at{};  // an hour ago when absent
  };
  static std::vector<store::ClickAggCreate> Builders(const std::vector<Row>& rows) {
    std::vector<store::ClickAggCreate> builders;
    for (const Row& r : rows) {
      auto b = client().ClickAgg.Create();
      b.SetCode(r.code)
          .SetDay(Day(r.days_ago))
          .SetNode(r.node)
          .SetSource(r.source)
          .SetCountry(r.country)
          .SetReferrer(r.referrer)
          .SetCount(r.count);
      b.SetUpdatedAt(r.updated_at.value_or(Now() - std::chrono::hours(1)));
      builders.push_back(std::move(b));
    }
    return builders;
  }
  static void Insert(const std::vector<Row>& rows) {
    ASSERT_THAT(client().ClickAgg.CreateBulk(Builders(rows)).Save(ctx()), IsOk());
  }
  // Midnight UTC `n` days before today.
  static Time Day(int n) { return Time(DayOf(Now())) - std::chrono::days(n); }
  static void AddLink(std::string code) {
    ASSERT_THAT(client().Link.Create().SetCode(std::move(code)).SetTargetURL("u").Save(ctx()),
                IsOk());
  }

  // Writes the rows as the aggregator and the import do: an upsert that replaces the count
  // of a row already stored.
  static void Upsert(const std::vector<Row>& rows) {
    namespace ca = store::clickagg;
    ASSERT_THAT(
        client()
            .ClickAgg.CreateBulk(Builders(rows))
            .OnConflictColumns({std::string(ca::FieldCode), std::string(ca::FieldDay),
                                std::string(ca::FieldNode), std::string(ca::FieldSource),
                                std::string(ca::FieldCountry), std::string(ca::FieldReferrer)})
            .UpdateCount()
            .UpdateUpdatedAt()
            .Exec(ctx()),
        IsOk());
  }

  // Expects Global to answer, for each window of the table, what a full read of the rows gives.
  void ExpectGlobalAsFullRead() {
    for (int days : {1, 2, 30, 365, 3650}) {
      SCOPED_TRACE(fmt::format("days={}", days));
      ZV_ASSERT_OK_AND_ASSIGN(GlobalStats g, stats_.Global(ctx(), days));
      const testutil::FullClickTotals want =
          testutil::ReadFullClickTotals(client(), WindowStart(days));
      testutil::FullClickTotals got;
      int64_t clicks = 0;
      for (const DayCount& d : g.ByDay) {
        got.days.push_back(fmt::format("{}={}", FormatRFC3339(d.Day), d.Count));
        clicks += d.Count;
      }
      for (const KeyCount& k : g.TopLinks) got.top.push_back(fmt::format("{}={}", k.Key, k.Count));
      EXPECT_EQ(got.days, want.days);
      EXPECT_EQ(got.top, want.top);
      EXPECT_EQ(g.Clicks, clicks);
      ZV_ASSERT_OK_AND_ASSIGN(int links, client().Link.Query().Count(ctx()));
      EXPECT_EQ(g.Links, links);
    }
  }

  Stats stats_ = NewStats(client());
};

TEST_F(StatsTest, AnUnknownCodeIsTheBareNotFoundError) {
  auto r = stats_.Link(ctx(), "nope", 30);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrNotFound()));
}

TEST_F(StatsTest, ALinkWithoutClicks) {
  AddLink("abc");
  Insert({{.code = "other", .count = 9}});
  ZV_ASSERT_OK_AND_ASSIGN(LinkStats s, stats_.Link(ctx(), "abc", 30));
  EXPECT_EQ(s.Code, "abc");
  EXPECT_EQ(s.Clicks, 0);
  EXPECT_THAT(s.ByDay, IsEmpty());
  EXPECT_THAT(s.ByCountry, IsEmpty());
  EXPECT_THAT(s.ByReferrer, IsEmpty());
  EXPECT_FALSE(s.UpdatedAt.has_value());
}

TEST_F(StatsTest, ALinksWindowSplitsCountersAndEvents) {
  using store::clickagg::SourceEvent;
  AddLink("abc");
  const Time newest = Now() - 1min;
  Insert({
      {.days_ago = 0, .count = 3},
      {.days_ago = 0, .node = "edge-2", .count = 4},
      {.days_ago = 6, .count = 10},                        // the window's first day
      {.days_ago = 7, .count = 100, .updated_at = Now()},  // the day before it
      {.days_ago = 2, .count = 5, .updated_at = newest},
      {.days_ago = 1, .source = SourceEvent, .country = "SE", .referrer = "r.example", .count = 2},
      {.days_ago = 1, .source = SourceEvent, .country = "NO", .referrer = "r.example", .count = 3},
      {.days_ago = 2, .source = SourceEvent, .country = "SE", .count = 4},
      {.days_ago = 9, .source = SourceEvent, .country = "DK", .referrer = "old", .count = 50},
      {.code = "other", .days_ago = 0, .count = 1000},
  });
  ZV_ASSERT_OK_AND_ASSIGN(LinkStats s, stats_.Link(ctx(), "abc", 7));
  EXPECT_EQ(s.Clicks, 22);
  EXPECT_THAT(s.ByDay, ElementsAre(DayCount{Day(6), 10}, DayCount{Day(2), 5}, DayCount{Day(0), 7}));
  EXPECT_THAT(s.ByCountry, ElementsAre(KeyCount{"SE", 6}, KeyCount{"NO", 3}));
  EXPECT_THAT(s.ByReferrer, ElementsAre(KeyCount{"r.example", 5}));
  EXPECT_EQ(s.UpdatedAt, newest);

  ZV_ASSERT_OK_AND_ASSIGN(LinkStats today, stats_.Link(ctx(), "abc", 1));
  EXPECT_EQ(today.Clicks, 7);
  EXPECT_THAT(today.ByCountry, IsEmpty());
}

TEST_F(StatsTest, GlobalCountsEveryCodeAndDeletedLinks) {
  AddLink("a");
  AddLink("b");
  AddLink("old");
  std::vector<Row> rows = {
      {.code = "a", .days_ago = 1, .count = 5},
      {.code = "b", .days_ago = 1, .count = 5},
      {.code = "gone", .days_ago = 0, .count = 8},  // a link deleted since
      {.code = "a", .days_ago = 0, .source = store::clickagg::SourceEvent, .count = 99},
      {.code = "old", .days_ago = 40, .count = 1000},
  };
  for (int i = 0; i < 11; ++i) rows.push_back({.code = fmt::format("m{:02}", i), .count = 1});
  Insert(rows);
  ZV_ASSERT_OK_AND_ASSIGN(GlobalStats g, stats_.Global(ctx(), 0));
  EXPECT_EQ(g.Links, 3);
  EXPECT_EQ(g.Clicks, 29);
  EXPECT_THAT(g.ByDay, ElementsAre(DayCount{Day(1), 10}, DayCount{Day(0), 19}));
  ASSERT_EQ(g.TopLinks.size(), 10u);
  EXPECT_EQ(g.TopLinks[0], (KeyCount{"gone", 8}));
  EXPECT_EQ(g.TopLinks[1], (KeyCount{"a", 5}));
  EXPECT_EQ(g.TopLinks[2], (KeyCount{"b", 5}));
  EXPECT_EQ(g.TopLinks[3], (KeyCount{"m00", 1}));
  EXPECT_EQ(g.TopLinks[9], (KeyCount{"m06", 1}));

  ZV_ASSERT_OK_AND_ASSIGN(GlobalStats all, stats_.Global(ctx(), 5000));
  EXPECT_EQ(all.Clicks, 1029);
}

// More codes than the kept rankings hold, with ties, rows on either side of every window's
// first day and in the future, rows of a disabled node and of deleted links; then writes that
// raise, lower, add and remove rows, each followed by the same comparison.
TEST_F(StatsTest, GlobalEqualsAFullReadAcrossWindowsAndWrites) {
  using store::clickagg::SourceEvent;
  ASSERT_THAT(client()
                  .Node.Create()
                  .SetName("edge-off")
                  .SetDsn("postgres://x")
                  .SetEnabled(false)
                  .Save(ctx()),
              IsOk());
  const int kDaysAgo[] = {-1, 0, 1, 29, 30, 364, 365, 3649, 3650, 4000};
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) {
    const std::string code = fmt::format("c{:03}", i);
    if (i % 3 == 0) AddLink(code);
    rows.push_back({.code = code, .days_ago = kDaysAgo[i % 10], .count = (i * 7) % 40});
    rows.push_back(
        {.code = code, .days_ago = kDaysAgo[(i + 3) % 10], .node = "edge-off", .count = i % 5});
    rows.push_back(
        {.code = code, .days_ago = 0, .source = SourceEvent, .country = "SE", .count = 1000});
  }
  Insert(rows);
  ExpectGlobalAsFullRead();

  // A pull: some counts rise, the ten largest fall to nothing (the kept lists must be made
  // again), some rows are new, most come again unchanged.
  std::vector<Row> pull;
  for (int i = 0; i < 150; ++i) {
    const std::string code = fmt::format("c{:03}", i);
    int64_t count = (i * 7) % 40;
    if (i % 11 == 0) count += 25;
    if (count >= 36) count = 0;
    pull.push_back({.code = code, .days_ago = kDaysAgo[i % 10], .count = count});
  }
  pull.push_back({.code = "fresh", .days_ago = 0, .count = 39});
  Upsert(pull);
  ExpectGlobalAsFullRead();

  // A small pull after it: the kept lists are brought up to date from its changes alone.
  Upsert(
      {{.code = "c001", .days_ago = 0, .count = 70}, {.code = "c002", .days_ago = 1, .count = 3}});
  ExpectGlobalAsFullRead();

  // Nearly all of the codes the longest window's ranking keeps lose their clicks: codes
  // beyond what it kept, which no write touched, now lead.
  {
    ZV_ASSERT_OK_AND_ASSIGN(
        pg::Rows leading,
        client().config.driver->Query(
            ctx(), {"SELECT code FROM click_aggs WHERE source = 'counter' GROUP BY code "
                    "ORDER BY sum(count) DESC, code COLLATE \"C\" LIMIT 95",
                    {}}));
    std::vector<std::string> codes;
    for (pg::Row r : leading) codes.emplace_back(r.Text(0));
    ASSERT_THAT(client()
                    .ClickAgg.Delete()
                    .Where(store::clickagg::CodeIn(codes),
                           store::clickagg::SourceEQ(store::clickagg::SourceCounter))
                    .Exec(ctx()),
                IsOk());
  }
  ExpectGlobalAsFullRead();

  // A deleted link keeps its clicks; deleted rows take theirs away.
  ASSERT_THAT(client().Link.Delete().Where(store::link::Code("c000")).Exec(ctx()), IsOk());
  ASSERT_THAT(client().ClickAgg.Delete().Where(store::clickagg::Code("c001")).Exec(ctx()), IsOk());
  ExpectGlobalAsFullRead();
  testutil::ExpectClickTotalsExact(client());

  // The same window size a day, and a year, later: the days it leaves behind are taken away.
  for (int later : {1, 365}) {
    SCOPED_TRACE(later);
    const Time start = WindowStart(30) + std::chrono::days(later);
    ZV_ASSERT_OK_AND_ASSIGN(std::vector<store::clicktotals::CodeTotal> top,
                            store::clicktotals::Top(ctx(), *client().config.driver, 30, start));
    std::vector<std::string> got;
    got.reserve(top.size());
    for (const auto& t : top) got.push_back(fmt::format("{}={}", t.code, t.clicks));
    EXPECT_EQ(got, testutil::ReadFullClickTotals(client(), start).top);
  }
}

// An upgraded database: rows stored before the totals existed. Its migration builds them
// from the rows; while a large one waits for its build, Global reads the rows as before.
TEST_F(StatsTest, TotalsAreBuiltFromTheRowsAnUpgradeFinds) {
  auto exec = [](const std::string& sql) { ASSERT_THAT(store_pool().Exec(ctx(), sql), IsOk()); };
  Insert({{.code = "a", .days_ago = 0, .count = 4}, {.code = "b", .days_ago = 40, .count = 9}});
  for (const char* t : {"insert", "update", "delete", "truncate"}) {
    exec(fmt::format("DROP TRIGGER click_totals_{} ON click_aggs", t));
  }
  exec(
      "DROP TABLE click_totals_state, click_day_totals, click_code_changes, click_top_windows "
      "CASCADE");
  Insert({{.code = "c", .days_ago = 1, .count = 2}, {.code = "a", .days_ago = 1, .count = 1}});
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  ExpectGlobalAsFullRead();

  // Not built yet: the triggers are not there and the totals are behind.
  exec("UPDATE click_totals_state SET ready = false");
  for (const char* t : {"insert", "update", "delete", "truncate"}) {
    exec(fmt::format("DROP TRIGGER click_totals_{} ON click_aggs", t));
  }
  Insert({{.code = "d", .days_ago = 0, .count = 30}});
  ExpectGlobalAsFullRead();
  ASSERT_THAT(store::clicktotals::Refresh(ctx(), client(), Time(DayOf(Now()))), IsOk());
  ExpectGlobalAsFullRead();
  Insert({{.code = "e", .days_ago = 0, .count = 50}});
  testutil::ExpectClickTotalsExact(client());
}

TEST_F(StatsTest, GlobalCutsTiesInByteOrderWhateverTheDatabaseCollation) {
  // A database made with a language's collation sorts "a" before "B"; byte order puts "B"
  // (0x42) first, and so must the tenth place of the ranking.
  ASSERT_THAT(store_pool().Exec(ctx(),
                                "ALTER TABLE click_aggs ALTER COLUMN code TYPE varchar "
                                "COLLATE \"en-US-x-icu\""),
              IsOk());
  std::vector<Row> rows = {{.code = "a", .count = 1}, {.code = "B", .count = 1}};
  for (int i = 0; i < 9; ++i) rows.push_back({.code = fmt::format("c{}", i), .count = 9});
  Insert(rows);
  Result<GlobalStats> g = stats_.Global(ctx(), 30);
  ASSERT_THAT(store_pool().Exec(ctx(),
                                "ALTER TABLE click_aggs ALTER COLUMN code TYPE varchar "
                                "COLLATE \"default\""),
              IsOk());
  ASSERT_THAT(g, IsOk());
  ASSERT_EQ(g->TopLinks.size(), 10u);
  EXPECT_EQ(g->TopLinks[9], (KeyCount{"B", 1}));
}

TEST_F(StatsTest, SumsNearTheInt64LimitSaturate) {
  AddLink("big");
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each row is valid; their sums (per day, per window, per code) are not int64s.
  Insert({{.code = "big", .days_ago = 0, .node = "edge-1", .count = kMax - 1},
          {.code = "big", .days_ago = 0, .node = "edge-2", .count = kMax - 1},
          {.code = "big", .days_ago = 1, .count = 5},
          {.code = "small", .days_ago = 1, .count = 3},
          {.code = "big",
           .days_ago = 1,
           .source = store::clickagg::SourceEvent,
           .country = "SE",
           .count = kMax},
          {.code = "big",
           .days_ago = 2,
           .source = store::clickagg::SourceEvent,
           .country = "SE",
           .count = kMax}});
  ZV_ASSERT_OK_AND_ASSIGN(LinkStats s, stats_.Link(ctx(), "big", 30));
  EXPECT_EQ(s.Clicks, kMax);
  EXPECT_THAT(s.ByDay, ElementsAre(DayCount{Day(1), 5}, DayCount{Day(0), kMax}));
  EXPECT_THAT(s.ByCountry, ElementsAre(KeyCount{"SE", kMax}));
  ZV_ASSERT_OK_AND_ASSIGN(GlobalStats g, stats_.Global(ctx(), 30));
  EXPECT_EQ(g.Clicks, kMax);
  EXPECT_THAT(g.TopLinks, ElementsAre(KeyCount{"big", kMax}, KeyCount{"small", 3}));
}

}  // namespace
}  // namespace zv::service
