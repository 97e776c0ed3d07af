// Bearer authentication with 20 live tokens, on a fresh migrated database on the server of
// ZV_TEST_DATABASE_URL: the first use of the token the search tries last, a use of a text
// verified before, a junk text of the right form the first time and when repeated, and one
// key derivation for scale. Prints the time of each and the ratio of one derivation to a
// verified use (target: at least 1,000).
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/tokens_bench.

#include <benchmark/benchmark.h>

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

constexpr int kLiveTokens = 20;

struct Env {
  std::unique_ptr<zv::testutil::TestDatabase> db;
  std::shared_ptr<zv::pg::Pool> pool;
  std::unique_ptr<zv::store::Client> client;
  std::vector<std::string> texts;  // in creation order
  std::string last;                // the text the search tries last
};

Env& TheEnv() {
  static Env* env = [] {
    auto* e = new Env;
    auto db = zv::testutil::TestDatabase::Create("tokbench");
    if (!db.ok()) {
      std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
      std::exit(1);
    }
    e->db = std::move(db).value();
    e->pool = std::shared_ptr<zv::pg::Pool>(e->db->NewPool().value());
    e->client = std::make_unique<zv::store::Client>(
        zv::store::NewClient({zv::store::Driver(zv::store::NewPgDriver(e->pool))}));
    const Context ctx = Context::Background();
    if (auto r = e->client->Schema.Create(ctx); !r.ok()) {
      std::fprintf(stderr, "migrate: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    Tokens tokens = zv::service::NewTokens(*e->client);
    for (int i = 0; i < kLiveTokens; ++i) {
      auto t = tokens.Create(ctx, "bench-" + std::to_string(i), zv::tokens::AllScopes());
      if (!t.ok()) std::exit(1);
      e->texts.push_back(t->text);
    }
    // The order in which the search meets the live tokens is the database's.
    auto live = e->client->ApiToken.Query().Where(zv::store::apitoken::RevokedAtIsNil()).All(ctx);
    for (size_t i = 0; i < e->texts.size(); ++i) {
      if (*zv::tokens::Verify(e->texts[i], live->back().hash)) e->last = e->texts[i];
    }
    return e;
  }();
  return *env;
}

void Check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("unexpected result");
}

void BM_FirstUse(benchmark::State& state) {
  Env& env = TheEnv();
  for (auto _ : state) {
    state.PauseTiming();
    Tokens fresh = zv::service::NewTokens(*env.client);
    state.ResumeTiming();
    Check(state, fresh.Authenticate(Context::Background(), env.last).ok());
  }
}

void BM_VerifiedUse(benchmark::State& state) {
  Env& env = TheEnv();
  Tokens tokens = zv::service::NewTokens(*env.client);
  Check(state, tokens.Authenticate(Context::Background(), env.last).ok());
  for (auto _ : state) Check(state, tokens.Authenticate(Context::Background(), env.last).ok());
}

void BM_JunkFirst(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string junk = "zv_" + std::string(32, 'j');
  for (auto _ : state) {
    state.PauseTiming();
    Tokens fresh = zv::service::NewTokens(*env.client);
    state.ResumeTiming();
    Check(state, !fresh.Authenticate(Context::Background(), junk).ok());
  }
}

void BM_JunkRepeated(benchmark::State& state) {
  Env& env = TheEnv();
  Tokens tokens = zv::service::NewTokens(*env.client);
  const std::string junk = "zv_" + std::string(32, 'j');
  Check(state, !tokens.Authenticate(Context::Background(), junk).ok());
  for (auto _ : state) Check(state, !tokens.Authenticate(Context::Background(), junk).ok());
}

void BM_OneDerivation(benchmark::State& state) {
  Env& env = TheEnv();
  auto stored = env.client->ApiToken.Query().First(Context::Background());
  for (auto _ : state) {
    auto r = zv::tokens::Verify("zv_" + std::string(32, 'j'), stored->hash);
    Check(state, r.ok());
  }
}

BENCHMARK(BM_OneDerivation)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_FirstUse)->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_VerifiedUse)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_JunkFirst)->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_JunkRepeated)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Collects the real time per call for the summary line.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      us_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  void PrintSummary() const {
    auto get = [&](const char* n) {
      auto it = us_.find(n);
      return it == us_.end() ? 0.0 : it->second;
    };
    std::printf(
        "live=%d derivation=%.1fus first_use=%.1fus verified_use=%.1fus junk_first=%.1fus "
        "junk_repeated=%.2fus derivation/verified_use=%.0fx\n",
        kLiveTokens, get("BM_OneDerivation"), get("BM_FirstUse"), get("BM_VerifiedUse"),
        get("BM_JunkFirst"), get("BM_JunkRepeated"),
        get("BM_OneDerivation") / get("BM_VerifiedUse"));
  }

 private:
  std::map<std::string, double> us_;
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
