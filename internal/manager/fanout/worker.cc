#include "internal/manager/fanout/worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "internal/manager/fanout/page_reader.h"

namespace zv::fanout {

namespace {

using Clock = std::chrono::steady_clock;

// How long past its deadline an attempt may run before the worker gives it up: the time a
// cancel that reaches the node takes to come back.
constexpr auto kGrace = std::chrono::milliseconds(500);
// Given-up attempts that may be outstanding before the worker starts no further one.
constexpr size_t kMaxStuck = 4;
// How often a probe that finds the health unchanged still writes it (and the node's last
// sight).
constexpr auto kHealthRewrite = std::chrono::seconds(10);

}  // namespace

// One push or probe, shared by the worker's thread and the attempt's own. The attempt uses
// `conn` and `ctx` alone until `done`; `deadline` is that of the step under way, which a full
// reconcile moves at each of its steps.
struct Worker::Attempt {
  Context ctx = Context::Background();
  std::unique_ptr<nodeclient::Conn> conn;
  std::atomic<SteadyTime> deadline{};
  Duration step{};

  StdMutex mu;
  std::condition_variable_any cv;
  bool done ZV_GUARDED_BY(mu) = false;
  Result<void> result ZV_GUARDED_BY(mu) = Ok();

  // The deadline of a step that begins now.
  void Step() { deadline.store(Clock::now() + step); }
};

struct Worker::Stuck {
  std::shared_ptr<Attempt> attempt;
  std::jthread thread;
  bool ended() {
    MutexLock lock(attempt->mu);
    return attempt->done;
  }
};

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
      auto [wait_ctx, release] = WithTimeout(stop_ctx_, opts_.probe_every);
      const bool woken = wake_.Wait(wait_ctx).ok();
      release();
      if (stop_ctx_.Done()) break;
      // Nothing has reached the node for a while: look whether it still answers.
      if (!woken && Clock::now() - last_attempt_ >= opts_.probe_every) (void)Probe(false);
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
    if (!WaitBackoff()) break;
    backoff_ = std::min(backoff_ * 2, opts_.retry_max);
  }
  if (conn_) conn_->Close();
  // Given-up attempts end by their own deadlines.
  stuck_.clear();
}

bool Worker::WaitBackoff() {
  const SteadyTime until = Clock::now() + backoff_;
  bool unanswered = false;
  while (true) {
    const auto left = until - Clock::now();
    if (left <= Duration::zero()) return true;
    if (!stop_ctx_.Sleep(std::min<Duration>(left, opts_.probe_every)).ok()) return false;
    if (Clock::now() >= until) return true;
    // The push's own failure stays the node's health while the node answers.
    if (Probe(true).ok()) {
      if (unanswered) return true;
    } else {
      unanswered = true;
    }
  }
}

void Worker::ReapStuck() {
  std::erase_if(stuck_, [](const std::unique_ptr<Stuck>& s) { return s->ended(); });
}

Result<void> Worker::RunAttempt(const AttemptFn& fn) {
  ReapStuck();
  if (stuck_.size() >= kMaxStuck) {
    last_attempt_ = Clock::now();
    return Error("fanout: earlier attempts on the node have not ended");
  }
  auto a = std::make_shared<Attempt>();
  auto [ctx, release] = WithTimeout(run_ctx_, opts_.node_timeout);
  a->ctx = ctx;
  a->step = opts_.node_timeout;
  a->Step();
  a->conn = std::move(conn_);
  std::jthread thread([a, fn] {
    Result<void> r = fn(*a);
    MutexLock lock(a->mu);
    a->done = true;
    a->result = std::move(r);
    a->cv.notify_all();
  });
  std::optional<Result<void>> result;
  {
    UniqueMutexLock lock(a->mu);
    while (!a->done) {
      const SteadyTime give_up = a->deadline.load() + kGrace;
      if (Clock::now() >= give_up) break;
      a->cv.wait_until(lock, give_up);
    }
    if (a->done) result = a->result;
  }
  last_attempt_ = Clock::now();
  if (!result) {
    // Its connection goes with it; its thread runs a copy of `fn`, which holds what it needs.
    release();
    stuck_.push_back(std::make_unique<Stuck>(Stuck{a, std::move(thread)}));
    return ErrDeadlineExceeded();
  }
  thread.join();
  release();
  conn_ = std::move(a->conn);
  return *result;
}

Result<void> Worker::Push(const std::vector<std::string>& codes, bool full) {
  Result<void> pushed =
      RunAttempt([this, codes, full](Attempt& a) { return PushWork(a, codes, full); });
  if (!pushed.ok() && conn_) {
    conn_->Close();
    conn_.reset();
  }
  WriteHealth(pushed);
  return pushed;
}

Result<void> Worker::Probe(bool quiet_ok) {
  Result<void> probed = RunAttempt([this](Attempt& a) -> Result<void> {
    if (!a.conn) {
      ZV_ASSIGN_OR_RETURN(a.conn, dial_(a.ctx, info_.dsn));
    }
    return a.conn->Ping(a.ctx);
  });
  if (!probed.ok() && conn_) {
    conn_->Close();
    conn_.reset();
  }
  const std::string health = probed.ok() ? std::string(kHealthOK) : ErrorHealth(probed.error());
  if (probed.ok() && last_health_ != kHealthOK) {
    if (quiet_ok) return probed;
    log_.Info("node answers again");
  } else if (!probed.ok() && last_health_ == kHealthOK) {
    log_.Warn("node does not answer", {{"err", probed.error()}});
  }
  if (health != last_health_ || Clock::now() - last_health_at_ >= kHealthRewrite) {
    WriteHealth(probed);
  }
  return probed;
}

void Worker::WriteHealth(const Result<void>& r) {
  std::string health = r.ok() ? std::string(kHealthOK) : ErrorHealth(r.error());
  // Its own deadline, apart from the run context: the health is written also during
  // shutdown.
  auto [health_ctx, release_health] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto written = cat_.SetNodeHealth(health_ctx, info_.name, r.ok(), health);
  release_health();
  if (!written.ok()) log_.Warn("set node health", {{"err", written.error()}});
  last_health_ = std::move(health);
  last_health_at_ = Clock::now();
}

Result<void> Worker::PushWork(Attempt& a, const std::vector<std::string>& codes, bool full) {
  const Context& push_ctx = a.ctx;
  if (!a.conn) {
    ZV_ASSIGN_OR_RETURN(a.conn, dial_(push_ctx, info_.dsn));
  }

  if (full) return ReconcileNode(a, codes);

  ZV_ASSIGN_OR_RETURN(std::vector<nodeclient::Row> rows, cat_.Rows(push_ctx, codes));
  std::unordered_set<std::string> present;
  present.reserve(rows.size());
  for (const auto& r : rows) present.insert(nodeclient::BareCode(r.code));
  std::vector<std::string> deletes;
  for (const auto& code : codes) {
    if (present.count(code) == 0) deletes.push_back(nodeclient::NodeCode(code));
  }
  ZV_TRY(a.conn->Upsert(push_ctx, rows));
  ZV_TRY(a.conn->Delete(push_ctx, deletes));
  log_.Debug("pushed", {{"upserted", static_cast<int>(rows.size())},
                        {"deleted", static_cast<int>(deletes.size())}});
  return Ok();
}

// A full reconcile of any size: the catalog is read in pages while the node writes the pages
// before, all in one node transaction with the prune at its end. Every step (a page read, an
// upsert, the prune, the commit) has the push deadline of its own, so a large catalog takes
// as long as it needs while a stalled node or database still fails at once.
Result<void> Worker::ReconcileNode(Attempt& a, const std::vector<std::string>& codes) {
  // The run context, ended also when the attempt is given up; each step has a deadline of its
  // own under it instead of the attempt's single one.
  Context run_ctx = Context::Background();
  CancelFunc release_run;
  std::tie(run_ctx, release_run) = WithCancel(run_ctx_);
  std::stop_callback given_up(a.ctx.stop_token(), [&release_run] { release_run(); });
  auto step = [&] {
    a.Step();
    return WithTimeout(run_ctx, opts_.node_timeout);
  };
  PageReader reader(cat_, run_ctx, opts_.node_timeout, opts_.reconcile_page_rows);
  std::unique_ptr<nodeclient::SyncTx> tx;
  {
    auto [connect_ctx, release] = step();
    ZV_ASSIGN_OR_RETURN(tx, a.conn->BeginSync(run_ctx, connect_ctx));
  }
  std::vector<std::string> node_codes;
  while (true) {
    a.Step();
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
    ZV_TRY(a.conn->Delete(c, deletes));
  }
  log_.Info("reconciled node", {{"upserted", static_cast<int>(node_codes.size())},
                                {"deleted", deleted + static_cast<int>(deletes.size())}});
  return Ok();
}

}  // namespace zv::fanout
