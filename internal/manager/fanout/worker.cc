#include "internal/manager/fanout/worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "internal/manager/fanout/page_reader.h"

namespace zv::fanout {

Worker::Worker(NodeInfo info, const Context& run_ctx, Catalog& cat, nodeclient::Dialer dial,
               const log::Logger& logger, const Options& opts)
    : info_(std::move(info)),
      run_ctx_(run_ctx),
      cat_(cat),
      dial_(std::move(dial)),
      log_(logger.With({{"node", info_.name}})),
      opts_(opts),
      backoff_(opts.retry_min) {
  std::tie(stop_ctx_, stop_) = WithCancel(run_ctx);
}

Worker::~Worker() {
  Stop();
  Join();
}

void Worker::Start() {
  thread_ = std::jthread([this] {
    Loop();
    finished_.store(true, std::memory_order_release);
  });
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::Mark(std::string_view code, bool full) {
  {
    MutexLock lock(mu_);
    if (full) {
      full_ = true;
    } else {
      dirty_.emplace(code);
    }
    PublishIdle();
  }
  wake_.Signal();
}

std::pair<std::vector<std::string>, bool> Worker::Take() {
  MutexLock lock(mu_);
  std::vector<std::string> codes(dirty_.begin(), dirty_.end());
  dirty_.clear();
  bool full = std::exchange(full_, false);
  busy_ = full || !codes.empty();
  PublishIdle();
  return {std::move(codes), full};
}

void Worker::Requeue(const std::vector<std::string>& codes, bool full) {
  MutexLock lock(mu_);
  dirty_.insert(codes.begin(), codes.end());
  if (full) full_ = true;
  busy_ = false;
  retrying_ = true;
  PublishIdle();
}

void Worker::Done() {
  MutexLock lock(mu_);
  busy_ = false;
  retrying_ = false;
  PublishIdle();
}

void Worker::PublishIdle() {
  const bool idle = !busy_ && dirty_.empty() && !full_;
  idle_.Set(idle);
  settled_.Set(idle || retrying_);
}

void Worker::Loop() {
  while (true) {
    auto [codes, full] = Take();
    if (codes.empty() && !full) {
      if (!wake_.Wait(stop_ctx_).ok()) break;
      continue;
    }
    auto pushed = Push(codes, full);
    if (pushed.ok()) {
      backoff_ = opts_.retry_min;
      Done();
      continue;
    }
    Requeue(codes, full);
    log_.Warn("fan-out failed; retrying", {{"err", pushed.error()}, {"backoff", backoff_}});
    // Wake tokens stay through the back-off.
    if (!stop_ctx_.Sleep(backoff_).ok()) break;
    backoff_ = std::min(backoff_ * 2, opts_.retry_max);
  }
  if (conn_) conn_->Close();
}

Result<void> Worker::Push(const std::vector<std::string>& codes, bool full) {
  auto [push_ctx, release] = WithTimeout(run_ctx_, opts_.node_timeout);
  Result<void> pushed = PushWork(push_ctx, codes, full);

  std::string health = pushed.ok() ? std::string(kHealthOK) : ErrorHealth(pushed.error());
  if (!pushed.ok() && conn_) {
    conn_->Close();
    conn_.reset();
  }
  // Its own deadline, apart from the run context: the health is written also during
  // shutdown.
  auto [health_ctx, release_health] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto written = cat_.SetNodeHealth(health_ctx, info_.name, pushed.ok(), health);
  release_health();
  if (!written.ok()) log_.Warn("set node health", {{"err", written.error()}});
  release();
  return pushed;
}

Result<void> Worker::PushWork(const Context& push_ctx, const std::vector<std::string>& codes,
                              bool full) {
  if (!conn_) {
    ZV_ASSIGN_OR_RETURN(conn_, dial_(push_ctx, info_.dsn));
  }

  if (full) return ReconcileNode(codes);

  ZV_ASSIGN_OR_RETURN(std::vector<nodeclient::Row> rows, cat_.Rows(push_ctx, codes));
  std::unordered_set<std::string> present;
  present.reserve(rows.size());
  for (const auto& r : rows) present.insert(nodeclient::BareCode(r.code));
  std::vector<std::string> deletes;
  for (const auto& code : codes) {
    if (present.count(code) == 0) deletes.push_back(nodeclient::NodeCode(code));
  }
  ZV_TRY(conn_->Upsert(push_ctx, rows));
  ZV_TRY(conn_->Delete(push_ctx, deletes));
  log_.Debug("pushed", {{"upserted", static_cast<int>(rows.size())},
                        {"deleted", static_cast<int>(deletes.size())}});
  return Ok();
}

// A full reconcile of any size: the catalog is read in pages while the node writes the pages
// before, all in one node transaction with the prune at its end. Every step (a page read, an
// upsert, the prune, the commit) has the push deadline of its own, so a large catalog takes
// as long as it needs while a stalled node or database still fails at once.
Result<void> Worker::ReconcileNode(const std::vector<std::string>& codes) {
  auto step = [&] { return WithTimeout(run_ctx_, opts_.node_timeout); };
  PageReader reader(cat_, run_ctx_, opts_.node_timeout, opts_.reconcile_page_rows);
  std::unique_ptr<nodeclient::SyncTx> tx;
  {
    auto [connect_ctx, release] = step();
    ZV_ASSIGN_OR_RETURN(tx, conn_->BeginSync(run_ctx_, connect_ctx));
  }
  std::vector<std::string> node_codes;
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<Page> page, reader.Next());
    if (!page) break;
    auto [c, release] = step();
    ZV_TRY(tx->Upsert(c, page->batch));
    std::move(page->codes.begin(), page->codes.end(), std::back_inserter(node_codes));
  }
  int deleted = 0;
  std::vector<std::string> deletes;
  if (node_codes.empty()) {
    // An empty catalog never prunes a node.
    log_.Warn("catalog empty: reconcile will not prune");
    // Without a prune, links deleted since the last push would stay on the node: delete
    // the codes taken with this reconcile, none of which is in the (empty) catalog.
    for (const auto& code : codes) deletes.push_back(nodeclient::NodeCode(code));
  } else {
    auto [c, release] = step();
    ZV_ASSIGN_OR_RETURN(deleted, tx->Prune(c, node_codes));
  }
  {
    auto [c, release] = step();
    ZV_TRY(tx->Commit(c));
  }
  if (!deletes.empty()) {
    auto [c, release] = step();
    ZV_TRY(conn_->Delete(c, deletes));
  }
  log_.Info("reconciled node", {{"upserted", static_cast<int>(node_codes.size())},
                                {"deleted", deleted + static_cast<int>(deletes.size())}});
  return Ok();
}

}  // namespace zv::fanout
