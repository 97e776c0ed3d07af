// The manager under connections that stall in every phase of a request. Not run under
// ThreadSanitizer: its bounds of a second do not hold at that sanitizer's pace, and the
// server's threads are checked there by the other suites.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/manager/manager_test_fixture.h"

namespace zv::manager {
namespace {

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

}  // namespace
}  // namespace zv::manager
