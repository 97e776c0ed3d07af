// Bearer authentication with 1,000 live tokens, on a fresh migrated database on the server of
// ZV_TEST_DATABASE_URL: the first use of a token (one read and one key derivation, target:
// under 100 ms), a use of a text verified before, junk texts of the right form (each new, so
// none is answered from memory; on one thread and on four), the same junk text repeated, and
// one key derivation for scale. Counts the derivations each makes. Prints the time of each,
// junk texts per second, the ratio of one derivation to a verified use (target: at least
// 1,000), and what a junk text would cost if every live token had to be tried.
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/tokens_bench.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/manager/service/tokens.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"

namespace {

using zv::Context;
using zv::service::Tokens;

constexpr int kLiveTokens = 1000;

std::atomic<int64_t> derivations{0};

Tokens Counted(const zv::store::Client& client) {
  return Tokens(
      client, [] { return zv::Now(); },
      [](const Context& ctx, std::string_view text, std::string_view hash) {
        derivations.fetch_add(1, std::memory_order_relaxed);
        return zv::tokens::Verify(ctx, text, hash);
      });
}

struct Env {
  std::unique_ptr<zv::testutil::TestDatabase> db;
  std::shared_ptr<zv::pg::Pool> pool;
  std::unique_ptr<zv::store::Client> client;
  std::vector<std::string> texts;  // tokens made by the service, with real hashes
  std::unique_ptr<Tokens> shared;  // one service for every thread of a run
};

[[noreturn]] void Fail(const char* what, const zv::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

Env& TheEnv() {
  static Env* env = [] {
    auto* e = new Env;
    auto db = zv::testutil::TestDatabase::Create("tokbench");
    if (!db.ok()) Fail("database", db.error());
    e->db = std::move(db).value();
    e->pool = std::shared_ptr<zv::pg::Pool>(e->db->NewPool().value());
    e->client = std::make_unique<zv::store::Client>(
        zv::store::NewClient({zv::store::Driver(zv::store::NewPgDriver(e->pool))}));
    const Context ctx = Context::Background();
    if (auto r = e->client->Schema.Create(ctx); !r.ok()) Fail("migrate", r.error());
    // Most live tokens are rows of the same shape whose hashes no text here ever reaches: a
    // junk text or a token's text meets only the row its key names.
    constexpr int kMade = 20;
    for (int i = 0; i < kLiveTokens - kMade; ++i) {
      auto text = zv::tokens::Mint();
      if (!text.ok()) Fail("mint", text.error());
      auto t = e->client->ApiToken.Create()
                   .SetName(fmt::format("filler-{}", i))
                   .SetHash(fmt::format(
                       "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA${:043d}", i))
                   .SetScopes({"links:read"})
                   .SetLookupKey(*zv::tokens::LookupKey(*text))
                   .Save(ctx);
      if (!t.ok()) Fail("insert", t.error());
    }
    Tokens tokens = zv::service::NewTokens(*e->client);
    for (int i = 0; i < kMade; ++i) {
      auto t = tokens.Create(ctx, "bench-" + std::to_string(i), zv::tokens::AllScopes());
      if (!t.ok()) Fail("create", t.error());
      e->texts.push_back(t->text);
    }
    e->shared = std::make_unique<Tokens>(Counted(*e->client));
    return e;
  }();
  return *env;
}

void Check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("unexpected result");
}

// Derivations per iteration, as a counter of the run.
void CountDerivations(benchmark::State& state, int64_t before) {
  state.counters["derivations"] = benchmark::Counter(
      static_cast<double>(derivations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_FirstUse(benchmark::State& state) {
  Env& env = TheEnv();
  const int64_t before = derivations.load();
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Tokens fresh = Counted(*env.client);
    const std::string& text = env.texts[n++ % env.texts.size()];
    state.ResumeTiming();
    Check(state, fresh.Authenticate(Context::Background(), text).ok());
  }
  CountDerivations(state, before);
}

void BM_VerifiedUse(benchmark::State& state) {
  Env& env = TheEnv();
  Tokens tokens = Counted(*env.client);
  Check(state, tokens.Authenticate(Context::Background(), env.texts[0]).ok());
  const int64_t before = derivations.load();
  for (auto _ : state) Check(state, tokens.Authenticate(Context::Background(), env.texts[0]).ok());
  CountDerivations(state, before);
}

// A new junk text each time, so that no refusal is remembered; threads share one service.
void BM_Junk(benchmark::State& state) {
  Tokens& shared = *TheEnv().shared;
  const int64_t before = derivations.load();
  static std::atomic<int64_t> next{0};
  for (auto _ : state) {
    const std::string junk = fmt::format("zv_{:032d}", next.fetch_add(1));
    Check(state, !shared.Authenticate(Context::Background(), junk).ok());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) CountDerivations(state, before);
}

void BM_JunkRepeated(benchmark::State& state) {
  Env& env = TheEnv();
  Tokens tokens = Counted(*env.client);
  const std::string junk = "zv_" + std::string(32, 'j');
  Check(state, !tokens.Authenticate(Context::Background(), junk).ok());
  for (auto _ : state) Check(state, !tokens.Authenticate(Context::Background(), junk).ok());
}

void BM_OneDerivation(benchmark::State& state) {
  Env& env = TheEnv();
  auto stored = env.client->ApiToken.Query()
                    .Where(zv::store::apitoken::Name("bench-0"))
                    .First(Context::Background());
  for (auto _ : state) {
    auto r = zv::tokens::Verify("zv_" + std::string(32, 'j'), stored->hash);
    Check(state, r.ok());
  }
}

BENCHMARK(BM_OneDerivation)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_FirstUse)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_VerifiedUse)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Junk)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Junk)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime()->Threads(4);
BENCHMARK(BM_JunkRepeated)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Collects the real time per call and the rates for the summary line.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name + (r.threads > 1 ? "/threads" : "");
      us_[name] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) {
        rate_[name] = it->second.value;
      }
      if (auto it = r.counters.find("derivations"); it != r.counters.end()) {
        derivations_[name] = it->second.value;
      }
    }
  }
  void PrintSummary() const {
    auto get = [](const std::map<std::string, double>& m, const char* n) {
      auto it = m.find(n);
      return it == m.end() ? 0.0 : it->second;
    };
    const double first_ms = get(us_, "BM_FirstUse") / 1000;
    std::printf(
        "live=%d derivation=%.1fus first_use=%.2fms (target < 100 ms: %s, derivations %.0f) "
        "verified_use=%.1fus junk=%.0f/s junk_4_threads=%.0f/s (derivations %.0f) "
        "junk_repeated=%.2fus derivation/verified_use=%.0fx "
        "junk_if_every_token_were_tried=%.1fs\n",
        kLiveTokens, get(us_, "BM_OneDerivation"), first_ms, first_ms < 100 ? "met" : "MISSED",
        get(derivations_, "BM_FirstUse"), get(us_, "BM_VerifiedUse"), get(rate_, "BM_Junk"),
        get(rate_, "BM_Junk/threads"), get(derivations_, "BM_Junk"), get(us_, "BM_JunkRepeated"),
        get(us_, "BM_OneDerivation") / get(us_, "BM_VerifiedUse"),
        kLiveTokens * get(us_, "BM_OneDerivation") / 1e6);
  }

 private:
  std::map<std::string, double> us_, rate_, derivations_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  (void)TheEnv().client->Close();
  (void)TheEnv().db->Drop();
  return 0;
}
