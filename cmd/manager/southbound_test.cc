#include "cmd/manager/southbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/manager/fanout/catalog.h"
#include "store/client.h"

namespace zv::manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A clock that jumps to each wake-up at once and ends the run at `end`.
class FakeClock final : public LoopClock {
 public:
  FakeClock(SteadyTime end, CancelFunc stop) : end_(end), stop_(std::move(stop)) {}
  SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(const Context&, SteadyTime until) override {
    std::lock_guard lock(mu_);
    if (until > end_) {
      stop_();
      return;
    }
    now_ = until;
  }
  // Seconds since the start.
  long Seconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - SteadyTime()).count();
  }
  // Lets time pass without the loop, as a slow step would; past the end, the run ends.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    if (now_ > end_) stop_();
  }

 private:
  std::mutex mu_;
  SteadyTime now_{};
  const SteadyTime end_;
  const CancelFunc stop_;
};

// Records each time the engine (a refresh) or the aggregator (a pull) reads the nodes, with
// the fake time; there are no nodes, so nothing else is read.
class RecordingCatalog final : public fanout::Catalog {
 public:
  RecordingCatalog(std::string what, FakeClock*& clock, std::vector<std::string>& events,
                   std::mutex& mu)
      : what_(std::move(what)), clock_(clock), events_(events), mu_(mu) {}
  Duration slow{};

  Result<std::vector<nodeclient::Row>> AllRows(const Context&) override { return Unexpected(); }
  Result<std::vector<fanout::NodeInfo>> EnabledNodes(const Context&) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(what_ + "@" + std::to_string(clock_->Seconds()));
    }
    clock_->Advance(slow);
    return std::vector<fanout::NodeInfo>{};
  }
  Result<std::vector<nodeclient::Row>> Rows(const Context&,
                                            const std::vector<std::string>&) override {
    return Unexpected();
  }
  Result<fanout::RowPage> RowsAfter(const Context&, int64_t, size_t) override {
    return Unexpected();
  }
  Result<void> SetNodeHealth(const Context&, std::string_view, bool, std::string_view) override {
    return Unexpected();
  }

 private:
  static Error Unexpected() { return Error("not expected without nodes"); }
  const std::string what_;
  FakeClock*& clock_;
  std::vector<std::string>& events_;
  std::mutex& mu_;
};

struct Case {
  const char* name;
  Duration reconcile_every;
  Duration aggregate_every;
  Duration slow_pull;  // how long each pull takes
  Duration end;
  std::vector<std::string> want;
};

TEST(SouthboundLoop, TimersFireInTheirFixedOrder) {
  const Case kCases[] = {
      {"apart", 60s, 25s, 0s, 60s, {"refresh@0", "pull@10", "pull@25", "pull@50", "refresh@60"}},
      // Due at once: the reconcile tick, then the aggregate tick, then the first pull.
      {"together",
       20s,
       10s,
       0s,
       40s,
       {"refresh@0", "pull@10", "pull@10", "refresh@20", "pull@20", "pull@30", "refresh@40",
        "pull@40"}},
      // A pull that overruns three aggregate periods is followed by one tick, then the
      // schedule resumes on its grid.
      {"overrun", 100s, 10s, 35s, 100s, {"refresh@0", "pull@10", "pull@45", "pull@80"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> events;
    FakeClock* clock = nullptr;
    RecordingCatalog engine_cat("refresh", clock, events, mu);
    RecordingCatalog agg_cat("pull", clock, events, mu);
    agg_cat.slow = c.slow_pull;

    auto [ctx, cancel] = WithCancel(Context::Background());
    FakeClock fake(SteadyTime() + c.end, cancel);
    clock = &fake;
    std::ostringstream logs;
    log::Logger quiet(
        log::Options{.level = log::Level::kError, .format = log::Format::kText, .clock = {}},
        &logs);
    SouthboundOptions opts;
    opts.reconcile_every = c.reconcile_every;
    opts.aggregate_every = c.aggregate_every;
    SouthboundLoop loop(fanout::New(engine_cat, nodeclient::Dial, quiet, {}),
                        aggregate::New(store::NewClient({}), agg_cat, nodeclient::Dial, quiet, {}),
                        opts, quiet, &fake);
    loop.Run(ctx);
    std::lock_guard lock(mu);
    EXPECT_THAT(events, ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace zv::manager
