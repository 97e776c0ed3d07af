#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/fanout/options.h"
#include "internal/manager/nodeclient/nodeclient.h"

namespace zv::fanout {

// One node's pending work and the thread that pushes it to the node. The worker owns what
// its thread uses alone: the node connection, the logger with the node's name, the back-off.
// The engine marks work and stops the worker under the engine lock; the worker's thread
// takes only `mu_`. The thread refers to its Worker, which therefore joins it before
// anything else is destroyed.
//
// `stop_ctx_` is the run context with the worker's own stop: the thread waits under it, so
// that a stop or the end of the run ends its waits, while its pushes run under the run
// context and finish even after a stop.
//
// Every push and probe runs on a thread of its own (an attempt) under a deadline that the
// worker watches: an attempt whose node statement does not come back within its deadline and
// a grace (a cancel that cannot reach the node may hang) is given up, its connection with it,
// and the worker writes the node's health and goes on at once. A given-up attempt ends on its
// own; the worker joins it later, and starts no further attempt while kMaxStuck are
// outstanding. While idle, and while it waits out a back-off, the worker probes its node
// every probe_every, so that its health tells within about node_timeout that the node cannot
// be reached, and a node that comes back is pushed to at once.
class Worker {
 public:
  // A worker for `info`, which starts with a full reconcile once started. `cat` must
  // outlive it; `opts` must have its defaults filled in.
  Worker(NodeInfo info, const Context& run_ctx, Catalog& cat, nodeclient::Dialer dial,
         const log::Logger& logger, const Options& opts);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Stops the worker and joins its thread.
  ~Worker();

  const NodeInfo& info() const { return info_; }

  // Starts the thread; once only.
  void Start();
  // Ends the thread's waits; a push in progress finishes first.
  void Stop() { stop_(); }
  void Join();
  // Whether the thread has ended (Join then returns at once).
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Adds a changed code (or, with `full`, asks for a full reconcile), then offers the wake
  // token; a token already waiting absorbs the new one, as the worker takes all its work.
  void Mark(std::string_view code, bool full);
  // Waits until the worker has no pending and no running work; the context's error if it
  // ends first.
  Result<void> WaitIdle(const Context& ctx) const { return idle_.WaitIdle(ctx); }
  // Like WaitIdle, but returns also while the worker retries after a failed push: its work
  // then waits for the back-off and for its node to come back, not for this caller.
  Result<void> WaitSettled(const Context& ctx) const { return settled_.WaitIdle(ctx); }

 private:
  void Loop();
  // Takes all pending work: the changed codes in ascending byte order and the full flag.
  std::pair<std::vector<std::string>, bool> Take();
  // Puts failed work back, merged with what was marked meanwhile.
  void Requeue(const std::vector<std::string>& codes, bool full);
  void Done();
  // Publishes whether the worker is idle, and whether it is idle or retrying; under `mu_`.
  void PublishIdle() ZV_REQUIRES(mu_);

  struct Attempt;
  struct Stuck;
  using AttemptFn = std::function<Result<void>(Attempt&)>;
  // Runs `fn` as an attempt with the worker's connection; gives its result, or
  // ErrDeadlineExceeded() when it was given up.
  Result<void> RunAttempt(const AttemptFn& fn);
  // One push with its deadline, then the node's health written.
  Result<void> Push(const std::vector<std::string>& codes, bool full);
  Result<void> PushWork(Attempt& a, const std::vector<std::string>& codes, bool full);
  Result<void> ReconcileNode(Attempt& a, const std::vector<std::string>& codes);
  // A statement that only shows whether the node answers; its health written when it
  // changed (a failure always while `quiet_ok`, a success only when not).
  Result<void> Probe(bool quiet_ok);
  // Waits out the back-off, probing the node; false once the worker is stopped. Ends early
  // when the node answers again after a probe that it did not answer.
  bool WaitBackoff();
  void WriteHealth(const Result<void>& r);
  // Joins the given-up attempts that have ended.
  void ReapStuck();

  const NodeInfo info_;
  const Context run_ctx_;
  Catalog& cat_;
  const nodeclient::Dialer dial_;
  const log::Logger log_;
  const Options opts_;

  // The thread's own state.
  std::unique_ptr<nodeclient::Conn> conn_;
  Duration backoff_;
  SteadyTime last_attempt_{};  // when the last push or probe ended
  std::string last_health_;    // as last written
  SteadyTime last_health_at_{};
  std::vector<std::unique_ptr<Stuck>> stuck_;

  Context stop_ctx_ = Context::Background();
  CancelFunc stop_;
  Wake wake_;
  IdleNotification idle_{false};
  IdleNotification settled_{false};

  StdMutex mu_;
  std::set<std::string> dirty_ ZV_GUARDED_BY(mu_);
  bool full_ ZV_GUARDED_BY(mu_) = true;  // a new worker begins with a full reconcile
  bool busy_ ZV_GUARDED_BY(mu_) = false;
  // The last push failed; cleared by the next one that succeeds.
  bool retrying_ ZV_GUARDED_BY(mu_) = false;

  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

}  // namespace zv::fanout
