// Argon2id verification at the stored parameters (64 MiB, 1 pass, 4 lanes): our pooled,
// pre-faulted work area against a fresh libargon2 call that maps and faults its memory each
// time, at 1 and 8 threads. Prints verifications per second and the ratio per thread count.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/manager/tokens/tokens.h"

namespace {

const std::string& StoredHash() {
  static const std::string h = *zv::tokens::Hash("bench-password");
  return h;
}

void BM_VerifyPooled(benchmark::State& state) {
  const std::string& h = StoredHash();
  for (auto _ : state) {
    auto ok = zv::tokens::Verify("bench-password", h);
    if (!ok.ok() || !*ok) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyFresh(benchmark::State& state) {
  const std::string& h = StoredHash();
  for (auto _ : state) {
    if (argon2id_verify(h.c_str(), "bench-password", 14) != ARGON2_OK) {
      state.SkipWithError("verification failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VerifyPooled)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_VerifyFresh)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Collects verifications per second by benchmark and thread count for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      rates_[static_cast<int>(r.threads)][name] = it->second.value;
    }
  }
  void PrintSummary() const {
    for (const auto& [threads, by_name] : rates_) {
      auto pooled = by_name.find("BM_VerifyPooled");
      auto fresh = by_name.find("BM_VerifyFresh");
      if (pooled == by_name.end() || fresh == by_name.end()) continue;
      std::printf("threads=%d pooled=%.1f/s fresh=%.1f/s ratio=%.2fx\n", threads, pooled->second,
                  fresh->second, pooled->second / fresh->second);
    }
  }

 private:
  std::map<int, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
