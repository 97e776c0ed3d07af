/*
 * Keeps the nodes in step through the fan-out engine and gathers their statistics through the
 * aggregator. Run starts the engine on a second thread, waits until it is up, does a first refresh
 * and reconcile, and then works the timers on the calling thread until the context ends. Calls
 * from outside go straight to the same engine and aggregator, without passing through the timers.
 */
#include "cmd/manager/southbound.h"

#include <array>
#include <optional>
#include <thread>
#include <utility>

namespace zv::manager {

namespace {

class Steady final : public LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(const Context& ctx, SteadyTime until) override { (void)ctx.Sleep(until - Now()); }
};

}  // namespace

LoopClock& SteadyClock() {
  static Steady clock;
  return clock;
}

SouthboundLoop::SouthboundLoop(std::unique_ptr<fanout::Engine> engine,
                               std::unique_ptr<aggregate::Aggregator> agg, SouthboundOptions opts,
                               log::Logger logger, LoopClock* clock,
                               std::unique_ptr<fanout::ChangeFeed> feed)
    : engine_(std::move(engine)),
      agg_(std::move(agg)),
      feed_(std::move(feed)),
      opts_(opts),
      log_(std::move(logger)),
      clock_(clock != nullptr ? *clock : SteadyClock()) {}

void SouthboundLoop::LinkChanged(std::string_view code) {
  engine_->LinkChanged(code);
  if (feed_) feed_->Announce();
}

Result<aggregate::Result> SouthboundLoop::Pull(const Context& ctx) { return agg_->Pull(ctx); }

void SouthboundLoop::Reconcile() { engine_->Reconcile(); }

Result<void> SouthboundLoop::Refresh(const Context& ctx) { return engine_->Refresh(ctx); }

void SouthboundLoop::LoggedPull(const Context& ctx) {
  auto r = agg_->Pull(ctx);
  if (!r.ok()) {
    log_.Warn("aggregate", {{"err", r.error()}});
    return;
  }
  log_.Info("aggregated", {{"nodes", r->nodes}, {"failed", r->failed}, {"rows", r->rows}});
}

void SouthboundLoop::Run(const Context& ctx) {
  // Written by the engine's thread and read only after the block below has joined it.
  Result<void> run_result = Ok();
  {
    std::jthread run([&] { run_result = engine_->Run(ctx); });
    // When the context ends before the engine is up, the timers never start and the end of the
    // block just joins the engine's thread.
    if (engine_->Started().Wait(ctx).ok()) {
      // The feed takes the changes from here on; the full reconcile below, which reads the
      // catalog later, those before. A feed that cannot begin now begins on its first
      // read, with a full reconcile of its own.
      if (feed_) (void)feed_->Begin(ctx);
      if (auto r = engine_->Refresh(ctx); !r.ok()) {
        log_.Warn("initial node refresh failed", {{"err", r.error()}});
      }
      engine_->Reconcile();
      // Declared outside the if so that the feed runs beside Schedule; it is joined when this
      // scope ends, after Schedule has returned.
      std::jthread feed;
      if (feed_) feed = std::jthread([&] { feed_->Run(ctx); });
      Schedule(ctx);
    }
  }
  if (!run_result.ok()) log_.Warn("southbound", {{"err", run_result.error()}});
}

void SouthboundLoop::Schedule(const Context& ctx) {
  struct Timer {
    SteadyTime next;
    Duration period;  // zero for the one-shot timer
    bool armed = true;
  };
  // The order in which timers due at once fire.
  enum { kReconcile, kAggregate, kFirstPull, kTimers };
  const SteadyTime start = clock_.Now();
  std::array<Timer, kTimers> timers{{{start + opts_.reconcile_every, opts_.reconcile_every},
                                     {start + opts_.aggregate_every, opts_.aggregate_every},
                                     {start + opts_.first_pull_delay, Duration::zero()}}};

  while (!ctx.Done()) {
    const SteadyTime now = clock_.Now();
    std::array<bool, kTimers> due{};
    std::optional<SteadyTime> earliest;
    for (int i = 0; i < kTimers; ++i) {
      Timer& t = timers[i];
      if (!t.armed) continue;
      if (t.next <= now) {
        due[i] = true;
        // Skips missed ticks but keeps to the grid: with a period of 10 s, a timer due at 10 and
        // seen at 35 moves to 40 and fires once. The zero period must not get here, as adding it
        // would loop forever.
        if (t.period > Duration::zero()) {
          while (t.next <= now) t.next += t.period;
        } else {
          t.armed = false;
        }
      }
      if (t.armed && (!earliest || t.next < *earliest)) earliest = t.next;
    }
    if (due[kReconcile]) {
      if (auto r = engine_->Refresh(ctx); !r.ok()) {
        log_.Warn("node refresh", {{"err", r.error()}});
      }
      engine_->Reconcile();
    }
    // The reconcile above may have taken long, so the context is checked again before each pull
    // starts.
    if (due[kAggregate] && !ctx.Done()) LoggedPull(ctx);
    if (due[kFirstPull] && !ctx.Done()) LoggedPull(ctx);
    // Sleeps only after a pass in which nothing was due. After any work the clock is read afresh,
    // since another timer may have come due meanwhile.
    if (due == std::array<bool, kTimers>{} && earliest) clock_.SleepUntil(ctx, *earliest);
  }
}

}  // namespace zv::manager
