// The manager's HTTP handler on loopback: GET /healthz and an authenticated
// GET /api/v1/links/{code} from 64 kept-alive connections, then /healthz again while 500
// idle connections are open. Then, on a server with the default connection caps, /healthz
// alone and beside 512 connections from 8 addresses that stall in each phase of a request
// (re-opened as the server drops them), with GET /api/v1/auth/me from another address
// meanwhile; the worst phase is held to at least 0.7 of /healthz alone. Prints requests per
// second and the 99th percentile latency.
// Needs ZV_TEST_DATABASE_URL (the schema is created in that database; one link and one token
// are added to it).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/api/api.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/pg/pg.h"
#include "internal/testutil/flood.h"
#include "internal/testutil/http_client.h"
#include "store/driver.h"
#include "store/runtime.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(3);
constexpr int kClients = 64;
constexpr int kIdle = 500;

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  int failures = 0;
};

// `clients` connections, each sending `request` again and again for kRun; from the addresses
// of `sources` in turn when given.
Figures Load(const std::string& addr, const std::string& request, int clients,
             const std::vector<std::string>& sources = {}) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failures = 0;
  const auto end = Clock::now() + kRun;
  {
    std::vector<std::jthread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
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
      });
    }
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(kRun).count();
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-44s %10.0f req/s   p99 %7.2f ms   failures %d\n", name, f.rps, f.p99_ms,
              f.failures);
}

int Main() {
  const char* url = std::getenv("ZV_TEST_DATABASE_URL");
  if (url == nullptr) {
    std::fprintf(stderr, "http_bench: ZV_TEST_DATABASE_URL is not set\n");
    return 1;
  }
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
  o.max_connections = kIdle + kClients + 16;
  o.max_connections_per_address = o.max_connections;  // every client is 127.0.0.1
  api::testclient::RunningServer s(api::New(deps()), o);

  const std::string health = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string get = "GET /api/v1/links/" + link->code +
                          " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token->text +
                          "\r\n\r\n";
  Print("GET /healthz, 64 connections", Load(s.addr(), health, kClients));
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

  // Both ends of every flood connection live in this process.
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  api::ServerOptions capped;  // the default caps: 512 connections, 64 from one address
  api::testclient::RunningServer c(api::New(deps()), capped);
  // From 8 addresses, each holding fewer connections than one of the flood's.
  std::vector<std::string> clients;
  for (int a = 11; a < 19; ++a) clients.push_back("127.0.0." + std::to_string(a));
  const Figures alone = Load(c.addr(), health, kClients, clients);
  Print("GET /healthz, 64 conns of 8 addresses", alone);
  const std::string me = "GET /api/v1/auth/me HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
                         token->text + "\r\n\r\n";
  // Each phase of a request in which 512 connections of 8 more addresses stall (three
  // silent, three a byte a second, two without end), with GET /api/v1/auth/me from another
  // address meanwhile; the worst phase is held to its limit.
  double worst = 1e9;
  std::string worst_phase;
  int all_tries = 0, all_answered = 0;
  for (const testutil::StallPhase& phase :
       testutil::StallPhases("Authorization: Bearer " + token->text + "\r\n")) {
    testutil::StallFlood flood(c.addr(), phase);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every slot taken
    std::atomic<bool> done = false;
    int tries = 0, answered = 0;
    std::jthread bystander([&] {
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
    const Figures beside = Load(c.addr(), health, kClients, clients);
    done = true;
    bystander.join();
    const double ratio = alone.rps > 0 ? beside.rps / alone.rps : 0.0;
    std::printf("  beside 512 stalling in %-28s %8.0f req/s  %5.2f of alone  auth/me %d of %d\n",
                phase.name, beside.rps, ratio, answered, tries);
    if (ratio < worst) {
      worst = ratio;
      worst_phase = phase.name;
    }
    all_tries += tries;
    all_answered += answered;
  }
  std::printf("%-44s %10.2f (target >= 0.70; %s)\n", "  worst phase beside / alone", worst,
              worst_phase.c_str());
  std::printf("%-44s %4d of %d\n", "  GET /api/v1/auth/me answered meanwhile", all_answered,
              all_tries);
  (void)links->Delete(ctx, link->code);
  return 0;
}

}  // namespace
}  // namespace zv

int main() { return zv::Main(); }
