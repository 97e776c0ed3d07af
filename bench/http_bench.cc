// The manager's HTTP handler on loopback: GET /healthz and an authenticated
// GET /api/v1/links/{code} from 64 kept-alive connections, then /healthz again while 500
// idle connections are open; /healthz beside a bare Boost.Beast server with as many I/O
// threads (target 0.9). Then, on a server with the default connection caps, /healthz alone
// and beside 512 connections from 8 addresses that stall in each phase of a request
// (re-opened as the server drops them), with GET /api/v1/auth/me from another address
// meanwhile; each phase is held to at least 0.7 of /healthz alone, measured right before it.
// Prints requests per second and the 99th percentile latency.
// The server, the measuring clients and the stalling connections each run on CPUs of their
// own, the stalling ones in a process of their own (this program again, with -flood), so
// that what the flood itself costs to send is not taken from the server or its clients: by
// default a quarter of the CPUs this process may use for the server (as many I/O threads),
// a quarter for the flood, the rest for the clients; -server-cpus, -client-cpus and
// -flood-cpus (lists such as 0-3,8) set them; -phase N runs the flood's N-th phase only. With fewer
// than 4 CPUs all share them. Needs ZV_TEST_DATABASE_URL (the schema is created in that database;
// one link and one token are added to it).

#include <fmt/format.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bare_server.h"
#include "internal/manager/api/api.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/pg/pg.h"
#include "internal/testutil/flood.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/process.h"
#include "store/driver.h"
#include "store/runtime.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(3);
// Each phase of the flood: turns of /healthz alone and beside it, each this long. With two
// turns a phase's ratio moved by up to 0.1 from run to run on a shared machine, as /healthz
// alone did; four halve that.
constexpr int kPhaseTurns = 4;
constexpr auto kPhaseRun = std::chrono::seconds(2);
constexpr int kClients = 64;
constexpr int kIdle = 500;
// How long a flood process lives at most, should its parent not end it.
constexpr unsigned kFloodLifetimeSeconds = 120;

// A set of CPUs, from a list such as "0-3,8"; empty: no pinning.
struct Cpus {
  std::vector<int> ids;

  static Cpus Parse(std::string_view list) {
    Cpus c;
    while (!list.empty()) {
      const size_t comma = std::min(list.find(','), list.size());
      const std::string part(list.substr(0, comma));
      list.remove_prefix(std::min(list.size(), comma + 1));
      const size_t dash = part.find('-');
      const int first = std::atoi(part.c_str());
      const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
      for (int i = first; i <= last; ++i) c.ids.push_back(i);
    }
    return c;
  }
  // The CPUs this thread may run on.
  static Cpus Allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    Cpus c;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return c;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) c.ids.push_back(i);
    }
    return c;
  }
  Cpus Slice(size_t from, size_t n) const {
    Cpus c;
    for (size_t i = from; i < std::min(ids.size(), from + n); ++i) c.ids.push_back(ids[i]);
    return c;
  }
  // Runs the calling thread (and the threads it starts from now on) on these CPUs.
  void Pin() const {
    if (ids.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i : ids) CPU_SET(i, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "http_bench: sched_setaffinity: %s\n", std::strerror(errno));
    }
  }
  std::string Text() const {
    if (ids.empty()) return "any";
    std::string t;
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
      if (!t.empty()) t += ',';
      t += std::to_string(ids[i]);
      if (j > i) t += "-" + std::to_string(ids[j]);
      i = j + 1;
    }
    return t;
  }
};

// Where each side runs.
struct Placement {
  Cpus server, clients, flood;
};

Placement Place(int argc, char** argv) {
  Placement p;
  const Cpus all = Cpus::Allowed();
  if (all.ids.size() >= 4) {
    const size_t quarter = all.ids.size() / 4;
    p.server = all.Slice(0, quarter);
    p.flood = all.Slice(quarter, quarter);
    p.clients = all.Slice(2 * quarter, all.ids.size());
  }
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-server-cpus") p.server = Cpus::Parse(argv[i + 1]);
    if (flag == "-client-cpus") p.clients = Cpus::Parse(argv[i + 1]);
    if (flag == "-flood-cpus") p.flood = Cpus::Parse(argv[i + 1]);
  }
  return p;
}

const Cpus* client_cpus = nullptr;  // what the measuring clients run on

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  int failures = 0;
  // Answers per second of CPU time that the rest of the process (the server) used meanwhile:
  // what a machine shared with other work changes little.
  double per_cpu_s = 0;
};

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// `clients` connections, each sending `request` again and again for `run`; from the addresses
// of `sources` in turn when given. The clients run on client_cpus.
Figures Load(const std::string& addr, const std::string& request, int clients,
             const std::vector<std::string>& sources = {}, Duration run = kRun) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failures = 0;
  std::vector<double> client_cpu(clients);
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const auto end = Clock::now() + run;
  {
    std::vector<std::jthread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        if (client_cpus != nullptr) client_cpus->Pin();
        try {
          api::testclient::Conn c(addr, sources.empty() ? "" : sources[i % sources.size()]);
          while (Clock::now() < end) {
            auto t0 = Clock::now();
            c.SendRaw(request);
            auto r = c.Read();
            if (r.status != 200) ++failures;
            lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
        } catch (const std::exception&) {
          ++failures;
        }
        client_cpu[i] = CpuSeconds(RUSAGE_THREAD);
      });
    }
  }
  double server_cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
  for (double c : client_cpu) server_cpu -= c;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(run).count();
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  if (server_cpu > 0) f.per_cpu_s = static_cast<double>(all.size()) / server_cpu;
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-44s %10.0f req/s   p99 %7.2f ms   failures %d   %8.0f per CPU s\n", name, f.rps,
              f.p99_ms, f.failures, f.per_cpu_s);
  std::fflush(stdout);
}

// A ratio beside its lower limit.
std::string Verdict(double ratio, double limit) {
  return fmt::format("{:.3f} (target >= {:.2f}: {})", ratio, limit,
                     ratio >= limit ? "ok" : "under");
}

void RaiseFileLimit() {
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
}

// -flood ADDR PHASE CPUS: the stalling connections of StallPhases()[PHASE] against ADDR, on
// CPUS, until killed (or its parent ends); the credentials in ZV_BENCH_AUTH.
int Flood(char** argv) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  Cpus::Parse(argv[4]).Pin();
  RaiseFileLimit();
  const char* auth = std::getenv("ZV_BENCH_AUTH");
  const auto phases = testutil::StallPhases(auth != nullptr ? auth : "");
  const size_t phase = static_cast<size_t>(std::atoi(argv[3]));
  if (phase >= phases.size()) return 2;
  testutil::StallFlood flood(argv[2], phases[phase]);
  std::printf("flooding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(kFloodLifetimeSeconds));
  return 0;
}

int Main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "-flood") return Flood(argv);
  const char* url = std::getenv("ZV_TEST_DATABASE_URL");
  if (url == nullptr) {
    std::fprintf(stderr, "http_bench: ZV_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  const Placement place = Place(argc, argv);
  int only_phase = -1;  // -phase N: that phase of the flood only (for a profiler)
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-phase") only_phase = std::atoi(argv[i + 1]);
  }
  if (const size_t count = testutil::StallPhases("").size();
      only_phase >= static_cast<int>(count)) {
    std::fprintf(stderr, "http_bench: -phase %d: the phases are 0 to %zu\n", only_phase, count - 1);
    return 2;
  }
  client_cpus = &place.clients;
  const size_t io_threads = place.server.ids.size();  // 0: the server's default
  std::printf(
      "server on CPUs %s (%s I/O threads), clients on %s, flood on %s (a process of its own)\n",
      place.server.Text().c_str(), io_threads > 0 ? std::to_string(io_threads).c_str() : "default",
      place.clients.Text().c_str(), place.flood.Text().c_str());
  // Everything this thread starts from here on serves: the pool, the servers, their workers.
  place.server.Pin();
  RaiseFileLimit();

  auto pool = pg::NewPool(url, {.max_open = 16, .max_idle = 16});
  if (!pool.ok()) {
    std::fprintf(stderr, "http_bench: %s\n", pool.error().message().c_str());
    return 1;
  }
  std::shared_ptr<pg::Pool> db(std::move(pool).value());
  store::Client client = store::NewClient({store::Driver(store::NewPgDriver(db))});
  const Context ctx = Context::Background();
  if (auto r = client.Schema.Create(ctx); !r.ok()) {
    std::fprintf(stderr, "http_bench: %s\n", r.error().message().c_str());
    return 1;
  }
  auto links = std::make_shared<service::Links>(service::NewLinks(client, std::nullopt, 6));
  auto tokens = std::make_shared<service::Tokens>(service::NewTokens(client));
  auto deps = [&] {
    api::Deps d;
    d.Links = links;
    d.Tokens = tokens;
    d.Stats = std::make_shared<service::Stats>(service::NewStats(client));
    d.Nodes = std::make_shared<service::Nodes>(service::NewNodes(client));
    log::Options quiet;
    quiet.level = log::Level::kError;
    d.Log = log::Logger(quiet);
    static const api::RateLimit kNoLimit{1e9, 1000000000};
    d.RateLimit = &kNoLimit;
    return d;
  };
  auto link = links->Create(ctx, {.TargetURL = "https://example.com/bench"});
  auto token = tokens->Create(ctx, "bench", {"links:read"});
  if (!link.ok() || !token.ok()) {
    std::fprintf(stderr, "http_bench: could not add the link and the token\n");
    return 1;
  }

  // Each request in its route's lane, as start-up serves them.
  api::ServerOptions o;
  o.io_threads = io_threads;
  o.max_connections = kIdle + kClients + 16;
  o.max_connections_per_address = o.max_connections;  // every client is 127.0.0.1
  api::testclient::RunningServer s(api::New(deps()), o);
  bench::BareServer bare(io_threads);

  const std::string health = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string get = "GET /api/v1/links/" + link->code +
                          " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token->text +
                          "\r\n\r\n";
  // In turns, so that the rest of the machine's load weighs on both alike.
  {
    Figures ours, theirs;
    constexpr int kTurns = 3;
    for (int i = 0; i < kTurns; ++i) {
      const Figures a = Load(s.addr(), health, kClients);
      const Figures b = Load(bare.addr(), health, kClients);
      ours.rps += a.rps / kTurns;
      ours.per_cpu_s += a.per_cpu_s / kTurns;
      ours.p99_ms = std::max(ours.p99_ms, a.p99_ms);
      ours.failures += a.failures;
      theirs.rps += b.rps / kTurns;
      theirs.per_cpu_s += b.per_cpu_s / kTurns;
      theirs.p99_ms = std::max(theirs.p99_ms, b.p99_ms);
      theirs.failures += b.failures;
    }
    Print("GET /healthz, 64 connections", ours);
    Print("  the bare server, 64 connections", theirs);
    std::printf("%-44s %s\n", "  /healthz beside the bare server",
                Verdict(theirs.rps > 0 ? ours.rps / theirs.rps : 0.0, 0.9).c_str());
    std::printf(
        "%-44s %s\n", "    the same per CPU second",
        Verdict(theirs.per_cpu_s > 0 ? ours.per_cpu_s / theirs.per_cpu_s : 0.0, 0.9).c_str());
  }
  // The token's first use searches for it; the figures are of the uses after. (64 first uses
  // at once from one address would mostly be told to come back: few searches may run.)
  {
    api::testclient::Conn warm(s.addr());
    warm.SendRaw(get);
    (void)warm.Read();
  }
  Print("GET /api/v1/links/{code}, 64 connections", Load(s.addr(), get, kClients));
  {
    std::vector<std::unique_ptr<api::testclient::Conn>> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i)
      idle.push_back(std::make_unique<api::testclient::Conn>(s.addr()));
    Print("GET /healthz, 64 connections, 500 idle", Load(s.addr(), health, kClients));
  }

  api::ServerOptions capped;  // the default caps: 512 connections, 64 from one address
  capped.io_threads = io_threads;
  api::testclient::RunningServer c(api::New(deps()), capped);
  // From 8 addresses, each holding fewer connections than one of the flood's.
  std::vector<std::string> clients;
  for (int a = 11; a < 19; ++a) clients.push_back("127.0.0." + std::to_string(a));
  Print("GET /healthz, 64 conns of 8 addresses", Load(c.addr(), health, kClients, clients));
  const std::string me = "GET /api/v1/auth/me HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
                         token->text + "\r\n\r\n";
  const std::string auth = "Authorization: Bearer " + token->text + "\r\n";
  char self[4096];
  const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) {
    std::fprintf(stderr, "http_bench: cannot find its own program\n");
    return 1;
  }
  self[self_len] = '\0';
  // Each phase of a request in which 512 connections of 8 more addresses stall (three
  // silent, three a byte a second, two without end), with GET /api/v1/auth/me from another
  // address meanwhile, beside /healthz alone right before it; the worst phase is held to
  // its limit.
  double worst = 1e9, worst_cpu = 1e9;
  std::string worst_phase, worst_cpu_phase;
  int all_tries = 0, all_answered = 0;
  const auto phases = testutil::StallPhases(auth);
  for (size_t p = 0; p < phases.size(); ++p) {
    if (only_phase >= 0 && p != static_cast<size_t>(only_phase)) continue;
    // Alone and beside in turns, so that the rest of the machine's load weighs on both alike.
    double alone_rps = 0, beside_rps = 0, alone_cpu = 0, beside_cpu = 0;
    int tries = 0, answered = 0;
    for (int turn = 0; turn < kPhaseTurns; ++turn) {
      const Figures alone = Load(c.addr(), health, kClients, clients, kPhaseRun);
      alone_rps += alone.rps / kPhaseTurns;
      alone_cpu += alone.per_cpu_s / kPhaseTurns;
      testutil::Child flood(self, {"-flood", c.addr(), std::to_string(p), place.flood.Text()},
                            {{"ZV_BENCH_AUTH", auth}});
      if (!flood.WaitForStdout("flooding", std::chrono::seconds(10))) {
        std::fprintf(stderr, "http_bench: the flood did not start: %s\n", flood.Stderr().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // every slot taken
      std::atomic<bool> done = false;
      std::jthread bystander([&] {
        client_cpus->Pin();
        while (!done) {
          ++tries;
          try {
            api::testclient::Conn b(c.addr(), "127.0.0.10");
            b.SendRaw(me);
            answered += b.Read().status == 200;
          } catch (const std::exception&) {
            // Closed unanswered: a failed try.
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      const Figures beside = Load(c.addr(), health, kClients, clients, kPhaseRun);
      beside_rps += beside.rps / kPhaseTurns;
      beside_cpu += beside.per_cpu_s / kPhaseTurns;
      done = true;
      bystander.join();
      flood.Signal(SIGKILL);
      (void)flood.Wait(std::chrono::seconds(5));
      // The server closes the flood's connections before the next turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double ratio = alone_rps > 0 ? beside_rps / alone_rps : 0.0;
    const double cpu_ratio = alone_cpu > 0 ? beside_cpu / alone_cpu : 0.0;
    std::printf(
        "  beside 512 stalling in %-28s %8.0f req/s  %5.2f of alone (%.0f), per CPU s %5.2f  "
        "auth/me %d of %d\n",
        phases[p].name, beside_rps, ratio, alone_rps, cpu_ratio, answered, tries);
    std::fflush(stdout);
    if (ratio < worst) {
      worst = ratio;
      worst_phase = phases[p].name;
    }
    if (cpu_ratio < worst_cpu) {
      worst_cpu = cpu_ratio;
      worst_cpu_phase = phases[p].name;
    }
    all_tries += tries;
    all_answered += answered;
  }
  std::printf("%-44s %s, %s\n", "  worst phase beside / alone", Verdict(worst, 0.7).c_str(),
              worst_phase.c_str());
  std::printf("%-44s %s, %s\n", "    the same per CPU second of the server",
              Verdict(worst_cpu, 0.7).c_str(), worst_cpu_phase.c_str());
  std::printf("%-44s %4d of %d\n", "  GET /api/v1/auth/me answered meanwhile", all_answered,
              all_tries);
  (void)links->Delete(ctx, link->code);
  return 0;
}

}  // namespace
}  // namespace zv

// A failure that throws (the servers and clients here throw on a socket's failure) is
// reported, not left to terminate the process.
int main(int argc, char** argv) {
  try {
    return zv::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_bench: %s\n", e.what());
    return 1;
  }
}
