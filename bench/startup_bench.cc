// Start-up of the manager program on a migrated database: the time from starting the process
// to the first 200 answer of GET /healthz, over several runs on a fresh database of the
// server of ZV_TEST_DATABASE_URL (one run first migrates it). Each run is ended with SIGTERM
// before the next one starts. Prints each run, the median and the 90th percentile beside the
// limit of 100 ms for the median. Flags: -runs N (default 15), -manager PATH (another build of
// the program, to compare).
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/startup_bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testutil/http_client.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLimitMs = 100;

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether GET /healthz on the port answers 200 now (a refused connection throws).
bool Healthy(int port) {
  try {
    return zv::api::testclient::Do("127.0.0.1:" + std::to_string(port), "GET", "/healthz").status ==
           200;
  } catch (const std::exception&) {
    return false;
  }
}

// One start: milliseconds to the first healthy answer, or a negative value when the
// manager ended or did not answer within 10 s.
double StartOnce(const std::string& program, const std::map<std::string, std::string>& base_env) {
  const int port = FreePort();
  auto env = base_env;
  env["ZV_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  const auto t0 = Clock::now();
  zv::testutil::Child manager(program, {}, env);
  double ms = -1;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    if (Healthy(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    if (manager.Wait(std::chrono::milliseconds(0)) != -1) {
      std::fprintf(stderr, "manager ended: %s\n", manager.Stderr().c_str());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  manager.Signal(SIGTERM);
  if (manager.Wait(std::chrono::seconds(30)) != 0) {
    std::fprintf(stderr, "manager did not shut down cleanly: %s\n", manager.Stderr().c_str());
  }
  return ms;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Run(int argc, char** argv) {
  int runs = 15;
  std::string program = ZV_MANAGER_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "-runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string_view(argv[i]) == "-manager") program = argv[i + 1];
  }
  auto db = zv::testutil::TestDatabase::Create("startup");
  if (!db.ok()) {
    std::fprintf(stderr, "startup_bench: %s\n", db.error().message().c_str());
    return 1;
  }
  const std::map<std::string, std::string> env = {
      {"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", (*db)->url()}, {"ZV_LOG_LEVEL", "warn"}};
  // The first start migrates the fresh database; it is not counted.
  if (StartOnce(program, env) < 0) return 1;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    double t = StartOnce(program, env);
    if (t < 0) return 1;
    ms.push_back(t);
    std::printf("run %2d: %6.1f ms\n", i + 1, t);
  }
  const double median = Percentile(ms, 0.5);
  std::printf("start-up to first /healthz 200: median %.1f ms, p90 %.1f ms (limit %.0f ms: %s)\n",
              median, Percentile(ms, 0.9), kLimitMs, median < kLimitMs ? "ok" : "over");
  (void)(*db)->Drop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
