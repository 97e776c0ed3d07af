#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/manager/fanout/change_feed.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/store.h"

namespace zv::fanout {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::bg;
using testutil::FakeNode;
using testutil::Must;

TEST(SnapshotTest, ParsesAndTellsEndedTransactions) {
  auto s = detail::ParseSnapshot("100:105:103,101");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_THAT(s->xip, ElementsAre(101, 103));
  struct Case {
    uint64_t xid;
    bool ended;
  };
  for (const Case& c : {Case{99, true}, Case{100, true}, Case{101, false}, Case{102, true},
                        Case{103, false}, Case{104, true}, Case{105, false}, Case{200, false}}) {
    SCOPED_TRACE(c.xid);
    EXPECT_EQ(s->Ended(c.xid), c.ended);
  }
  EXPECT_THAT(detail::ParseSnapshot("7:7:")->xip, IsEmpty());
  for (const char* bad : {"", "1", "1:2", "a:2:", "1:2:x", "1:2:3,,4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::ParseSnapshot(bad).ok());
  }
}

// A real engine and node under the feed, which is read by hand here (Run reads it on its
// own).
class ChangeFeedTest : public testing::Test {
 protected:
  ChangeFeedTest() : ent_(mgr_.client()) {
    engine_ = New(ent_, nodeclient::Dial, logs_.Logger(), {});
    auto [ctx, cancel] = WithCancel(bg());
    stop_ = cancel;
    run_ = std::jthread([this, ctx = ctx] { EXPECT_TRUE(engine_->Run(ctx).ok()); });
    EXPECT_TRUE(engine_->Started().Wait(bg()).ok());
    NewFeed({});
  }
  void NewFeed(const FeedOptions& opts) {
    feed_ = std::make_unique<ChangeFeed>(mgr_.client(), *engine_, logs_.Logger(), opts);
  }
  ~ChangeFeedTest() override {
    stop_();
    run_.join();
  }

  // A link and its audit event written in a transaction left open, as a writer would.
  std::unique_ptr<pg::Tx> Write(const std::string& code) {
    auto tx = Must(mgr_.db().pool().Begin(bg()));
    for (const char* sql : {"INSERT INTO links (create_time, update_time, code, target_url) "
                            "VALUES (now(), now(), $1::text, 'https://example.com/' || $1::text)",
                            "INSERT INTO audit_events (actor, action, target, create_time) "
                            "VALUES ('t', 'link.create', $1::text, now())"}) {
      auto r = tx->Exec(bg(), sql, {code});
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    return tx;
  }
  void Poll() {
    auto r = feed_->Poll(bg());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void Settle() {
    auto [ctx, cancel] = WithTimeout(bg(), std::chrono::seconds(30));
    ASSERT_TRUE(engine_->Wait(ctx).ok());
  }

  testutil::StoreDatabase mgr_;
  EntCatalog ent_;
  testutil::LogCapture logs_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ChangeFeed> feed_;
  CancelFunc stop_;
  std::jthread run_;
};

// Ids are taken before commit, so a transaction can commit an id below one already read:
// the feed keeps looking for it until that transaction has ended, and gives up the ids of
// transactions that rolled back.
TEST_F(ChangeFeedTest, ChangesCommittedOutOfIdOrderAreAllHandedOver) {
  auto node = Must(FakeNode::New());
  mgr_.AddNode("edge", node->dsn());
  ASSERT_TRUE(feed_->Begin(bg()).ok());
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();

  auto slow = Write("slow");
  auto rolled = Write("rolled");
  ASSERT_TRUE(Write("quick")->Commit(bg()).ok());
  Poll();
  Settle();
  EXPECT_THAT(Must(node->Codes()), ElementsAre("/quick"));
  EXPECT_EQ(feed_->holes(), 2u);

  ASSERT_TRUE(slow->Commit(bg()).ok());
  ASSERT_TRUE(rolled->Rollback(bg()).ok());
  Poll();
  Settle();
  EXPECT_THAT(Must(node->Codes()), ElementsAre("/quick", "/slow"));
  // The rolled-back id goes once every transaction that ran when it was found has ended:
  // those of other databases of the server count too (the suites share one), so it may take
  // a few reads, or, beside the other suites on two processors under ThreadSanitizer, seconds.
  for (int i = 0; i < 600 && feed_->holes() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Poll();
  }
  EXPECT_EQ(feed_->holes(), 0u);
}

// Begin looks back for ids that transactions running at the start may still commit; a feed
// that could not begin does so on its first read, with a full reconcile for what came before.
TEST_F(ChangeFeedTest, BeginsBehindTransactionsStillRunning) {
  auto node = Must(FakeNode::New());
  mgr_.AddNode("edge", node->dsn());
  auto running = Write("running");
  ASSERT_TRUE(Write("before")->Commit(bg()).ok());
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Poll();  // begins here
  Settle();
  EXPECT_THAT(Must(node->Codes()), ElementsAre("/before"));
  EXPECT_EQ(feed_->holes(), 1u);
  ASSERT_TRUE(running->Commit(bg()).ok());
  Poll();
  Settle();
  EXPECT_THAT(Must(node->Codes()), ElementsAre("/before", "/running"));
}

// A catch-up read in pages hands every change over; past its budget of codes it asks for one
// full reconcile instead, which covers the pages after it too.
TEST_F(ChangeFeedTest, LongCatchUpsReadInPagesAndEndInAFullReconcile) {
  auto node = Must(FakeNode::New());
  mgr_.AddNode("edge", node->dsn());
  struct Case {
    size_t max_codes;
    int reconciles;  // after the first
  };
  for (const Case& c : {Case{100, 0}, Case{3, 1}}) {
    SCOPED_TRACE(c.max_codes);
    FeedOptions opts;
    opts.page_rows = 2;
    opts.max_codes = c.max_codes;
    NewFeed(opts);
    ASSERT_TRUE(feed_->Begin(bg()).ok());
    ASSERT_TRUE(engine_->Refresh(bg()).ok());
    Settle();
    const size_t before = logs_.With("reconciled node").size();
    std::vector<std::string> want = Must(node->Codes());
    for (int i = 0; i < 7; ++i) {
      const std::string code = fmt::format("m{}c{}", c.max_codes, i);
      ASSERT_TRUE(Write(code)->Commit(bg()).ok());
      want.push_back("/" + code);
    }
    Poll();
    Settle();
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Must(node->Codes()), want);
    EXPECT_EQ(logs_.With("reconciled node").size(), before + static_cast<size_t>(c.reconciles));
  }
}

// A node registered on another manager gets a worker here on the next read of the trail.
TEST_F(ChangeFeedTest, NodeEventsRefreshTheWorkers) {
  ASSERT_TRUE(feed_->Begin(bg()).ok());
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  auto node = Must(FakeNode::New());
  mgr_.AddNode("edge", node->dsn());
  Poll();
  EXPECT_THAT(engine_->WorkerNodes(), IsEmpty());  // no event yet
  ASSERT_TRUE(mgr_.db()
                  .pool()
                  .Exec(bg(),
                        "INSERT INTO audit_events (actor, action, target, create_time) "
                        "VALUES ('t', 'node.register', 'edge', now())")
                  .ok());
  Poll();
  ASSERT_EQ(engine_->WorkerNodes().size(), 1u);
  EXPECT_EQ(engine_->WorkerNodes()[0].name, "edge");
}

}  // namespace
}  // namespace zv::fanout
