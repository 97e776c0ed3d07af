#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/manager/aggregate/aggregator.h"
#include "internal/manager/fanout/change_feed.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/ports.h"

namespace zv::manager {

// The time the southbound loop schedules by: the steady clock in the program, a fake one in
// tests. Thread-safe.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual SteadyTime Now() = 0;
  // Returns at `until` or once `ctx` ends, whichever comes first.
  virtual void SleepUntil(const Context& ctx, SteadyTime until) = 0;
};

// The steady clock.
LoopClock& SteadyClock();

struct SouthboundOptions {
  // Periods of the two tickers; each is at least one second (the configuration checks).
  Duration reconcile_every{};
  Duration aggregate_every{};
  // The one pull that comes soon after start, before the first aggregate tick.
  Duration first_pull_delay = std::chrono::seconds(10);
};

// The southbound side of one manager process: the fan-out engine, the aggregator and the
// timers that drive them. It implements the three ports of internal/manager/service/ports.h
// that the link service (change notices), the API (pull, reconcile, refresh) and the import
// (the loop beside it) see. Every call is thread-safe; Run runs once, on a thread of its own.
class SouthboundLoop final : public service::Notifier,
                             public api::Southbound,
                             public importer::Fanout {
 public:
  // `clock` (the steady clock when null) must outlive the loop. `feed`, when given, reads
  // every manager's changes back from the audit trail (made over `engine`).
  SouthboundLoop(std::unique_ptr<fanout::Engine> engine, std::unique_ptr<aggregate::Aggregator> agg,
                 SouthboundOptions opts, log::Logger logger, LoopClock* clock = nullptr,
                 std::unique_ptr<fanout::ChangeFeed> feed = nullptr);

  // A link's change, handed to the engine and announced to the other managers; never
  // blocks.
  void LinkChanged(std::string_view code) override;
  // One pull of click statistics from every enabled node.
  Result<aggregate::Result> Pull(const Context& ctx) override;
  void Reconcile() override;
  Result<void> Refresh(const Context& ctx) override;

  // Runs the engine (and the change feed beside it) until `ctx` ends. Once it has started:
  // one refresh of the nodes and a full reconcile, then on each due timer, in this order when
  // several are due at once: the reconcile tick (refresh and reconcile), the aggregate tick (a
  // pull), the first pull. A ticker keeps at most one pending tick: work that overruns several
  // periods is followed by one tick, then the schedule resumes. Failures are logged, never
  // returned.
  void Run(const Context& ctx) override;
  const Notification& Started() const override { return engine_->Started(); }
  Result<void> Wait(const Context& ctx) override { return engine_->Wait(ctx); }
  // The pushes still pending at shutdown; nodes that are failing are not waited for.
  Result<void> Flush(const Context& ctx) { return engine_->Flush(ctx); }

  fanout::Engine& engine() { return *engine_; }

 private:
  // A pull with its outcome logged.
  void LoggedPull(const Context& ctx);
  void Schedule(const Context& ctx);

  const std::unique_ptr<fanout::Engine> engine_;
  const std::unique_ptr<aggregate::Aggregator> agg_;
  const std::unique_ptr<fanout::ChangeFeed> feed_;
  const SouthboundOptions opts_;
  const log::Logger log_;
  LoopClock& clock_;
};

}  // namespace zv::manager
