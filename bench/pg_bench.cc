// A one-row parameterised SELECT through the pool against the same statement through bare
// libpq on one connection, in one run; prints the ratio of their times per round trip. Then
// 16 callers at once on a pool of 16, their statements counted as those of one client
// (as the API counts an address's) against the same callers as no client's: what the
// client's share of the pool costs a client that is alone (target: 0.95 of the throughput).
// Needs ZV_TEST_DATABASE_URL.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pg/pg.h"

namespace {

constexpr const char* kQuery = "SELECT $1::int8 + 1, 'link'::text";

std::string ServerURL() {
  const char* url = std::getenv("ZV_TEST_DATABASE_URL");
  return url == nullptr ? std::string() : std::string(url);
}

void BM_Pool(benchmark::State& state) {
  auto pool = zv::pg::NewPool(ServerURL(), {.max_open = 1, .max_idle = 1});
  if (!pool.ok()) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  const zv::Context ctx = zv::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    auto rows = (*pool)->Query(ctx, kQuery, {i});
    if (!rows.ok()) {
      state.SkipWithError(rows.error().message().c_str());
      return;
    }
    auto v = (*rows)[0].Int64(0);
    if (!v.ok() || *v != i + 1) {
      state.SkipWithError("wrong answer");
      return;
    }
    benchmark::DoNotOptimize((*rows)[0].Text(1));
    ++i;
  }
}

// The pool that the callers of one run share, made by the first of them.
zv::pg::Pool* SharedPool(benchmark::State& state) {
  static auto* pool = [] {
    auto p = zv::pg::NewPool(ServerURL(), {.max_open = 16, .max_idle = 16});
    return p.ok() ? std::move(p).value().release() : nullptr;
  }();
  if (pool == nullptr) state.SkipWithError("no pool");
  return pool;
}

// Each of the run's threads a caller; with `state.range(0)`, all of them one client's.
void BM_Callers(benchmark::State& state) {
  zv::pg::Pool* pool = SharedPool(state);
  if (pool == nullptr) return;
  const zv::Context bg = zv::Context::Background();
  const zv::Context ctx = state.range(0) != 0 ? zv::pg::WithClient(bg, "127.0.0.1") : bg;
  int64_t i = 0;
  for (auto _ : state) {
    auto rows = pool->Query(ctx, kQuery, {i});
    if (!rows.ok()) {
      state.SkipWithError(rows.error().message().c_str());
      return;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareLibpq(benchmark::State& state) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(ServerURL().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  const Oid types[1] = {20};
  int64_t i = 0;
  for (auto _ : state) {
    const std::string arg = std::to_string(i);
    const char* values[1] = {arg.c_str()};
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn.get(), kQuery, 1, types, values, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK ||
        std::strtoll(PQgetvalue(res.get(), 0, 0), nullptr, 10) != i + 1) {
      state.SkipWithError("query failed");
      return;
    }
    benchmark::DoNotOptimize(PQgetvalue(res.get(), 0, 1));
    ++i;
  }
}

// Round trips are dominated by the loopback and the server, which other load on the machine
// disturbs: repetitions in random interleaving, and the ratio of the medians.
BENCHMARK(BM_BareLibpq)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Pool)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Callers)->Arg(0)->Arg(1)->Threads(16)->UseRealTime()->Repetitions(7);

// Prints as usual and keeps each benchmark's median real time per iteration (or its single
// run's, when run without repetitions) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration) {
        singles[name] = r.GetAdjustedRealTime();
      }
    }
  }
  double Time(const std::string& name) const {
    if (auto it = medians.find(name); it != medians.end()) return it->second;
    if (auto it = singles.find(name); it != singles.end()) return it->second;
    return 0;
  }
  std::map<std::string, double> medians, singles;
};

}  // namespace

int main(int argc, char** argv) {
  if (ServerURL().empty()) {
    std::fprintf(stderr, "pg_bench: ZV_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double bare = reporter.Time("BM_BareLibpq"), pool = reporter.Time("BM_Pool");
  if (bare > 0 && pool > 0) {
    std::printf("pool / bare libpq time per round trip: %.3f (target <= 1.10)\n", pool / bare);
  }
  // Real time per iteration of one thread: the callers' throughput is its inverse.
  const double none = reporter.Time("BM_Callers/0"), one = reporter.Time("BM_Callers/1");
  if (none > 0 && one > 0) {
    const double ratio = none / one;
    std::printf("16 callers, one client's / no client's throughput: %.3f (target >= 0.95: %s)\n",
                ratio, ratio >= 0.95 ? "ok" : "under");
  }
  if (bare <= 0 && pool <= 0 && none <= 0 && one <= 0) {
    std::fprintf(stderr, "pg_bench: a benchmark failed\n");
    return 1;
  }
  return 0;
}
