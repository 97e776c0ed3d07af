#include "internal/manager/fanout/engine.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "internal/manager/fanout/worker.h"

namespace zv::fanout {

namespace {

// Links per catalog page and per upsert statement of a full reconcile: each read and each
// statement stays far within the push deadline on a busy server, and pages are large enough
// for the reads to overlap the writes well.
constexpr size_t kReconcilePageRows = 25000;

}  // namespace

Options WithDefaults(Options opts) {
  if (opts.node_timeout <= Duration::zero()) opts.node_timeout = std::chrono::seconds(10);
  if (opts.retry_min == Duration::zero()) opts.retry_min = std::chrono::seconds(1);
  if (opts.retry_max == Duration::zero()) opts.retry_max = std::chrono::seconds(60);
  if (opts.reconcile_page_rows == 0) opts.reconcile_page_rows = kReconcilePageRows;
  if (opts.probe_every <= Duration::zero()) opts.probe_every = std::chrono::seconds(1);
  return opts;
}

Engine::Engine(Catalog& cat, nodeclient::Dialer dial, log::Logger logger, Options opts)
    : cat_(cat), dial_(std::move(dial)), log_(std::move(logger)), opts_(WithDefaults(opts)) {}

Engine::~Engine() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    MutexLock lock(mu_);
    for (auto& [name, w] : workers_) all.push_back(std::move(w));
    workers_.clear();
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : all) w->Stop();
  for (auto& w : all) w->Join();
}

std::unique_ptr<Engine> New(Catalog& cat, nodeclient::Dialer dial,
                            std::optional<log::Logger> logger, Options opts) {
  return std::make_unique<Engine>(cat, std::move(dial),
                                  logger ? std::move(*logger) : log::Default(), opts);
}

void Engine::LinkChanged(std::string_view code) {
  // The manager's form: a stray leading "/" must not make the push delete the live link.
  std::string bare = nodeclient::BareCode(code);
  MutexLock lock(mu_);
  for (auto& [name, w] : workers_) w->Mark(bare, false);
}

void Engine::Reconcile() {
  MutexLock lock(mu_);
  for (auto& [name, w] : workers_) w->Mark({}, true);
}

Result<void> Engine::Refresh(const Context& ctx) {
  // Held across the read and the apply, so that of two refreshes the later read is also
  // applied last.
  ZV_ASSIGN_OR_RETURN(LockGuard refreshing, refresh_mu_.Lock(ctx));
  ZV_ASSIGN_OR_RETURN(std::vector<NodeInfo> nodes, cat_.EnabledNodes(ctx));

  std::vector<std::shared_ptr<Worker>> finished;
  {
    MutexLock lock(mu_);
    if (!running_) return Error("fanout: Run not started");
    std::map<std::string, NodeInfo> wanted;
    for (auto& n : nodes) {
      std::string name = n.name;
      wanted.emplace(std::move(name), std::move(n));
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto want = wanted.find(it->first);
      if (want != wanted.end() && want->second.dsn == it->second->info().dsn) {
        ++it;
        continue;
      }
      it->second->Stop();
      retired_.push_back(std::move(it->second));
      it = workers_.erase(it);
    }
    for (auto& [name, info] : wanted) {
      if (workers_.count(name) != 0) continue;
      auto w = std::make_shared<Worker>(info, *ctx_, cat_, dial_, log_, opts_);
      w->Start();
      workers_.emplace(name, std::move(w));
    }
    // Threads that have already ended are joined outside the lock, which returns at once.
    auto done = std::stable_partition(retired_.begin(), retired_.end(),
                                      [](const auto& w) { return !w->finished(); });
    std::move(done, retired_.end(), std::back_inserter(finished));
    retired_.erase(done, retired_.end());
  }
  finished.clear();
  return Ok();
}

Result<void> Engine::Run(const Context& ctx) {
  {
    MutexLock lock(mu_);
    ctx_ = ctx;
    running_ = true;
  }
  started_.Notify();

  WaitDone(ctx);

  std::vector<std::shared_ptr<Worker>> all;
  {
    MutexLock lock(mu_);
    for (auto& [name, w] : workers_) {
      w->Stop();
      all.push_back(std::move(w));
    }
    workers_.clear();
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
    running_ = false;
  }
  for (auto& w : all) w->Join();
  return Ok();
}

std::vector<NodeInfo> Engine::WorkerNodes() {
  MutexLock lock(mu_);
  std::vector<NodeInfo> out;
  out.reserve(workers_.size());
  for (const auto& [name, w] : workers_) out.push_back(w->info());
  return out;
}

std::vector<std::shared_ptr<Worker>> Engine::CurrentWorkers() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<Worker>> current;
  current.reserve(workers_.size());
  for (auto& [name, w] : workers_) current.push_back(w);
  return current;
}

Result<void> Engine::Wait(const Context& ctx) {
  for (auto& w : CurrentWorkers()) ZV_TRY(w->WaitIdle(ctx));
  return Ok();
}

Result<void> Engine::Flush(const Context& ctx) {
  for (auto& w : CurrentWorkers()) ZV_TRY(w->WaitSettled(ctx));
  return Ok();
}

}  // namespace zv::fanout
