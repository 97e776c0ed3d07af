/*
 * Checks the click aggregator end to end against a manager store and fake nodes: the rows stored,
 * the outcome returned, the health recorded and the lines logged. The fixture owns the store, a
 * catalog on it and a log capture; a test adds nodes, fills their click tables, calls Pull and
 * reads the aggregates back. One test wraps the node connection to stop a pull between its reads
 * and its write, so that the order of two pulls can be forced. The last two tests call PrepareRows
 * directly and need no database.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/manager/aggregate/aggregator.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/store.h"

namespace zv::aggregate {
namespace {

using std::chrono::days;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;
using testutil::bg;
using testutil::FakeNode;
using testutil::Must;

// A stored aggregate without its id and time, for comparing.
struct Stored {
  std::string code;
  Time day;
  std::string node;
  std::string source;
  std::string country;
  std::string referrer;
  int64_t count;
  // Compares the node and the source too, so a row filed under the wrong one of either fails a
  // match.
  bool operator==(const Stored&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Stored. Country and referrer are quoted to make an empty one visible in a failure.
void PrintTo(const Stored& s, std::ostream* os) {
  *os << "{" << s.code << " " << FormatDay(DayOf(s.day)) << " " << s.node << " " << s.source << " '"
      << s.country << "' '" << s.referrer << "' " << s.count << "}";
}

class AggregatorTest : public testing::Test {
 protected:
  AggregatorTest() : cat_(mgr_.client()) {}

  // The aggregator refers to cat_ and so must not outlive the fixture. Options left empty mean the
  // defaults: a window of three UTC days and 10 s for a node.
  std::unique_ptr<Aggregator> NewAggregator(Options opts = {},
                                            nodeclient::Dialer dial = nodeclient::Dial) {
    return New(mgr_.client(), cat_, std::move(dial), logs_.Logger(), opts);
  }
  // An empty `node` reads the rows of all nodes. The query asks for no order, so a test that
  // expects several rows has to compare them unordered.
  std::vector<Stored> StoredAggs(std::string_view node = "") {
    auto q = mgr_.client().ClickAgg.Query();
    if (!node.empty()) q.Where(store::clickagg::NodeEQ(std::string(node)));
    std::vector<Stored> out;
    for (const auto& a : Must(q.All(bg()))) {
      out.push_back(
          {a.code, a.day, a.node, std::string(a.source.String()), a.country, a.referrer, a.count});
    }
    return out;
  }
  // The caller owns the fake node, while its catalog row stays in the manager's store. Keep the
  // pointer for as long as a pull should be able to reach the node.
  std::unique_ptr<FakeNode> NewNode(std::string_view name, FakeNode::Options opts = {}) {
    auto n = Must(FakeNode::New(std::move(opts)));
    mgr_.AddNode(name, n->dsn());
    return n;
  }

  // Read once for the fixture, so that the day written to a node and the day expected back are the
  // same value.
  const Day today_ = DayOf(Now());
  const Time today_t_ = Time(today_);
  const Time yesterday_t_ = Time(today_ - days(1));
  // Has to stay above cat_: members are built in the order of declaration, and the constructor
  // makes cat_ from this database's client.
  testutil::StoreDatabase mgr_;
  fanout::EntCatalog cat_;
  testutil::LogCapture logs_;
};

// The same clicks on every node; 23:30 UTC yesterday is today in Kolkata.
void FillClicks(FakeNode& n, Day today) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Five of the six rows lie in the default window of today and the two days before: counters of
  // 7, 5 and 1 and two events. The 99 is five days old and must not show up anywhere.
  Must(n.AddCounter("/a", today, 7));
  Must(n.AddCounter("/a", today - days(1), 5));
  Must(n.AddCounter("/a", today - days(5), 99));  // outside the window
  Must(n.AddCounter("b", today, 1));              // stored without a slash, as it came
  // In Kolkata, at UTC+5:30, this moment is 05:00 of the next day, yet the row is expected under
  // yesterday's UTC day. The spaces around the country are expected to be gone in the store.
  Must(n.AddEvent("/a", Time(today - days(1)) + hours(23) + minutes(30), " SE ", "https://r", 2));
  // Absent country and referrer are expected back as empty strings, and the count left out as 1.
  Must(n.AddEvent("/a", Time(today) + minutes(1), std::nullopt, std::nullopt));
}

TEST_F(AggregatorTest, PullsEveryNodeAlikeWhateverItsSettings) {
  auto utc = NewNode("utc");
  auto kolkata = NewNode("kolkata", {"German", "Asia/Kolkata", ""});
  FillClicks(*utc, today_);
  FillClicks(*kolkata, today_);
  auto agg = NewAggregator();
  auto res = agg->Pull(bg());
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Two nodes found, none failed, and five rows from each: 10.
  EXPECT_EQ(*res, (Result{2, 0, 10}));
  const std::vector<Stored> want = {
      {"a", today_t_, "utc", "counter", "", "", 7},
      {"a", yesterday_t_, "utc", "counter", "", "", 5},
      {"b", today_t_, "utc", "counter", "", "", 1},
      {"a", yesterday_t_, "utc", "event", "SE", "https://r", 2},
      {"a", today_t_, "utc", "event", "", "", 1},
  };
  EXPECT_THAT(StoredAggs("utc"), UnorderedElementsAreArray(want));
  // The second node must give the same rows but for its name, so a day shifted by its time zone
  // would show here.
  std::vector<Stored> want_k = want;
  for (auto& s : want_k) s.node = "kolkata";
  EXPECT_THAT(StoredAggs("kolkata"), UnorderedElementsAreArray(want_k));
  EXPECT_EQ(mgr_.Health("utc"), "ok");
  EXPECT_TRUE(mgr_.Seen("kolkata"));
}

// The second pull writes the same key again: it still reports one row, and the stored count stays
// 10 where adding would make it 20.
TEST_F(AggregatorTest, CountsAreReplacedNotAdded) {
  auto n = NewNode("n");
  Must(n->AddCounter("/a", today_, 10));
  auto agg = NewAggregator();
  ASSERT_EQ(Must(agg->Pull(bg())).rows, 1);
  ASSERT_EQ(Must(agg->Pull(bg())).rows, 1);
  EXPECT_THAT(StoredAggs(), ElementsAre(Stored{"a", today_t_, "n", "counter", "", "", 10}));
  // The node lost data: the lower count wins.
  Must(n->Exec("UPDATE click_counters SET count = 4"));
  Must(agg->Pull(bg()));
  EXPECT_THAT(StoredAggs(), ElementsAre(Stored{"a", today_t_, "n", "counter", "", "", 4}));
}

// The statistics' running totals follow every pull, of two managers' aggregators at once
// too, and a node whose counts fell; the rows of a node since disabled keep counting.
TEST_F(AggregatorTest, PullsKeepTheClickTotalsExact) {
  auto a = NewNode("a");
  auto b = NewNode("b");
  // Node a gets 40 codes spread over the three days of the window, node b the 8 codes whose number
  // divides by 5, all today. The shared codes make the totals add up over nodes.
  for (int i = 0; i < 40; ++i) {
    Must(a->AddCounter(fmt::format("/c{}", i), today_ - days(i % 3), i));
    if (i % 5 == 0) Must(b->AddCounter(fmt::format("/c{}", i), today_, 3));
  }
  testutil::ExpectClickTotalsExact(mgr_.client());  // the windows are asked for before a pull
  auto one = NewAggregator();
  auto two = NewAggregator();
  {
    // Each aggregator has its own per-node locks, so nothing in the process orders these two pulls
    // of one node. The totals have to come out right in the store. Both threads are joined at the
    // end of the block, before the check.
    std::jthread first([&] { EXPECT_TRUE(one->Pull(bg()).ok()); });
    std::jthread second([&] { EXPECT_TRUE(two->Pull(bg()).ok()); });
  }
  testutil::ExpectClickTotalsExact(mgr_.client());
  // Integer division: 39 becomes 19 and 1 becomes 0, so the next pull has to lower the totals.
  Must(a->Exec("UPDATE click_counters SET count = count / 2"));
  mgr_.SetNode("b", b->dsn(), false);
  Must(one->Pull(bg()));
  testutil::ExpectClickTotalsExact(mgr_.client());
}

TEST_F(AggregatorTest, FailingNodesAreCountedAndTheOthersPulled) {
  // With no node enabled a pull succeeds and reports zeros.
  EXPECT_EQ(Must(NewAggregator()->Pull(bg())), (Result{0, 0, 0}));
  // The password is there to be looked for in the recorded health below.
  mgr_.AddNode("a-down", "host=127.0.0.1 port=1 password=Sup3rS3cret");
  auto hung = NewNode("b-hung");
  auto broken = NewNode("c-broken");
  auto quiet = NewNode("d-quiet");  // nothing in the window: no write, still ok
  auto good = NewNode("e-good");
  Must(hung->Hang());
  // With one of the two click tables gone the dial works and a read fails, a different failure
  // from the two nodes above.
  Must(broken->Exec("DROP TABLE click_events"));
  Must(good->AddCounter("/g", today_, 3));
  // Every node's pull has the same deadline: the hung one waits all of it, and the others
  // must end well within it also on a loaded machine, where a dial alone can take a second.
  auto res = NewAggregator({3, std::chrono::seconds(10)})->Pull(bg());
  hung->Release();
  ASSERT_TRUE(res.ok());
  // Five nodes, of which a-down, b-hung and c-broken failed. The one row is from e-good; d-quiet
  // had nothing to write and does not count as failed.
  EXPECT_EQ(*res, (Result{5, 3, 1}));
  EXPECT_THAT(mgr_.Health("a-down"), HasSubstr("error: "));
  // The health text is kept in the manager's store, so a dial error must not carry the node's
  // password into it.
  EXPECT_EQ(mgr_.Health("a-down").find("Sup3rS3cret"), std::string::npos);
  EXPECT_THAT(mgr_.Health("b-hung"), HasSubstr("deadline"));
  EXPECT_THAT(mgr_.Health("c-broken"), HasSubstr("click_events"));
  EXPECT_EQ(mgr_.Health("d-quiet"), "ok");
  EXPECT_FALSE(mgr_.Seen("a-down"));
  EXPECT_THAT(StoredAggs(), ElementsAre(Stored{"g", today_t_, "e-good", "counter", "", "", 3}));
  EXPECT_EQ(logs_.With("aggregate node failed").size(), 3u);
}

TEST_F(AggregatorTest, BadRowsAreMendedNotFatal) {
  auto n = NewNode("n");
  Must(n->AddCounter("/", today_, 9));   // empty once bare: skipped
  Must(n->AddCounter("/a", today_, 2));  // "/a" and "a" are one key: summed
  Must(n->AddCounter("a", today_, 3));
  Must(n->AddEvent("/a", Time(today_), "DEU", "", 4));  // too long a country: stored as ""
  Must(n->AddEvent("/a", Time(today_), "", "", 1));
  // 301 characters apart on the node, the same once cut to 512 bytes: counted together.
  std::string ref;
  while (ref.size() < 600) ref += "é";
  // Each é takes 2 bytes, so ref is 600 bytes long and byte 512 ends a character. The cut keeps
  // 256 whole characters and drops the x or y that told the two rows apart.
  Must(n->AddEvent("/a", Time(today_), "SE", ref + "x", 1));
  Must(n->AddEvent("/a", Time(today_), "SE", ref + "y", 1));
  auto res = NewAggregator()->Pull(bg());
  ASSERT_TRUE(res.ok());
  // Three rows are left: the counter 2 + 3 = 5, the event without a country 4 + 1 = 5, and the SE
  // event 1 + 1 = 2.
  EXPECT_EQ(*res, (Result{1, 0, 3}));
  EXPECT_THAT(StoredAggs(), UnorderedElementsAreArray(std::vector<Stored>{
                                {"a", today_t_, "n", "counter", "", "", 5},
                                {"a", today_t_, "n", "event", "", "", 5},
                                {"a", today_t_, "n", "event", "SE", ref.substr(0, 512), 2},
                            }));
  EXPECT_THAT(logs_.With("country longer than 2 bytes"), ElementsAre(HasSubstr("\"node\":\"n\"")));
  EXPECT_THAT(logs_.With("empty code skipped"), ElementsAre(HasSubstr("\"node\":\"n\"")));
  // Three keys had rows summed into them, yet there is one line: each kind of mend is logged once
  // for a node, not once for a row.
  EXPECT_THAT(logs_.With("duplicate keys summed"), ElementsAre(HasSubstr("\"node\":\"n\"")));
}

TEST_F(AggregatorTest, LargePullsAndTheWindow) {
  auto n = NewNode("n");
  // Joins 3000 codes with four days, which makes 12,000 rows on the node. The fourth day lies just
  // outside the default window.
  Must(
      n->Exec("INSERT INTO click_counters (code, day, count) "
              "SELECT '/c' || i, d, i FROM generate_series(1, 3000) i, "
              "(VALUES ($1::date), ($2::date), ($3::date), ($4::date)) AS days(d)",
              {today_, today_ - days(1), today_ - days(2), today_ - days(3)}));
  auto res = NewAggregator()->Pull(bg());
  ASSERT_TRUE(res.ok());
  // PostgreSQL takes at most 65,535 parameters in one statement, so a write that sends each value
  // as a parameter has to be split for this many rows.
  EXPECT_EQ(res->rows, 9000);  // three days of the four, more than 65,535 values in all
  EXPECT_EQ(StoredAggs().size(), 9000u);
  EXPECT_EQ(Must(NewAggregator({1, {}})->Pull(bg())).rows, 3000);  // today only
}

// A node client that holds its caller after the reads, before anything is written.
class HeldConn final : public nodeclient::Conn {
 public:
  HeldConn(std::unique_ptr<nodeclient::Conn> inner, std::function<void()> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  void Close() override { inner_->Close(); }
  zv::Result<std::vector<nodeclient::Counter>> Counters(const Context& ctx, Time since) override {
    return inner_->Counters(ctx, since);
  }
  zv::Result<void> Delete(const Context& ctx, const std::vector<std::string>& codes) override {
    return inner_->Delete(ctx, codes);
  }
  zv::Result<std::vector<nodeclient::EventAgg>> EventAggregates(const Context& ctx,
                                                                Time since) override {
    // The read is finished before the hold, so the caller goes on with the snapshot from before
    // whatever the test changes meanwhile. An empty hold_ passes straight through.
    auto r = inner_->EventAggregates(ctx, since);
    if (hold_) hold_();
    return r;
  }
  zv::Result<std::vector<std::string>> ListCodes(const Context& ctx) override {
    return inner_->ListCodes(ctx);
  }
  zv::Result<void> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  zv::Result<nodeclient::SyncResult> Sync(const Context& ctx,
                                          const std::vector<nodeclient::Row>& rows, bool prune,
                                          const nodeclient::SyncOptions& opts) override {
    return inner_->Sync(ctx, rows, prune, opts);
  }
  zv::Result<std::unique_ptr<nodeclient::SyncTx>> BeginSync(const Context& ctx,
                                                            const Context& connect_ctx) override {
    return inner_->BeginSync(ctx, connect_ctx);
  }
  zv::Result<void> Upsert(const Context& ctx, const std::vector<nodeclient::Row>& rows) override {
    return inner_->Upsert(ctx, rows);
  }
  zv::Result<int64_t> Version(const Context& ctx) override { return inner_->Version(ctx); }

 private:
  std::unique_ptr<nodeclient::Conn> inner_;
  std::function<void()> hold_;
};

TEST_F(AggregatorTest, ConcurrentPullsNeverWriteAnOlderSnapshotLast) {
  auto n = NewNode("n");
  Must(n->AddCounter("/a", today_, 1));
  // read_old tells the test that the first pull has its snapshot; release_old lets that pull go on
  // to write it.
  Notification read_old, release_old;
  std::atomic<int> dials{0};
  nodeclient::Dialer dial =
      [&](const Context& ctx,
          std::string_view dsn) -> zv::Result<std::unique_ptr<nodeclient::Conn>> {
    ZV_ASSIGN_OR_RETURN(auto conn, nodeclient::Dial(ctx, dsn));
    std::function<void()> hold;
    // fetch_add returns the value before the addition, so the first dial alone sees 0 and gets the
    // hold.
    if (dials.fetch_add(1) == 0) {
      hold = [&] {
        read_old.Notify();
        (void)release_old.Wait(bg());
      };
    }
    return std::unique_ptr<nodeclient::Conn>(std::make_unique<HeldConn>(std::move(conn), hold));
  };
  auto agg = NewAggregator({}, dial);
  std::jthread older([&] { EXPECT_TRUE(agg->Pull(bg()).ok()); });
  // Without this wait the update below could come before the first pull's read, and there would be
  // no old snapshot to test with.
  ASSERT_TRUE(read_old.Wait(bg()).ok());
  Must(n->Exec("UPDATE click_counters SET count = 2"));
  // It uses the same aggregator, so it has to wait for the node's lock, which the held pull still
  // has.
  std::jthread newer([&] { EXPECT_TRUE(agg->Pull(bg()).ok()); });
  // Gives the newer pull time to overtake if the lock did not stop it. Released at once, the older
  // one might write first by luck and the test would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release_old.Notify();
  older.join();
  newer.join();
  EXPECT_THAT(StoredAggs(), ElementsAre(Stored{"a", today_t_, "n", "counter", "", "", 2}));
}

TEST(PrepareRows, KeysAndMends) {
  const Time d = ParseRFC3339("2026-12-15T00:00:00Z").value();
  // "/a" and "a" share a key, 1 + 2 = 3; "/" is empty once bare; "//x" loses one slash and becomes
  // "/x". The country XYZ is emptied first and then meets the row that had none, 1 + 1 = 2. That
  // makes two duplicates, one of them arising from a mend. The result keeps counters before
  // events, each in order of first appearance.
  auto p = PrepareRows({{"/a", d, 1}, {"a", d, 2}, {"/", d, 5}, {"//x", d, 1}},
                       {{"/a", d, "SE", "r", 3}, {"/a", d, "XYZ", "", 1}, {"/a", d, "", "", 1}});
  EXPECT_THAT(
      p.rows,
      ElementsAre(AggRow{"a", d, "counter", "", "", 3}, AggRow{"/x", d, "counter", "", "", 1},
                  AggRow{"a", d, "event", "SE", "r", 3}, AggRow{"a", d, "event", "", "", 2}));
  EXPECT_EQ(p.duplicates, 2);
  EXPECT_EQ(p.empty_codes, 1);
  EXPECT_EQ(p.long_countries, 1);
}

TEST(PrepareRows, SkipsNegativeCountsAndHoldsSumsAtTheLimit) {
  const Time d = ParseRFC3339("2026-12-15T00:00:00Z").value();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The two kMax counts of "b" would overflow when added, so their sum stays at kMax. The counts
  // -4 and -1 are dropped before summing, which leaves the SE event at 2 and not at 1.
  auto p = PrepareRows({{"/a", d, -4}, {"/b", d, kMax}, {"b", d, kMax}},
                       {{"/a", d, "SE", "r", -1}, {"/a", d, "SE", "r", 2}});
  EXPECT_THAT(p.rows, ElementsAre(AggRow{"b", d, "counter", "", "", kMax},
                                  AggRow{"a", d, "event", "SE", "r", 2}));
  EXPECT_EQ(p.negative_counts, 2);
}

}  // namespace
}  // namespace zv::aggregate
