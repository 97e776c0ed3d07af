// How long the manager is away when the first host of its database's connection string is
// silent, the manager program run on a fresh database of the server of ZV_TEST_DATABASE_URL,
// which stands for the second host (the promoted standby) too:
// - start: the manager started with a first host that takes connections and says nothing
//   (a hung machine) or whose full backlog drops them (a dead one): the time from starting
//   the process to its first 201 of POST /api/v1/links, beside connect_timeout plus a second
//   for the start itself;
// - serving: the manager serving creates from -clients clients through a first host that is a
//   proxy to the server, which then goes silent: the time from then to the first 201 of a
//   request sent after it, beside the request's deadline (the 30 s that the requests waiting
//   on the silent host take before they are answered 503 and their connections closed) plus
//   the cancel's 2 s and connect_timeout, and how the requests were answered meanwhile (503
//   with Retry-After, and the slowest answer, beside the deadline plus a second). A request in
//   flight on the silent host when it goes silent waits out its deadline, and so does one that
//   takes an idle connection to it before any statement there ran out of time (they look
//   alive). From then on the pool checks an idle connection to that host before handing it out
//   and, finding it unanswered, gives up on the host as a whole, so that the next requests
//   connect anew and reach the second host within connect_timeout. With no more clients than
//   the pool's idle connections (4), every client waits out one deadline and the first 201
//   comes right after it; with more, the others connect anew at once.
// Flags: -connect-timeout N (seconds, default 2), -clients N (default 4; together they send 16
// requests a second, within the manager's limit for one address), -only start|serving.
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/failover_bench.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pg/conninfo.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/process.h"
#include "internal/testutil/proxy.h"
#include "internal/testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using zv::api::testclient::Do;
using zv::api::testclient::Reply;
constexpr double kDeadlineS = 30;  // the manager's for each request
constexpr double kCancelS = 2;     // how long a cancel is given

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "failover_bench: %s\n", msg.c_str());
  std::exit(1);
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A create with a code of its own; a refused or broken connection is status 0.
Reply Create(const std::string& addr, const std::string& token, const std::string& code) {
  try {
    return Do(addr, "POST", "/api/v1/links", "Authorization: Bearer " + token + "\r\n",
              fmt::format(R"({{"targetURL":"https://example.com/{}","code":"{}"}})", code, code));
  } catch (const std::exception&) {
    return Reply{};
  }
}

struct Manager {
  std::unique_ptr<zv::testutil::Child> child;
  Clock::time_point started;  // of the serving process
  std::string addr;
  std::string token;
};

// The manager on `url`, with an all-scopes token made by a one-shot run on the direct URL
// `direct` (which also migrates the database).
Manager Start(const std::string& url, const std::string& direct, const std::string& name) {
  Manager m;
  std::map<std::string, std::string> env = {
      {"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", direct}, {"ZV_LOG_LEVEL", "warn"}};
  zv::testutil::Child boot(ZV_MANAGER_BINARY, {"-bootstrap-token", name}, env);
  if (boot.Wait() != 0) Die("bootstrap: " + boot.Stderr());
  m.token = boot.Stdout();
  while (!m.token.empty() && m.token.back() == '\n') m.token.pop_back();
  env["ZV_DATABASE_URL"] = url;
  env["ZV_LISTEN"] = "127.0.0.1:0";
  env["ZV_LOG_LEVEL"] = "info";
  env["ZV_LOG_FORMAT"] = "text";
  m.started = Clock::now();
  m.child =
      std::make_unique<zv::testutil::Child>(ZV_MANAGER_BINARY, std::vector<std::string>{}, env);
  if (!m.child->WaitForStderr("msg=serving"))
    Die("the manager did not serve: " + m.child->Stderr());
  const std::string err = m.child->Stderr();
  const size_t at = err.find("addr=127.0.0.1:");
  if (at == std::string::npos) Die("no address in: " + err);
  m.addr = err.substr(at + 5, err.find_first_of(" \n", at) - at - 5);
  return m;
}

void Stop(Manager& m) {
  m.child->Signal(SIGTERM);
  if (m.child->Wait(std::chrono::seconds(40)) != 0) {
    std::fprintf(stderr, "manager did not end cleanly: %s\n", m.child->Stderr().c_str());
  }
}

std::string TwoHosts(const zv::pg::ConnInfo& info, int first_port, int timeout) {
  return info.With("host", "127.0.0.1,127.0.0.1")
      .With("port", fmt::format("{},{}", first_port, info.Get("port")))
      .With("connect_timeout", std::to_string(timeout))
      .With("target_session_attrs", "read-write")
      .URL();
}

void Row(const char* what, const char* how, double s, double limit, const std::string& more) {
  std::printf("%-8s %-34s %8.2f %8.2f %-5s %s\n", what, how, s, limit, s <= limit ? "ok" : "over",
              more.c_str());
  std::fflush(stdout);
}

void StartCase(const zv::pg::ConnInfo& info, const std::string& direct, int timeout, bool drops) {
  zv::testutil::LoopbackListener mute;
  zv::testutil::DroppingListener dropping;
  const int silent = drops ? dropping.port() : mute.port();
  Manager m = Start(TwoHosts(info, silent, timeout), direct, drops ? "drops" : "mute");
  const auto t0 = m.started;
  double first = -1;
  for (int i = 0; Since(t0) < 60; ++i) {
    if (Create(m.addr, m.token, fmt::format("st{}{}", drops ? "d" : "m", i)).status == 201) {
      first = Since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Row("start", drops ? "first host drops the attempt" : "first host takes it, says nothing", first,
      timeout + 1.0, first < 0 ? "no 201 within 60 s: " + m.child->Stderr() : "");
  Stop(m);
}

void ServingCase(const zv::pg::ConnInfo& info, const std::string& direct, int timeout,
                 int clients) {
  zv::testutil::SilenceProxy proxy(std::stoi(info.Get("port")));
  Manager m = Start(TwoHosts(info, proxy.port(), timeout), direct, "serving");
  for (int i = 0; Create(m.addr, m.token, fmt::format("warm{}", i)).status != 201; ++i) {
    if (i > 2000) Die("the manager did not serve: " + m.child->Stderr());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Clock::time_point> frozen_at;
  std::optional<double> first;
  int unavailable = 0, other = 0, answered = 0;
  double slowest = 0;
  {
    std::vector<std::jthread> load;
    load.reserve(static_cast<size_t>(clients));
    for (int c = 0; c < clients; ++c) {
      load.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          // Within the manager's limit for one address (20 a second): 4 a second each.
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250 * clients / 4));
          const auto sent = Clock::now();
          Reply r = Create(m.addr, m.token, fmt::format("sv{}x{}", c, i));
          std::lock_guard lock(mu);
          if (!frozen_at) continue;
          ++answered;
          slowest = std::max(slowest, Since(sent));
          if (r.status == 503 && r.header["Retry-After"] == "1") {
            ++unavailable;
          } else if (r.status == 201) {
            if (sent > *frozen_at && !first) first = Since(*frozen_at);
          } else {
            ++other;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    proxy.Freeze();
    {
      std::lock_guard lock(mu);
      frozen_at = Clock::now();
    }
    const double limit = kDeadlineS + kCancelS + timeout + 1.0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      if (first || Since(*frozen_at) > limit + 30) break;
    }
    // What was waiting answers by its deadline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
  }
  proxy.Heal();
  const double limit = kDeadlineS + kCancelS + timeout + 1.0;
  Row("serving", "primary goes silent under load", first.value_or(-1), limit,
      fmt::format("answers after: {} ({} 503 with Retry-After, {} other), slowest {:.2f} s (limit "
                  "{:.0f} s: {})",
                  answered, unavailable, other, slowest, kDeadlineS + 1,
                  slowest <= kDeadlineS + 1 ? "ok" : "over"));
  Stop(m);
}

int Run(int argc, char** argv) {
  int timeout = 2, clients = 4;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "-connect-timeout") timeout = std::max(2, std::atoi(argv[i + 1]));
    if (flag == "-clients") clients = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-only") only = argv[i + 1];
  }
  auto db = zv::testutil::TestDatabase::Create("failover");
  if (!db.ok()) Die(db.error().message());
  auto info = zv::pg::ParseConnInfo((*db)->url());
  if (!info.ok()) Die(info.error().message());
  std::printf("%-8s %-34s %8s %8s\n", "case", "", "seconds", "limit");
  if (only.empty() || only == "start") {
    StartCase(*info, (*db)->url(), timeout, false);
    StartCase(*info, (*db)->url(), timeout, true);
  }
  if (only.empty() || only == "serving") ServingCase(*info, (*db)->url(), timeout, clients);
  (void)(*db)->Drop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
