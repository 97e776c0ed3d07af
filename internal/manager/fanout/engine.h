#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/fanout/options.h"
#include "internal/manager/nodeclient/nodeclient.h"

namespace zv::fanout {

class Worker;

// Keeps the `redirections` table of every enabled node in step with the link catalog, with
// one worker thread per node. LinkChanged, Reconcile, Refresh and Wait may be called from any
// thread; Run runs once, on a thread of its own, for the engine's lifetime.
//
// Locks, always taken in this order: `refresh_mu_` (one Refresh at a time, held across its
// catalog read and its apply), `mu_` (the worker table, the running flag, the run context),
// then a worker's own lock (its pending work). A worker's thread takes only its own lock. No
// lock but `refresh_mu_` is held during I/O, and no thread is waited for under `mu_`.
class Engine {
 public:
  Engine(Catalog& cat, nodeclient::Dialer dial, log::Logger logger, Options opts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops and joins every worker still running (Run normally has done so).
  ~Engine();

  // Marks `code` changed on every current worker and wakes it. No I/O, never waits.
  void LinkChanged(std::string_view code);
  // Asks every current worker for a full reconcile.
  void Reconcile();
  // Starts, stops and replaces workers to match the enabled nodes. Fails with the catalog's
  // error, or "fanout: Run not started" before Run has begun or after it has stopped.
  Result<void> Refresh(const Context& ctx);
  // The engine's lifetime: returns, always without error, once `ctx` has ended and every
  // worker thread has finished.
  Result<void> Run(const Context& ctx);
  // Fired once Run has begun.
  const Notification& Started() const { return started_; }
  // The nodes that have a worker now, ordered by name.
  std::vector<NodeInfo> WorkerNodes();
  // Waits until every current worker has no pending and no running work; the context's
  // error if it ends first.
  Result<void> Wait(const Context& ctx);
  // Like Wait, but passes over the workers whose last push failed: what they hold waits for
  // their back-off and their node, so a node that is down does not hold up the caller (the
  // last push before shutdown).
  Result<void> Flush(const Context& ctx);

 private:
  // The workers in the table now, to be waited for without the lock.
  std::vector<std::shared_ptr<Worker>> CurrentWorkers();

  Catalog& cat_;
  nodeclient::Dialer dial_;
  log::Logger log_;
  Options opts_;

  // One Refresh at a time, held across its catalog read and its apply; a caller waits for
  // it under its own context.
  Mutex refresh_mu_;

  StdMutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_ ZV_GUARDED_BY(mu_);
  // Workers taken out of the table whose threads may still run; joined once finished.
  std::vector<std::shared_ptr<Worker>> retired_ ZV_GUARDED_BY(mu_);
  bool running_ ZV_GUARDED_BY(mu_) = false;
  std::optional<Context> ctx_ ZV_GUARDED_BY(mu_);

  Notification started_;
};

// An engine over `cat` (which must outlive it); `logger` defaults to the process's logger.
std::unique_ptr<Engine> New(Catalog& cat, nodeclient::Dialer dial,
                            std::optional<log::Logger> logger, Options opts);

}  // namespace zv::fanout
