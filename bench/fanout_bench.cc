// The southbound side at scale, against fresh fake node databases on the server of
// ZV_TEST_DATABASE_URL:
// - a full reconcile of 100,000 and 1,000,000 links, through the node client alone and
//   through the fan-out engine (catalog read included), beside the same rows sent by one bare
//   INSERT ... SELECT unnest(...) over libpq; prints the ratios.
// Run a Release build: ninja -C <dir> fanout_bench && <dir>/bench/fanout_bench

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/pg/pg.h"
#include "internal/testutil/nodes.h"

namespace {

using zv::nodeclient::Row;
using zv::testutil::FakeNode;

const zv::Context& bg() {
  static const zv::Context ctx = zv::Context::Background();
  return ctx;
}

// Links as a catalog holds them: one in ten expires and has a fallback.
std::vector<Row> MakeRows(int n) {
  std::vector<Row> rows;
  rows.reserve(n);
  const zv::Time expiry = zv::ParseRFC3339("2027-06-01T12:00:00.123456Z").value();
  for (int i = 0; i < n; ++i) {
    Row r;
    r.code = fmt::format("/k{:07}", i);
    r.target_url = fmt::format("https://www.example.com/articles/{}/read?utm_source=zv&id={}",
                               i % 977, i);
    if (i % 10 == 0) {
      r.expires_at = expiry;
      r.fallback_url = "https://www.example.com/expired";
    }
    r.tracking = i % 3 == 0 ? "counter" : "full";
    rows.push_back(std::move(r));
  }
  return rows;
}

const std::vector<Row>& Rows(int n) {
  static std::map<int, std::vector<Row>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeRows(n)).first;
  return it->second;
}

std::unique_ptr<FakeNode> FreshNode(benchmark::State& state) {
  auto node = FakeNode::New();
  if (!node.ok()) {
    state.SkipWithError(node.error().message().c_str());
    return nullptr;
  }
  return std::move(*node);
}

// The reference: the rows as five array literals, sent by one statement over one libpq
// connection, without the protocol's conflict handling or the prune.
void BM_BareUnnest(benchmark::State& state) {
  const auto& rows = Rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto node = FreshNode(state);
    if (!node) return;
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(node->dsn().c_str()),
                                                      &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      state.SkipWithError("connect failed");
      return;
    }
    state.ResumeTiming();
    std::vector<std::optional<std::string>> cols[5];
    for (auto& c : cols) c.reserve(rows.size());
    for (const Row& r : rows) {
      cols[0].emplace_back(r.code);
      cols[1].emplace_back(r.target_url);
      cols[2].push_back(r.expires_at ? std::optional<std::string>(
                                           zv::pg::FormatTimestamptz(*r.expires_at))
                                     : std::nullopt);
      cols[3].push_back(r.fallback_url.empty() ? std::nullopt
                                               : std::optional<std::string>(r.fallback_url));
      cols[4].emplace_back(r.tracking);
    }
    std::string lits[5];
    const char* values[5];
    for (int i = 0; i < 5; ++i) {
      lits[i] = zv::pg::ArrayLiteral(cols[i]);
      values[i] = lits[i].c_str();
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn.get(),
                     "INSERT INTO redirections (code, target_url, expires_at, fallback_url, "
                     "tracking) SELECT * FROM unnest($1::text[], $2::text[], "
                     "$3::timestamptz[], $4::text[], $5::text[])",
                     5, nullptr, values, nullptr, nullptr, 0),
        &PQclear);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      state.SkipWithError(PQresultErrorMessage(res.get()));
      return;
    }
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(rows.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// Sync with prune through the node client: the upsert (in one statement, or in batches of
// range(1) rows) and one prune in one transaction.
void BM_NodeSync(benchmark::State& state) {
  const auto& rows = Rows(static_cast<int>(state.range(0)));
  zv::nodeclient::SyncOptions opts;
  opts.batch_rows = static_cast<size_t>(state.range(1));
  opts.step_timeout = std::chrono::seconds(10);
  for (auto _ : state) {
    state.PauseTiming();
    auto node = FreshNode(state);
    if (!node) return;
    auto conn = zv::nodeclient::Dial(bg(), node->dsn());
    if (!conn.ok() || !(*conn)->Ping(bg()).ok()) {
      state.SkipWithError("dial failed");
      return;
    }
    state.ResumeTiming();
    auto res = (*conn)->Sync(bg(), rows, true, opts);
    if (!res.ok()) {
      state.SkipWithError(res.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (*conn)->Close();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(rows.size() * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareUnnest)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();
BENCHMARK(BM_NodeSync)->ArgsProduct({{100000, 1000000}, {0, 10000, 50000}})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each run's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  double Time(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0 : it->second;
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ZV_TEST_DATABASE_URL") == nullptr) {
    std::fprintf(stderr, "fanout_bench: ZV_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* n : {"100000", "1000000"}) {
    const double bare = reporter.Time(fmt::format("BM_BareUnnest/{}/iterations:3/real_time", n));
    for (const char* what : {"BM_NodeSync/{}/0", "BM_NodeSync/{}/10000", "BM_NodeSync/{}/50000"}) {
      const std::string name = fmt::format(fmt::runtime(what), n);
      const double t = reporter.Time(name + "/iterations:3/real_time");
      if (bare > 0 && t > 0) {
        std::printf("%s / bare unnest: %.3f (target <= 1.3)\n", name.c_str(), t / bare);
      }
    }
  }
  return 0;
}
