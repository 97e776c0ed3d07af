// The manager's router and server as start-up builds them, on a throwaway database, under
// floods that must not lock other clients out.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/manager/app.h"
#include "internal/base/sync.h"
#include "internal/testutil/flood.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/testutil.h"

namespace zv::manager {
namespace {

using namespace std::chrono_literals;
using api::testclient::Conn;
using api::testclient::Reply;
using testutil::IsOk;

class ManagerTest : public testutil::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Both ends of every flood connection live in this process.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);

    config::Config cfg = config::Default();
    cfg.database.url = url();
    auto app = NewApp(ctx(), cfg, logger_);
    ASSERT_THAT(app, IsOk());
    app_ = std::move(app).value();
    std::ostringstream token;
    ASSERT_THAT(app_->BootstrapToken(ctx(), "probe", token), IsOk());
    bearer_ = "Authorization: Bearer " + token.str().substr(0, token.str().size() - 1) + "\r\n";

    auto [serve_ctx, stop] = WithCancel(Context::Background());
    stop_ = stop;
    serving_ = std::jthread(
        [this, c = serve_ctx] { (void)Serve(c, "127.0.0.1:0", app_->router, logger_, 5s); });
    Eventually([this] {
      std::smatch m;
      std::string text = Lines();
      std::regex_search(text, m, std::regex("\"addr\":\"(127\\.0\\.0\\.1:\\d+)\""));
      if (!m.empty()) addr_ = m[1];
      return !m.empty();
    });
    ASSERT_FALSE(addr_.empty()) << Lines();
    // The token's first use derives keys; later ones are answered from memory.
    ASSERT_EQ(Get("/api/v1/auth/me", bearer_).status, 200u);
  }

  void TearDown() override {
    stop_();
    if (serving_.joinable()) serving_.join();
    if (app_) (void)app_->Close();
  }

  // One request on a connection of its own from `source`.
  Reply Get(const std::string& path, const std::string& headers = "",
            const std::string& source = "127.0.0.1") {
    Conn c(addr_, source);
    c.SendRaw("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    return c.Read();
  }

  // Polls `done` until it holds or `within` has passed (a bound for a loaded machine, not a
  // figure the test checks); whether it held.
  template <class F>
  static bool Eventually(F done, std::chrono::seconds within = 30s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string Lines() { return logs_.Text(); }

  testutil::LogCapture logs_;
  log::Logger logger_ = logs_.Logger(log::Format::kJSON, log::Level::kInfo);
  std::unique_ptr<App> app_;
  std::string bearer_;
  std::string addr_;
  CancelFunc stop_;
  std::jthread serving_;
};

// Every slot is held by a kept-alive connection that made one cheap request; a new client
// still gets in, the longest-waiting connection giving way.
TEST_F(ManagerTest, IdleKeptAliveConnectionsMakeRoom) {
  std::vector<std::unique_ptr<Conn>> idle;
  for (int a = 2; a < 10; ++a) {
    const std::string from = fmt::format("127.0.0.{}", a);
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<Conn>(addr_, from);
      c->SendRaw("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
      Reply r = c->Read();
      ASSERT_THAT(r.status, ::testing::AnyOf(200u, 429u)) << from << " #" << i;
      ASSERT_TRUE(r.keep_alive);
      idle.push_back(std::move(c));
    }
  }
  // An API answer proves a full slot: the server decides as it accepts, and a connection
  // that found no idle one to close in its place would have had a probe slot, which serves
  // the health paths only, and been answered 503 at once.
  for (const char* path : {"/healthz", "/api/v1/auth/me"}) {
    SCOPED_TRACE(path);
    Reply r = Get(path, bearer_, "127.0.0.10");
    EXPECT_EQ(r.status, 200u) << r.body;
  }
}

// Eight addresses hold every slot with connections that never finish a header, four of them
// silent and four trickling a byte a second, opened again as soon as the server drops them
// (its header time-out, or room made for others). A client of another address still gets
// its API answers, health probes get theirs throughout, and a kept-alive connection in the
// middle of a request is never the one closed.
TEST_F(ManagerTest, ConnectionsThatNeverFinishAHeaderDoNotLockOthersOut) {
  // In the middle of a request: its header is in, its body is not yet.
  Conn midway(addr_, "127.0.0.12");
  midway.SendRaw("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(midway.Read().status, 200u);
  midway.SendRaw("POST /api/v1/links HTTP/1.1\r\nHost: t\r\n" + bearer_ +
                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{");
  std::vector<std::string> silent, trickling;
  for (int a = 2; a < 6; ++a) silent.push_back(fmt::format("127.0.0.{}", a));
  for (int a = 6; a < 10; ++a) trickling.push_back(fmt::format("127.0.0.{}", a));
  int tries = 0, answered = 0, reopened = 0;
  {
    testutil::Flood quiet(addr_, silent, 64, /*trickle=*/false);
    testutil::Flood slow(addr_, trickling, 64, /*trickle=*/true);
    // The floods take every slot within moments; the time-outs then drop and reopen them.
    std::this_thread::sleep_for(1s);
    const auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until) {
      ++tries;
      try {
        answered += Get("/api/v1/auth/me", bearer_, "127.0.0.10").status == 200;
      } catch (const std::exception&) {
        // Closed unanswered: counted as a failed try.
      }
      try {
        EXPECT_EQ(Get("/healthz", "", "127.0.0.11").status, 200u);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "/healthz closed unanswered: " << e.what();
      }
      std::this_thread::sleep_for(200ms);
    }
    reopened = quiet.reopened() + slow.reopened();
  }
  EXPECT_GT(reopened, 0) << "the floods were never dropped";
  EXPECT_GE(answered * 10, tries * 9) << answered << " of " << tries;
  midway.SendRaw("}");
  Reply r = midway.Read();
  EXPECT_EQ(r.status, 400u) << r.body;
}

// A client that hangs up while its request waits for a lock that another session holds: the
// request's statement is cancelled and its pooled connection is free again, long before the
// request's own deadline.
TEST_F(ManagerTest, AClientThatHangsUpFreesItsPooledConnection) {
  auto lock = app_->db->Begin(ctx());
  ASSERT_THAT(lock, IsOk());
  ASSERT_THAT((*lock)->Query(ctx(), "LOCK TABLE links IN ACCESS EXCLUSIVE MODE"), IsOk());
  auto waiting = [this]() -> int64_t {
    auto rows = app_->db->Query(ctx(),
                                "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND wait_event_type = 'Lock'");
    if (!rows.ok() || rows->size() != 1) return -1;
    auto n = (*rows)[0].Int64(0);
    return n.ok() ? *n : -1;
  };
  {
    Conn c(addr_, "127.0.0.5");
    c.SendRaw("GET /api/v1/links/held HTTP/1.1\r\nHost: t\r\n" + bearer_ + "\r\n");
    ASSERT_TRUE(Eventually([&] { return waiting() == 1; })) << "the request never waited";
  }
  // Bounds for a loaded machine, well short of the request's 30 s deadline.
  EXPECT_TRUE(Eventually([&] { return waiting() == 0; }, 10s)) << "its statement still waits";
  EXPECT_TRUE(Eventually([&] { return app_->db->stats().in_use == 1; }, 10s))
      << "its pooled connection is still taken";
  ASSERT_THAT((*lock)->Rollback(ctx()), IsOk());
  EXPECT_EQ(Get("/api/v1/links/held", bearer_, "127.0.0.5").status, 404u);
}

// The manager's own connections end a statement a little after the deadline of the request
// that sent it, should its cancel never reach the server.
TEST_F(ManagerTest, ConnectionsCarryAStatementTimeoutBeyondTheRequestDeadline) {
  auto rows = app_->db->Query(ctx(), "SHOW statement_timeout");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0].Text(0), "33s");
}

// While every connection of the database pool is held and readiness probes pile up, each
// waiting for one, liveness answers at once.
TEST_F(ManagerTest, LivenessAnswersWhileReadinessWaitsForTheDatabase) {
  std::vector<std::unique_ptr<pg::Tx>> held;
  for (int i = 0; i < pg::PoolOptions{}.max_open; ++i) {
    auto tx = app_->db->Begin(ctx());
    ASSERT_THAT(tx, IsOk());
    held.push_back(std::move(tx).value());
  }
  constexpr int kProbes = 20;
  std::atomic<int> sent = 0;
  std::atomic<int> answered = 0;
  std::atomic<int> not_ready = 0;
  std::vector<std::jthread> probes;
  probes.reserve(kProbes);
  for (int i = 0; i < kProbes; ++i) {
    probes.emplace_back([&] {
      Conn c(addr_, "127.0.0.3");
      c.SendRaw("GET /ready HTTP/1.1\r\nHost: t\r\n\r\n");
      ++sent;
      not_ready += c.Read().status == 503;
      ++answered;
    });
  }
  ASSERT_TRUE(Eventually([&] { return sent == kProbes; }));
  // Readiness runs two probes at a time, each giving up after 3 s, so the probes sent first
  // keep it busy for half a minute: a liveness answer that queued behind them would come
  // only after every one of them, one that waited for the database not as 200.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get("/health", "", "127.0.0.4").status, 200u);
    EXPECT_LT(answered, kProbes);
  }
  // The first probes give up; once the pool is free the rest are ready.
  EXPECT_TRUE(Eventually([&] { return not_ready > 0; }));
  held.clear();
  probes.clear();
  EXPECT_EQ(Get("/ready", "", "127.0.0.3").status, 200u);
}

}  // namespace
}  // namespace zv::manager
