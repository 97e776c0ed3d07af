#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/pg/conninfo.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/proxy.h"
#include "internal/testutil/store.h"

namespace zv::fanout {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testutil::bg;
using testutil::FakeNode;
using testutil::Must;

// The store's catalog, with a hook after each read of the nodes (tests hold refreshes back
// with it).
class HookedCatalog final : public Catalog {
 public:
  explicit HookedCatalog(Catalog& inner) : inner_(inner) {}
  zv::Result<std::vector<nodeclient::Row>> AllRows(const Context& ctx) override {
    return inner_.AllRows(ctx);
  }
  zv::Result<std::vector<NodeInfo>> EnabledNodes(const Context& ctx) override {
    auto nodes = inner_.EnabledNodes(ctx);
    if (after_nodes) after_nodes();
    return nodes;
  }
  zv::Result<std::vector<nodeclient::Row>> Rows(const Context& ctx,
                                                const std::vector<std::string>& codes) override {
    return inner_.Rows(ctx, codes);
  }
  zv::Result<RowPage> RowsAfter(const Context& ctx, int64_t after_id, size_t limit) override {
    if (fail_pages > 0 && after_id > 0) {
      --fail_pages;
      return Error("catalog page refused");
    }
    return inner_.RowsAfter(ctx, after_id, limit);
  }
  zv::Result<void> SetNodeHealth(const Context& ctx, std::string_view name, bool ok,
                                 std::string_view health) override {
    return inner_.SetNodeHealth(ctx, name, ok, health);
  }

  std::function<void()> after_nodes;
  // How many reads of a page after the first still fail (set before the engine runs).
  std::atomic<int> fail_pages{0};

 private:
  Catalog& inner_;
};

// Polls `pred` until it holds; fails the test after 30 s.
void Eventually(const std::function<bool()>& pred, std::string_view what) {
  auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "never happened: " << what;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

class EngineTest : public testing::Test {
 protected:
  EngineTest() : ent_(mgr_.client()), cat_(ent_) {}
  ~EngineTest() override { StopEngine(); }

  void StartEngine(Options opts = {}) {
    engine_ = New(cat_, nodeclient::Dial, logs_.Logger(), opts);
    auto [ctx, cancel] = WithCancel(bg());
    stop_ = cancel;
    run_ = std::jthread([this, ctx = ctx] { EXPECT_TRUE(engine_->Run(ctx).ok()); });
    ASSERT_TRUE(engine_->Started().Wait(bg()).ok());
  }
  void StopEngine() {
    stop_();
    if (run_.joinable()) run_.join();
  }
  // Waits for every worker to be idle (30 s at most).
  void Settle() {
    auto [ctx, cancel] = WithTimeout(bg(), seconds(30));
    auto r = engine_->Wait(ctx);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::unique_ptr<FakeNode> NewNode() { return Must(FakeNode::New()); }

  // The first read of the nodes is held after it has read until `release` is notified;
  // `reading` is notified once it is held. Later reads pass.
  struct HeldRead {
    Notification reading, release;
    std::atomic<int> calls{0};
  };
  void HoldFirstRead(HeldRead& held) {
    cat_.after_nodes = [&held] {
      if (held.calls.fetch_add(1) == 0) {
        held.reading.Notify();
        (void)held.release.Wait(bg());
      }
    };
  }

  testutil::StoreDatabase mgr_;
  EntCatalog ent_;
  HookedCatalog cat_;
  testutil::LogCapture logs_;
  std::unique_ptr<Engine> engine_;
  CancelFunc stop_;
  std::jthread run_;
};

std::vector<std::string> Codes(FakeNode& n) { return Must(n.Codes()); }

TEST_F(EngineTest, RefreshNeedsRun) {
  engine_ = New(cat_, nodeclient::Dial, logs_.Logger(), {});
  auto r = engine_->Refresh(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fanout: Run not started");
  engine_->LinkChanged("a");  // allowed, changes nothing
  engine_->Reconcile();
  StartEngine();
  EXPECT_TRUE(engine_->Refresh(bg()).ok());
  StopEngine();
  r = engine_->Refresh(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fanout: Run not started");
}

TEST_F(EngineTest, ChangesReachEveryEnabledNode) {
  auto a = NewNode(), b = NewNode(), off = NewNode();
  mgr_.AddNode("a", a->dsn());
  mgr_.AddNode("b", b->dsn());
  mgr_.AddNode("off", off->dsn());
  mgr_.SetNode("off", off->dsn(), false);
  mgr_.AddLink("x", "https://x");
  // Before any worker exists a change goes nowhere; the first full reconcile brings it.
  ASSERT_TRUE(Must(a->Exec("INSERT INTO redirections (code, target_url, tracking) "
                           "VALUES ('/stale', 'https://s', 'full')")) == 1);
  StartEngine();
  engine_->LinkChanged("x");
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  EXPECT_THAT(Codes(*a), ElementsAre("/x"));  // the full reconcile pruned "/stale"
  EXPECT_THAT(Codes(*b), ElementsAre("/x"));
  EXPECT_THAT(Codes(*off), IsEmpty());
  EXPECT_EQ(mgr_.Health("a"), "ok");
  EXPECT_TRUE(mgr_.Seen("a"));
  EXPECT_EQ(logs_.With("\"msg\":\"reconciled node\"").size(), 2u);

  mgr_.AddLink("y", "https://y");
  mgr_.AddLink("x", "https://x2");
  engine_->LinkChanged("y");
  engine_->LinkChanged("x");
  Settle();
  for (FakeNode* n : {a.get(), b.get()}) {
    auto rows = Must(n->Redirections());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].target_url, "https://x2");
    EXPECT_EQ(rows[1].code, "/y");
  }
  mgr_.DeleteLink("x");
  engine_->LinkChanged("x");
  // Created and deleted before the worker takes it: the push deletes it.
  engine_->LinkChanged("ghost");
  Settle();
  EXPECT_THAT(Codes(*a), ElementsAre("/y"));
  EXPECT_THAT(Codes(*b), ElementsAre("/y"));
  EXPECT_THAT(logs_.With("\"msg\":\"pushed\""), testing::Not(IsEmpty()));
}

TEST_F(EngineTest, HostileURLsArriveByteForByte) {
  std::string big = "https://big.example/?";
  while (big.size() < 2048) big += "a\"b\\c,d{e}f\r\ng'h;";
  const std::string kURLs[] = {
      "https://q.example/\"quoted\"",
      "https://b.example/back\\slash",
      "https://c.example/a,b",
      "https://br.example/{x}/{\"y\":1}",
      "https://n.example/line\r\nbreak",
      "NULL",
      big,
  };
  auto n = NewNode();
  mgr_.AddNode("n", n->dsn());
  const Time expiry = ParseRFC3339("2030-01-02T03:04:05.678901Z").value();
  for (size_t i = 0; i < std::size(kURLs); ++i) {
    auto c = mgr_.client().Link.Create();
    c.SetCode(fmt::format("h{}", i)).SetTargetURL(kURLs[i]).SetDomain("zv.example");
    c.SetExpiresAt(expiry).SetFallbackURL(kURLs[std::size(kURLs) - 1 - i]);
    Must(c.Save(bg()));
  }
  StartEngine();
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  auto rows = Must(n->Redirections());
  ASSERT_EQ(rows.size(), std::size(kURLs));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].code, fmt::format("/h{}", i));
    EXPECT_EQ(rows[i].target_url, kURLs[i]);
    EXPECT_EQ(rows[i].fallback_url, kURLs[std::size(kURLs) - 1 - i]);
    EXPECT_EQ(rows[i].expires_at, expiry);
  }
}

TEST_F(EngineTest, WorkersFollowTheEnabledNodes) {
  auto a = NewNode(), b = NewNode(), moved = NewNode();
  mgr_.AddNode("a", a->dsn());
  mgr_.AddNode("b", b->dsn());
  mgr_.AddLink("x", "https://x");
  StartEngine();
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  ASSERT_THAT(Codes(*b), ElementsAre("/x"));

  // Disabling "a" stops its worker and leaves its table alone; "b" moves to a new database
  // and gets a full reconcile there.
  mgr_.SetNode("a", a->dsn(), false);
  mgr_.SetNode("b", moved->dsn(), true);
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  EXPECT_THAT(engine_->WorkerNodes(), ElementsAre(NodeInfo{"b", moved->dsn()}));
  mgr_.AddLink("y", "https://y");
  engine_->LinkChanged("y");
  Settle();
  EXPECT_THAT(Codes(*a), ElementsAre("/x"));
  EXPECT_THAT(Codes(*b), ElementsAre("/x"));
  EXPECT_THAT(Codes(*moved), ElementsAre("/x", "/y"));

  // An unchanged node list restarts nothing.
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  EXPECT_EQ(logs_.With("\"msg\":\"reconciled node\"").size(), 3u);

  mgr_.RemoveNode("b");
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  EXPECT_THAT(engine_->WorkerNodes(), IsEmpty());
  engine_->LinkChanged("y");
  engine_->Reconcile();
  EXPECT_TRUE(engine_->Wait(bg()).ok());
}

// A node whose network goes silent (nothing passes, nothing is closed) shows as unreachable
// within about its timeout whether or not a push is under way, though the cancel of a
// statement cannot reach it either; a push under way ends at its deadline. Once the node
// answers again its health is ok again and what waited reaches it.
TEST_F(EngineTest, SilentNodeShowsInHealthWithinItsTimeout) {
  auto node = NewNode();
  testutil::SilenceProxy proxy(std::stoi(Must(pg::ParseConnInfo(node->dsn())).Get("port")));
  mgr_.AddNode("edge", node->dsn_with("port", std::to_string(proxy.port())));
  mgr_.AddLink("x", "https://x");
  Options opts;
  opts.node_timeout = seconds(2);
  opts.probe_every = milliseconds(200);
  StartEngine(opts);
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  ASSERT_EQ(mgr_.Health("edge"), "ok");
  // The liveness bound: node_timeout and a second.
  auto unreachable_within = [&](std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (mgr_.Health("edge").starts_with("error: ")) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  };

  // Idle: nothing but the probes goes to the node.
  proxy.Freeze();
  EXPECT_TRUE(unreachable_within(opts.node_timeout + seconds(1))) << mgr_.Health("edge");
  proxy.Heal();
  Eventually([&] { return mgr_.Health("edge") == "ok"; }, "ok again after the heal");

  // A change pushed as the node goes silent.
  proxy.Freeze();
  const auto changed = std::chrono::steady_clock::now();
  mgr_.AddLink("y", "https://y");
  engine_->LinkChanged("y");
  EXPECT_TRUE(unreachable_within(opts.node_timeout + seconds(1))) << mgr_.Health("edge");
  // While the node is still silent: the push ends at its deadline (after a probe under way
  // at the change, which is bounded alike).
  Eventually([&] { return logs_.Has("fan-out failed; retrying"); }, "the push gives up");
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 2 * (opts.node_timeout + seconds(1)));
  proxy.Heal();
  Settle();
  EXPECT_THAT(Codes(*node), ElementsAre("/x", "/y"));
  EXPECT_EQ(mgr_.Health("edge"), "ok");
}

TEST_F(EngineTest, DownNodeCatchesUpAndDoesNotSlowOthers) {
  auto good = NewNode(), down = NewNode();
  mgr_.AddNode("down", down->dsn());
  mgr_.AddNode("good", good->dsn());
  mgr_.AddLink("a", "https://a");
  ASSERT_TRUE(down->Hang().ok());
  StartEngine({milliseconds(300), milliseconds(20), milliseconds(80)});
  ASSERT_TRUE(engine_->Refresh(bg()).ok());

  // The hung node's retries; on a loaded machine the good node may miss the short deadline
  // now and then too, and retry on its own schedule.
  auto down_waits = [&] {
    return logs_.With("\"msg\":\"fan-out failed; retrying\",\"node\":\"down\"");
  };
  Eventually([&] { return down_waits().size() >= 4; }, "back-off up to its longest");
  // The good node is served meanwhile, change after change.
  for (int i = 0; i < 5; ++i) {
    std::string code = fmt::format("c{}", i);
    mgr_.AddLink(code, "https://" + code);
    engine_->LinkChanged(code);
    Eventually([&] { return Codes(*good).size() == static_cast<size_t>(i) + 2; }, "good node");
  }
  EXPECT_THAT(mgr_.Health("down"), HasSubstr("error: "));
  EXPECT_THAT(mgr_.Health("down"), HasSubstr("deadline"));
  EXPECT_FALSE(mgr_.Seen("down"));
  {
    auto [ctx, cancel] = WithTimeout(bg(), milliseconds(200));
    EXPECT_FALSE(engine_->Wait(ctx).ok());  // the failing worker is never idle
  }
  auto waits = down_waits();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_THAT(waits[0], HasSubstr("\"backoff\":\"20ms\""));
  EXPECT_THAT(waits[1], HasSubstr("\"backoff\":\"40ms\""));
  EXPECT_THAT(waits[2], HasSubstr("\"backoff\":\"80ms\""));
  EXPECT_THAT(waits[3], HasSubstr("\"backoff\":\"80ms\""));

  mgr_.DeleteLink("a");
  engine_->LinkChanged("a");
  down->Release();
  Settle();
  EXPECT_THAT(Codes(*down), ElementsAre("/c0", "/c1", "/c2", "/c3", "/c4"));
  EXPECT_EQ(Codes(*good), Codes(*down));
  EXPECT_EQ(mgr_.Health("down"), "ok");
  EXPECT_TRUE(mgr_.Seen("down"));
}

// The last push before shutdown waits for the nodes that answer, not for one that is down.
TEST_F(EngineTest, FlushPassesOverFailingNodes) {
  auto good = NewNode(), down = NewNode();
  mgr_.AddNode("down", down->refusing_dsn());
  mgr_.AddNode("good", good->dsn());
  StartEngine({seconds(10), seconds(5), seconds(5)});
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Eventually([&] { return mgr_.Health("down") != ""; }, "the down node's first failure");
  mgr_.AddLink("a", "https://a");
  engine_->LinkChanged("a");
  {
    auto [ctx, cancel] = WithTimeout(bg(), seconds(2));
    EXPECT_FALSE(engine_->Wait(ctx).ok());  // the failing worker is never idle
  }
  auto [ctx, cancel] = WithTimeout(bg(), seconds(30));
  auto r = engine_->Flush(ctx);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(Codes(*good), ElementsAre("/a"));
  EXPECT_THAT(mgr_.Health("down"), HasSubstr("error: "));
}

TEST_F(EngineTest, FailingStatementsShowInHealthAndHeal) {
  auto n = NewNode();
  mgr_.AddNode("n", n->dsn());
  mgr_.AddLink("a", "https://a");
  ASSERT_TRUE(n->FailWrites().ok());
  StartEngine({seconds(5), milliseconds(10), milliseconds(20)});
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Eventually([&] { return mgr_.Health("n") != ""; }, "health");
  EXPECT_THAT(mgr_.Health("n"), HasSubstr("node refuses writes"));
  ASSERT_TRUE(n->Heal().ok());
  Settle();
  EXPECT_THAT(Codes(*n), ElementsAre("/a"));
  EXPECT_EQ(mgr_.Health("n"), "ok");
}

TEST_F(EngineTest, BadConnectionStringsFailWithoutShowingThem) {
  mgr_.AddNode("bad", "postgres://u:Sup3rS3cret@[::1");
  mgr_.AddNode("refused", "host=127.0.0.1 port=1 user=zvsecretuser password=Sup3rS3cret");
  StartEngine({seconds(5), milliseconds(10), milliseconds(20)});
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Eventually([&] { return mgr_.Health("bad") != "" && mgr_.Health("refused") != ""; }, "health");
  EXPECT_THAT(mgr_.Health("bad"), HasSubstr("error: nodeclient: parse dsn: "));
  for (const std::string& text : logs_.All()) {
    EXPECT_EQ(text.find("Sup3rS3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("zvsecretuser"), std::string::npos) << text;
  }
  for (const std::string& h : {mgr_.Health("bad"), mgr_.Health("refused")}) {
    EXPECT_EQ(h.find("Sup3rS3cret"), std::string::npos) << h;
    EXPECT_EQ(h.find("zvsecretuser"), std::string::npos) << h;
  }
}

TEST_F(EngineTest, EmptyCatalogPrunesNothingButDeletesTakenCodes) {
  auto n = NewNode();
  mgr_.AddNode("n", n->dsn());
  mgr_.AddLink("last", "https://l");
  StartEngine();
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Settle();
  ASSERT_TRUE(n->Exec("INSERT INTO redirections (code, target_url, tracking) "
                      "VALUES ('/foreign', 'https://f', 'full')")
                  .ok());
  // The last link goes while a full reconcile is pending: both are taken together.
  ASSERT_TRUE(n->Hang().ok());
  mgr_.AddLink("other", "https://o");
  engine_->LinkChanged("other");  // the worker blocks on the hung node with this push
  std::this_thread::sleep_for(milliseconds(100));
  mgr_.DeleteLink("last");
  mgr_.DeleteLink("other");
  engine_->LinkChanged("other");
  engine_->Reconcile();
  engine_->LinkChanged("last");
  n->Release();
  Settle();
  EXPECT_THAT(Codes(*n), ElementsAre("/foreign"));
  EXPECT_THAT(logs_.With("catalog empty: reconcile will not prune"), testing::Not(IsEmpty()));
}

TEST_F(EngineTest, LargeCatalogReconcilesInPagesInOneTransaction) {
  constexpr int kLinks = 2500;  // three pages
  Must(mgr_.db().pool().Exec(
      bg(),
      "INSERT INTO links (create_time, update_time, code, target_url, tracking, domain) "
      "SELECT now(), now(), 'k' || i, 'https://t/' || i, 'full', 'zv.example' "
      "FROM generate_series(1, $1::int) AS i",
      {kLinks}));
  auto n = NewNode();
  Must(
      n->Exec("INSERT INTO redirections (code, target_url, tracking) "
              "VALUES ('/stale', 'https://s', 'full')"));
  mgr_.AddNode("n", n->dsn());
  // Attempts fail after writing their first page: the node sees none of it.
  cat_.fail_pages = 1000000;
  StartEngine({seconds(10), milliseconds(10), milliseconds(20), 1000});
  ASSERT_TRUE(engine_->Refresh(bg()).ok());
  Eventually([&] { return logs_.With("catalog page refused").size() >= 2; }, "failed pages");
  EXPECT_THAT(Codes(*n), ElementsAre("/stale"));
  cat_.fail_pages = 0;
  Settle();
  auto codes = Codes(*n);
  EXPECT_EQ(codes.size(), static_cast<size_t>(kLinks));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "/stale"), 0);
  auto reconciled = logs_.With("reconciled node");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_THAT(reconciled[0], HasSubstr("\"upserted\":2500"));
  EXPECT_THAT(reconciled[0], HasSubstr("\"deleted\":1"));
}

TEST_F(EngineTest, RefreshesApplyInTheOrderTheyRead) {
  auto a = NewNode(), b = NewNode();
  mgr_.AddNode("a", a->dsn());
  StartEngine();
  HeldRead first;
  HoldFirstRead(first);
  std::jthread older([&] { EXPECT_TRUE(engine_->Refresh(bg()).ok()); });
  ASSERT_TRUE(first.reading.Wait(bg()).ok());
  // The first refresh has read only "a" and is held; the second reads only "b" and must
  // not be overtaken by the first's older list.
  mgr_.RemoveNode("a");
  mgr_.AddNode("b", b->dsn());
  std::jthread newer([&] { EXPECT_TRUE(engine_->Refresh(bg()).ok()); });
  std::this_thread::sleep_for(milliseconds(100));
  first.release.Notify();
  older.join();
  newer.join();
  cat_.after_nodes = nullptr;
  EXPECT_THAT(engine_->WorkerNodes(), ElementsAre(NodeInfo{"b", b->dsn()}));
}

TEST_F(EngineTest, RefreshWaitingForAnotherEndsWithItsContext) {
  StartEngine();
  HeldRead first;
  HoldFirstRead(first);
  std::jthread held([&] { EXPECT_TRUE(engine_->Refresh(bg()).ok()); });
  ASSERT_TRUE(first.reading.Wait(bg()).ok());
  // A caller whose context has ended must not queue behind the held refresh.
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  Notification returned;
  zv::Result<void> r = Ok();
  std::jthread waiting([&, ctx = ctx] {
    r = engine_->Refresh(ctx);
    returned.Notify();
  });
  auto [limit, release_limit] = WithTimeout(bg(), seconds(20));
  EXPECT_TRUE(returned.Wait(limit).ok()) << "Refresh ignored its ended context";
  first.release.Notify();
  waiting.join();
  held.join();
  cat_.after_nodes = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().message();
}

TEST(Health, ErrorTextIsCutAtACharacterBoundary) {
  struct Case {
    std::string err;
    std::string want;
  };
  const std::string e193(193, 'e');
  const Case kCases[] = {
      {"short", "error: short"},
      {e193, "error: " + e193},
      {e193 + "x", "error: " + e193},
      {std::string(192, 'e') + "é", "error: " + std::string(192, 'e')},  // é would end at 201
      {std::string(191, 'e') + "é", "error: " + std::string(191, 'e') + "é"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrorHealth(Error(c.err)), c.want);
    EXPECT_LE(ErrorHealth(Error(c.err)).size(), 200u);
  }
}

}  // namespace
}  // namespace zv::fanout
