// The manager's router and server as start-up builds them, on a throwaway database, under
// floods that must not lock other clients out.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/manager/app.h"
#include "internal/base/sync.h"
#include "internal/testutil/flood.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/testutil.h"

namespace zv::manager {
namespace {

using namespace std::chrono_literals;
using api::testclient::Conn;
using api::testclient::Reply;
using api::testclient::ResidentBytes;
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

  std::string Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

  // Every record but the access records, which the floods make by the thousand: what the
  // test keeps must not weigh on the memory it measures.
  StdMutex mu_;
  std::string lines_ ZV_GUARDED_BY(mu_);
  log::Logger logger_ = log::Logger(log::Options{log::Level::kInfo, log::Format::kJSON, {}},
                                    [this](std::string_view line) {
                                      if (line.find(R"("msg":"request")") != line.npos) return;
                                      MutexLock lock(mu_);
                                      lines_.append(line).push_back('\n');
                                    });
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

// Eight addresses hold every slot with connections that stall in one phase of a request, three
// of them silent, three a byte a second and two sending without end, each opened again as
// soon as the server drops it (a time-out, a bound, the minimum pace, or room made for
// others). Meanwhile a client of another address gets its API answers within a second, health
// probes get theirs throughout, a kept-alive client in the middle of sending a request at a
// sound pace is never the one closed, and the server's memory stays bounded.
TEST_F(ManagerTest, ClientsThatStallInAnyPhaseDoNotLockOthersOut) {
  const std::string chunked =
      "POST /api/v1/links HTTP/1.1\r\nHost: t\r\n" + bearer_ +
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const size_t before = ResidentBytes();
  size_t most = before;
  int row = 0;
  for (const testutil::StallPhase& phase : testutil::StallPhases(bearer_)) {
    SCOPED_TRACE(phase.name);
    ++row;
    // In the middle of a request, kept alive after an earlier one: a body sent at a sound
    // pace on a thread of its own, ended once the row is over (or after 8 s).
    Conn midway(addr_, "127.0.0.12");
    midway.SendRaw("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(midway.Read().status, 200u);
    const std::string json = fmt::format(R"({{"targetURL":"https://example.com/row{}")", row);
    midway.SendRaw(chunked + fmt::format("{:x}\r\n{}\r\n", json.size(), json));
    constexpr int kTries = 10;
    std::atomic<bool> row_over = false;
    std::string midway_failure;
    std::jthread sender([&] {
      try {
        // Well within the 15 s that a request may take to read.
        const auto until = std::chrono::steady_clock::now() + 8s;
        while (!row_over && std::chrono::steady_clock::now() < until) {
          midway.SendRaw("40\r\n" + std::string(64, ' ') + "\r\n");
          std::this_thread::sleep_for(50ms);
        }
        midway.SendRaw("1\r\n}\r\n0\r\n\r\n");
      } catch (const std::exception& e) {
        midway_failure = e.what();
        try {
          Reply got = midway.Read();
          midway_failure += fmt::format(" (answered {} {})", got.status, got.body);
        } catch (const std::exception&) {
          midway_failure += " (unanswered)";
        }
      }
    });
    int tries = 0, answered = 0, reopened = 0;
    size_t row_most = 0;
    {
      testutil::StallFlood flood(addr_, phase);
      // The floods take every slot within moments.
      std::this_thread::sleep_for(500ms);
      // Long enough for the minimum pace to drop the slowest.
      const auto row_end = std::chrono::steady_clock::now() + 4s;
      for (int i = 0; i < kTries || std::chrono::steady_clock::now() < row_end; ++i) {
        ++tries;
        try {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = Get("/api/v1/auth/me", bearer_, "127.0.0.10").status == 200;
          answered += ok && std::chrono::steady_clock::now() - t0 < 1s;
        } catch (const std::exception&) {
          // Closed unanswered: counted as a failed try.
        }
        try {
          EXPECT_EQ(Get("/healthz", "", "127.0.0.11").status, 200u);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "/healthz closed unanswered: " << e.what();
        }
        row_most = std::max(row_most, ResidentBytes());
        std::this_thread::sleep_for(100ms);
      }
      reopened = flood.reopened();
    }
    row_over = true;
    sender.join();
    most = std::max(most, row_most);
    std::printf("%-26s auth/me %2d of %2d, resident memory at most %zu MiB\n", phase.name, answered,
                tries, row_most >> 20);
    // A client that reads nothing may never learn of the close: it waits behind the answers.
    if (phase.reads == testutil::FloodScript::Reads::kAll) {
      EXPECT_GT(reopened, 0) << "the floods were never dropped";
    }
    EXPECT_GE(answered * 10, tries * 9) << answered << " of " << tries;
    ASSERT_EQ(midway_failure, "") << "the kept-alive client was closed";
    Reply done = midway.Read();
    EXPECT_EQ(done.status, 201u) << done.body;
  }
  std::printf("resident memory: %zu MiB before, at most %zu MiB during the floods\n", before >> 20,
              most >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine; only a plain build shows what
  // the server holds.
  EXPECT_LT(most - before, size_t{64} << 20);
#endif
}

// A client that sends its request and then closes its sending side, as scripts and some
// balancers do, still reads the answer: each change is answered as it happened and made once.
TEST_F(ManagerTest, AClientThatClosesItsSendingSideGetsItsAnswer) {
  auto count = [this](const std::string& sql) -> int64_t {
    auto rows = app_->db->Query(ctx(), sql);
    if (!rows.ok() || rows->size() != 1) return -1;
    auto n = (*rows)[0].Int64(0);
    return n.ok() ? *n : -1;
  };
  struct Case {
    const char* name;
    std::string method, path, body;
    unsigned status;
    std::string stored;  // counts what the request stored
    int64_t once;
  };
  const Case kCases[] = {
      {"a create", "POST", "/api/v1/links", R"({"targetURL":"https://example.com/half"})", 201,
       "SELECT count(*) FROM links WHERE target_url = 'https://example.com/half'", 1},
      {"a bulk create", "POST", "/api/v1/links:bulk",
       R"({"create":[{"targetURL":"https://example.com/bulk"},{"targetURL":"https://example.com/bulk"}]})",
       200, "SELECT count(*) FROM links WHERE target_url = 'https://example.com/bulk'", 2},
      {"a token create", "POST", "/api/v1/tokens", R"({"name":"half","scopes":["links:read"]})",
       201, "SELECT count(*) FROM api_tokens WHERE name = 'half'", 1},
      {"a read", "GET", "/api/v1/links?q=half", "", 200,
       "SELECT count(*) FROM links WHERE target_url = 'https://example.com/half'", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(addr_, "127.0.0.6");
    std::string raw = c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\n" + bearer_;
    if (!c.body.empty()) {
      raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", c.body.size());
    }
    conn.SendRaw(raw + "\r\n" + c.body);
    conn.ShutdownWrite();
    Reply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(conn.Closed());
    EXPECT_EQ(count(c.stored), c.once);
  }
}

// A client that goes away (a reset, also after closing its sending side) while its request
// waits for a lock that another session holds: the request's statement is cancelled and its
// pooled connection is free again, long before the request's own deadline.
TEST_F(ManagerTest, AClientThatGoesAwayFreesItsPooledConnection) {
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
  for (const bool half_closed_first : {false, true}) {
    SCOPED_TRACE(half_closed_first ? "half-closed first" : "reset");
    {
      Conn c(addr_, "127.0.0.5");
      c.SendRaw("GET /api/v1/links/held HTTP/1.1\r\nHost: t\r\n" + bearer_ + "\r\n");
      ASSERT_TRUE(Eventually([&] { return waiting() == 1; })) << "the request never waited";
      if (half_closed_first) {
        c.ShutdownWrite();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(waiting(), 1) << "closing the sending side cancelled the request";
      }
      c.Reset();
    }
    // Bounds for a loaded machine, well short of the request's 30 s deadline.
    EXPECT_TRUE(Eventually([&] { return waiting() == 0; }, 10s)) << "its statement still waits";
    EXPECT_TRUE(Eventually([&] { return app_->db->stats().in_use == 1; }, 10s))
        << "its pooled connection is still taken";
  }
  ASSERT_THAT((*lock)->Rollback(ctx()), IsOk());
  EXPECT_EQ(Get("/api/v1/links/held", bearer_, "127.0.0.5").status, 404u);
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
