#include "internal/manager/fanout/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace zv::fanout {

namespace {

// Links per catalog page and per upsert statement of a full reconcile: each read and each
// statement stays far within the push deadline on a busy server, and pages are large enough
// for the reads to overlap the writes well.
constexpr size_t kReconcilePageRows = 25000;

// Reads the catalog ahead, page after page, on a thread of its own, while the worker writes
// the pages already read to its node; at most two pages wait. Each page read has the push
// deadline of its own. `mu_` guards the queue and flags and is never held with another lock
// or during I/O. Destroying the reader cancels a read in progress and joins the thread.
class PageReader {
 public:
  PageReader(Catalog& cat, const Context& run_ctx, Duration page_timeout, size_t page_rows)
      : cat_(cat), page_timeout_(page_timeout), page_rows_(page_rows) {
    std::tie(ctx_, cancel_) = WithCancel(run_ctx);
    thread_ = std::jthread([this] { Loop(); });
  }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  ~PageReader() {
    cancel_();
    cv_.notify_all();
  }

  // The next page; nullopt after the last one. Fails with the read's error, or the run
  // context's once it ends.
  Result<std::optional<std::vector<nodeclient::Row>>> Next() {
    std::unique_lock lock(mu_);
    ctx_.Wait(cv_, lock, [&] { return !pages_.empty() || done_; });
    if (!pages_.empty()) {
      std::vector<nodeclient::Row> page = std::move(pages_.front());
      pages_.pop_front();
      lock.unlock();
      cv_.notify_all();
      return std::optional<std::vector<nodeclient::Row>>(std::move(page));
    }
    if (err_) return *err_;
    if (!done_) {
      ZV_TRY(ctx_.Err());
    }
    return std::optional<std::vector<nodeclient::Row>>();
  }

 private:
  static constexpr size_t kAhead = 2;
  static constexpr size_t kFirstPageRows = 1000;

  void Loop() {
    int64_t after = 0;
    // Small pages first, so that the node starts writing early, then doubling up to the
    // page size.
    size_t limit = std::min<size_t>(page_rows_, kFirstPageRows);
    while (true) {
      {
        std::unique_lock lock(mu_);
        if (!ctx_.Wait(cv_, lock, [&] { return pages_.size() < kAhead; })) return;
      }
      auto [page_ctx, release] = WithTimeout(ctx_, page_timeout_);
      auto page = cat_.RowsAfter(page_ctx, after, limit);
      std::lock_guard lock(mu_);
      if (!page.ok()) {
        err_ = page.error();
        done_ = true;
      } else {
        after = page->last_id;
        const bool last = page->rows.size() < limit;
        limit = std::min(limit * 2, page_rows_);
        if (!page->rows.empty()) pages_.push_back(std::move(page->rows));
        done_ = last;
      }
      cv_.notify_all();
      if (done_) return;
    }
  }

  Catalog& cat_;
  const Duration page_timeout_;
  const size_t page_rows_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<nodeclient::Row>> pages_;
  bool done_ = false;
  std::optional<Error> err_;

  std::jthread thread_;
};

}  // namespace

Options WithDefaults(Options opts) {
  if (opts.node_timeout <= Duration::zero()) opts.node_timeout = std::chrono::seconds(10);
  if (opts.retry_min == Duration::zero()) opts.retry_min = std::chrono::seconds(1);
  if (opts.retry_max == Duration::zero()) opts.retry_max = std::chrono::seconds(60);
  if (opts.reconcile_page_rows == 0) opts.reconcile_page_rows = kReconcilePageRows;
  return opts;
}

// One node's pending work and the thread that pushes it. The engine marks work and stops the
// worker under the engine lock; the worker's thread takes only `mu_`. The thread refers to
// its Worker, which therefore joins it before anything else is destroyed.
//
// `stop_ctx_` is the run context with the worker's own stop: the thread waits under it, so
// that a stop or the end of the run ends its waits, while its pushes run under the run
// context and finish even after a stop.
class Worker {
 public:
  Worker(NodeInfo info, const Context& run_ctx) : info_(std::move(info)) {
    std::tie(stop_ctx_, stop_) = WithCancel(run_ctx);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    Stop();
    Join();
  }

  const NodeInfo& info() const { return info_; }
  const Context& stop_ctx() const { return stop_ctx_; }

  void Start(std::function<void()> body) {
    thread_ = std::jthread([this, body = std::move(body)] {
      body();
      finished_.store(true, std::memory_order_release);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  void Stop() { stop_(); }

  // Adds a changed code (or, with `full`, asks for a full reconcile), then offers the wake
  // token; a token already waiting absorbs the new one, as the worker takes all its work.
  void Mark(std::string_view code, bool full) {
    {
      std::lock_guard lock(mu_);
      if (full) {
        full_ = true;
      } else {
        dirty_.emplace(code);
      }
    }
    wake_.Signal();
  }

  // Takes all pending work: the changed codes in ascending byte order and the full flag.
  std::pair<std::vector<std::string>, bool> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> codes(dirty_.begin(), dirty_.end());
    dirty_.clear();
    bool full = std::exchange(full_, false);
    busy_ = full || !codes.empty();
    return {std::move(codes), full};
  }

  // Puts failed work back, merged with what was marked meanwhile.
  void Requeue(const std::vector<std::string>& codes, bool full) {
    std::lock_guard lock(mu_);
    dirty_.insert(codes.begin(), codes.end());
    if (full) full_ = true;
    busy_ = false;
  }

  void Done() {
    std::lock_guard lock(mu_);
    busy_ = false;
  }

  bool Idle() {
    std::lock_guard lock(mu_);
    return !busy_ && dirty_.empty() && !full_;
  }

  Result<void> WaitIdle(const Context& ctx) {
    while (!Idle()) ZV_TRY(ctx.Sleep(std::chrono::milliseconds(5)));
    return Ok();
  }

  // Waits for a wake token; false when the worker is stopped or the run has ended.
  bool WaitWake() { return wake_.Wait(stop_ctx_).ok(); }
  // Sleeps for `d`; false when the worker is stopped or the run ends first. Wake tokens stay.
  bool Sleep(Duration d) { return stop_ctx_.Sleep(d).ok(); }

 private:
  const NodeInfo info_;
  Context stop_ctx_ = Context::Background();
  CancelFunc stop_;
  Wake wake_;

  std::mutex mu_;
  std::set<std::string> dirty_;
  bool full_ = true;  // a new worker begins with a full reconcile
  bool busy_ = false;

  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

Engine::Engine(Catalog& cat, nodeclient::Dialer dial, log::Logger logger, Options opts)
    : cat_(cat), dial_(std::move(dial)), log_(std::move(logger)), opts_(WithDefaults(opts)) {}

Engine::~Engine() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  for (auto& [name, w] : workers_) w->Mark(bare, false);
}

void Engine::Reconcile() {
  std::lock_guard lock(mu_);
  for (auto& [name, w] : workers_) w->Mark({}, true);
}

Result<void> Engine::Refresh(const Context& ctx) {
  // Held across the read and the apply, so that of two refreshes the later read is also
  // applied last.
  {
    std::unique_lock lock(refresh_mu_);
    if (!ctx.Wait(refresh_cv_, lock, [&] { return !refreshing_; })) return ctx.Err();
    refreshing_ = true;
  }
  struct RefreshDone {
    Engine& e;
    ~RefreshDone() {
      {
        std::lock_guard lock(e.refresh_mu_);
        e.refreshing_ = false;
      }
      e.refresh_cv_.notify_all();
    }
  } refresh_done{*this};
  ZV_ASSIGN_OR_RETURN(std::vector<NodeInfo> nodes, cat_.EnabledNodes(ctx));

  std::vector<std::shared_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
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
      auto w = std::make_shared<Worker>(info, *ctx_);
      Worker* raw = w.get();
      workers_.emplace(name, std::move(w));
      raw->Start([this, run_ctx = *ctx_, raw] { RunWorker(run_ctx, *raw); });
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
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    running_ = true;
  }
  started_.Notify();

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });
  }

  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  std::vector<NodeInfo> out;
  out.reserve(workers_.size());
  for (const auto& [name, w] : workers_) out.push_back(w->info());
  return out;
}

Result<void> Engine::Wait(const Context& ctx) {
  std::vector<std::shared_ptr<Worker>> current;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, w] : workers_) current.push_back(w);
  }
  for (auto& w : current) ZV_TRY(w->WaitIdle(ctx));
  return Ok();
}

void Engine::RunWorker(const Context& ctx, Worker& w) {
  const log::Logger log = log_.With({{"node", w.info().name}});
  Duration backoff = opts_.retry_min;
  std::unique_ptr<nodeclient::Conn> conn;
  while (true) {
    auto [codes, full] = w.Take();
    if (codes.empty() && !full) {
      if (!w.WaitWake()) break;
      continue;
    }
    auto pushed = Push(ctx, w, log, conn, codes, full);
    if (pushed.ok()) {
      backoff = opts_.retry_min;
      w.Done();
      continue;
    }
    w.Requeue(codes, full);
    log.Warn("fan-out failed; retrying", {{"err", pushed.error()}, {"backoff", backoff}});
    if (!w.Sleep(backoff)) break;
    backoff = std::min(backoff * 2, opts_.retry_max);
  }
  if (conn) conn->Close();
}

Result<void> Engine::Push(const Context& ctx, Worker& w, const log::Logger& log,
                          std::unique_ptr<nodeclient::Conn>& conn,
                          const std::vector<std::string>& codes, bool full) {
  auto [push_ctx, release] = WithTimeout(ctx, opts_.node_timeout);
  Result<void> pushed = PushWork(ctx, push_ctx, w, log, conn, codes, full);

  std::string health = pushed.ok() ? std::string(kHealthOK) : ErrorHealth(pushed.error());
  if (!pushed.ok() && conn) {
    conn->Close();
    conn.reset();
  }
  // Its own deadline, apart from the run context: the health is written also during
  // shutdown.
  auto [health_ctx, release_health] =
      WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto written = cat_.SetNodeHealth(health_ctx, w.info().name, pushed.ok(), health);
  release_health();
  if (!written.ok()) log.Warn("set node health", {{"err", written.error()}});
  release();
  return pushed;
}

// A full reconcile of any size: the catalog is read in pages while the node writes the pages
// before, all in one node transaction with the prune at its end. Every step (a page read, an
// upsert, the prune, the commit) has the push deadline of its own, so a large catalog takes
// as long as it needs while a stalled node or database still fails at once.
Result<void> Engine::ReconcileNode(const Context& run_ctx, const log::Logger& log,
                                   nodeclient::Conn& conn, const std::vector<std::string>& codes) {
  auto step = [&] { return WithTimeout(run_ctx, opts_.node_timeout); };
  PageReader reader(cat_, run_ctx, opts_.node_timeout, opts_.reconcile_page_rows);
  std::unique_ptr<nodeclient::SyncTx> tx;
  {
    auto [connect_ctx, release] = step();
    ZV_ASSIGN_OR_RETURN(tx, conn.BeginSync(run_ctx, connect_ctx));
  }
  std::vector<std::string> node_codes;
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::vector<nodeclient::Row>> page, reader.Next());
    if (!page) break;
    auto [c, release] = step();
    ZV_TRY(tx->Upsert(c, *page));
    for (auto& r : *page) node_codes.push_back(std::move(r.code));
  }
  int deleted = 0;
  std::vector<std::string> deletes;
  if (node_codes.empty()) {
    // An empty catalog never prunes a node.
    log.Warn("catalog empty: reconcile will not prune");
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
    ZV_TRY(conn.Delete(c, deletes));
  }
  log.Info("reconciled node", {{"upserted", static_cast<int>(node_codes.size())},
                               {"deleted", deleted + static_cast<int>(deletes.size())}});
  return Ok();
}

Result<void> Engine::PushWork(const Context& run_ctx, const Context& ctx, Worker& w,
                              const log::Logger& log, std::unique_ptr<nodeclient::Conn>& conn,
                              const std::vector<std::string>& codes, bool full) {
  if (!conn) {
    ZV_ASSIGN_OR_RETURN(conn, dial_(ctx, w.info().dsn));
  }

  if (full) return ReconcileNode(run_ctx, log, *conn, codes);

  ZV_ASSIGN_OR_RETURN(std::vector<nodeclient::Row> rows, cat_.Rows(ctx, codes));
  std::unordered_set<std::string> present;
  present.reserve(rows.size());
  for (const auto& r : rows) present.insert(nodeclient::BareCode(r.code));
  std::vector<std::string> deletes;
  for (const auto& code : codes) {
    if (present.count(code) == 0) deletes.push_back(nodeclient::NodeCode(code));
  }
  ZV_TRY(conn->Upsert(ctx, rows));
  ZV_TRY(conn->Delete(ctx, deletes));
  log.Debug("pushed", {{"upserted", static_cast<int>(rows.size())},
                       {"deleted", static_cast<int>(deletes.size())}});
  return Ok();
}

}  // namespace zv::fanout
