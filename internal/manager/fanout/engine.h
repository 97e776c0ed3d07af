#pragma once

#include <chrono>
#include <condition_variable>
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
#include "internal/base/time.h"
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"

namespace zv::fanout {

struct Options {
  // The deadline of one push of changed codes: dialling the node, reading the catalog and
  // the node statements together. A full reconcile, whose size has no bound, gives it to
  // each of its steps instead (the dial, each catalog page, each node statement, the
  // commit). Zero or less means 10 s.
  Duration node_timeout{};
  // The wait after the first failed push (zero: 1 s), doubled after each further failure up
  // to `retry_max` (zero: 60 s).
  Duration retry_min{};
  Duration retry_max{};
  // Links per catalog page and per upsert statement of a full reconcile; zero means 25,000.
  size_t reconcile_page_rows = 0;
};

// Options with the zero values replaced by their defaults.
Options WithDefaults(Options opts);

class Worker;

// Keeps the `redirections` table of every enabled node in step with the link catalog, with
// one worker thread per node. LinkChanged, Reconcile, Refresh and Wait may be called from any
// thread; Run runs once, on a thread of its own, for the engine's lifetime.
//
// Locks, always taken in this order: `refreshing_` (one Refresh at a time, held across its
// catalog read and its apply), `mu_` (the worker table, the running flag, the run context),
// then a worker's own lock (its pending work). A worker's thread takes only its own lock. No
// lock is held during I/O, and no thread is waited for under `mu_`.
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

 private:
  void RunWorker(const Context& ctx, Worker& w);
  Result<void> Push(const Context& ctx, Worker& w, const log::Logger& log,
                    std::unique_ptr<nodeclient::Conn>& conn,
                    const std::vector<std::string>& codes, bool full);
  Result<void> ReconcileNode(const Context& run_ctx, const log::Logger& log,
                             nodeclient::Conn& conn, const std::vector<std::string>& codes);
  Result<void> PushWork(const Context& run_ctx, const Context& ctx, Worker& w,
                        const log::Logger& log, std::unique_ptr<nodeclient::Conn>& conn,
                        const std::vector<std::string>& codes, bool full);

  Catalog& cat_;
  nodeclient::Dialer dial_;
  log::Logger log_;
  Options opts_;

  // One Refresh at a time: `refreshing_` is held across its catalog read and its apply;
  // a caller waits for it under its own context.
  std::mutex refresh_mu_;
  std::condition_variable_any refresh_cv_;
  bool refreshing_ = false;  // guarded by refresh_mu_

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
  // Workers taken out of the table whose threads may still run; joined once finished.
  std::vector<std::shared_ptr<Worker>> retired_;
  bool running_ = false;
  std::optional<Context> ctx_;

  Notification started_;
};

// An engine over `cat` (which must outlive it); `logger` defaults to the process's logger.
std::unique_ptr<Engine> New(Catalog& cat, nodeclient::Dialer dial,
                            std::optional<log::Logger> logger, Options opts);

}  // namespace zv::fanout
