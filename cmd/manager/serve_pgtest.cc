// The manager's router and server as start-up builds them, on a throwaway database: floods
// that must not lock other clients out, clients that close in stages or go away.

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

#include "cmd/manager/manager_test_fixture.h"

namespace zv::manager {
namespace {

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
