#include <limits>
#include <string>
#include <vector>

#include "internal/manager/service/errors.h"
#include "internal/manager/service/service_fixture_test.h"
#include "internal/manager/service/stats.h"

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
  static void Insert(const std::vector<Row>& rows) {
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
    ASSERT_THAT(client().ClickAgg.CreateBulk(std::move(builders)).Save(ctx()), IsOk());
  }
  // Midnight UTC `n` days before today.
  static Time Day(int n) { return Time(DayOf(Now())) - std::chrono::days(n); }
  static void AddLink(std::string code) {
    ASSERT_THAT(client().Link.Create().SetCode(std::move(code)).SetTargetURL("u").Save(ctx()),
                IsOk());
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
