// What the structures that every request of every I/O thread passes through cost when many
// threads take them at once: an access record written to standard error (into a file, and
// into a pipe that a reader drains, as a log collector does), and a per-address rate limit
// decision (all threads for one address, and for addresses spread over 1,000). Prints calls
// per second at 1, 8 and 16 threads. Flags: -seconds N (default 3), -only ROW (file, pipe,
// one, many: the rows of the file, the pipe, one address or many). Build Release:
// cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/contention_bench.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/manager/api/http/ip_limiter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls of `op(thread, i)` per second over `threads` threads for `seconds`.
double Rate(int threads, double seconds, const std::function<void(int, uint64_t)>& op) {
  std::atomic<uint64_t> total = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        uint64_t n = 0;
        // The clock is read once every 64 calls, so that it weighs little beside them.
        while ((n & 63) != 0 || Clock::now() < until) op(t, n++);
        total += n;
      });
    }
  }
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A request id for each thread, made once.
std::string_view RequestIDOf(int t) {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    v.reserve(64);
    for (int i = 0; i < 64; ++i) v.push_back(fmt::format("bench/abcdefghij-{:06}", i));
    return v;
  }();
  return ids[static_cast<size_t>(t) % ids.size()];
}

void AccessRecord(const zv::log::Logger& logger, int t, uint64_t i) {
  logger.Info("request", {{"method", std::string_view("GET")},
                          {"path", std::string_view("/api/v1/links/r00042")},
                          {"status", int64_t{200}},
                          {"bytes", static_cast<int64_t>(i % 1000)},
                          {"dur_ms", int64_t{0}},
                          {"ip", std::string_view("127.0.0.1:51234")},
                          {"req_id", RequestIDOf(t)}});
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string_view only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "-seconds") seconds = std::atof(argv[i + 1]);
    if (std::string_view(argv[i]) == "-only") only = argv[i + 1];
  }
  auto wanted = [&](std::string_view row) { return only.empty() || only == row; };
  const std::vector<int> counts = {1, 8, 16};
  std::printf("%-28s %8s %14s\n", "what", "threads", "calls/s");
  auto row = [](const char* what, int threads, double rate) {
    std::printf("%-28s %8d %14.0f\n", what, threads, rate);
    std::fflush(stdout);
  };

  // Standard error goes where the records are counted, and comes back for the report.
  const int saved = ::dup(STDERR_FILENO);
  const zv::log::Logger logger;  // to standard error, as the manager logs
  const std::string path = "/tmp/contention_bench.log";
  for (int threads : counts) {
    if (!wanted("file")) break;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) return 1;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const double rate =
        Rate(threads, seconds, [&](int t, uint64_t i) { AccessRecord(logger, t, i); });
    ::dup2(saved, STDERR_FILENO);
    row("log to file", threads, rate);
  }
  ::unlink(path.c_str());
  for (int threads : counts) {
    if (!wanted("pipe")) break;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    std::jthread reader([in = fds[0]] {
      char buf[1 << 16];
      while (::read(in, buf, sizeof buf) > 0) {
      }
      ::close(in);
    });
    const double rate =
        Rate(threads, seconds, [&](int t, uint64_t i) { AccessRecord(logger, t, i); });
    ::dup2(saved, STDERR_FILENO);
    reader.join();
    row("log to pipe", threads, rate);
  }

  std::vector<std::string> addresses;
  addresses.reserve(1000);
  for (int i = 0; i < 1000; ++i) addresses.push_back(fmt::format("10.0.{}.{}", i / 250, i % 250));
  for (int threads : counts) {
    if (!wanted("one")) break;
    zv::api::IPLimiter lim(1e9, 1000000000);
    row("limit, one address", threads,
        Rate(threads, seconds, [&](int, uint64_t) { (void)lim.Allow(addresses[0]); }));
  }
  for (int threads : counts) {
    if (!wanted("many")) break;
    zv::api::IPLimiter lim(1e9, 1000000000);
    row("limit, 1000 addresses", threads, Rate(threads, seconds, [&](int t, uint64_t i) {
          (void)lim.Allow(addresses[(i * 7 + static_cast<uint64_t>(t) * 131) % 1000]);
        }));
  }
  return 0;
}
