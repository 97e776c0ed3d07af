#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/fiber.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/pg/conn.h"
#include "internal/pg/pg.h"

namespace zv::pg {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the statements this layer runs on its own behalf (a transaction's rollback when its
// caller is gone).
constexpr auto kCleanupTimeout = std::chrono::seconds(5);
// After a connect failed while other connections of the pool were open, how long the pool
// makes do with those before it tries to connect again (unless one of them closes first).
constexpr auto kRefusedPause = std::chrono::seconds(1);
// How long the answer to a COMMIT that was sent is waited for, whatever the caller's context:
// once it is on its way, the outcome is the database's, and only its answer tells it.
constexpr auto kCommitWait = std::chrono::seconds(30);
// How long past its caller's deadline the answer to a sent COMMIT is still waited for: a
// caller whose database went silent is answered in time all the same, with an unknown
// outcome (never with one to try again).
constexpr auto kCommitGrace = std::chrono::milliseconds(500);
// An idle connection is checked with a round trip before it is handed out when it has been
// idle this long, or when the pool is settling another connection to its server (whose
// statement ran out of time: the server may have gone silent). A live server answers well
// within kProbeTimeout; one that does not is given up on.
constexpr auto kProbeIdle = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(1);

// The test seam of SetCommitObserver; `observing` spares every commit the lock.
std::atomic<bool> observing{false};
StdMutex observer_mu;
CommitObserver& Observer() ZV_REQUIRES(observer_mu) {
  static CommitObserver* const f = new CommitObserver();
  return *f;
}

}  // namespace

// The shared state of a pool; transactions keep it alive, so a Tx may outlive its Pool.
class PoolState {
 public:
  PoolState(ConnInfo info, PoolOptions opts)
      : info_(std::move(info)),
        opts_(opts),
        statements_(std::make_shared<Statements>(opts.prepared_statements, info_.Redacted())) {}
  ~PoolState();
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  // A connection for a caller of client `client` (none: no client's), once the client's
  // share allows it (Enter) and one is free. Admission and the connection are taken under one
  // lock, which Take may have let go when it fails (hence no analysis: it cannot follow that).
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, const std::string* client)
      ZV_EXCLUDES(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Takes a connection back: kept idle when reusable and wanted, closed otherwise; one with a
  // cancel due is settled first (Settle). With `client`, that client's turn ends as well
  // (Leave), under the same lock.
  void Release(std::unique_ptr<Conn> conn, const std::string* client = nullptr);
  // Takes a connection back off the caller's path: on a thread of its own, settles a due
  // cancel and rolls back a transaction left open, then releases it; closes it when either
  // fails or the pool closes meanwhile. With `client`, that client's turn ends at once: the
  // connection being settled is no longer its caller's.
  void Settle(std::unique_ptr<Conn> conn, const std::string* client = nullptr) ZV_EXCLUDES(mu_);
  void Close();
  // Until stopped or closed: closes idle connections unused for max_idle_time.
  void Reap(const std::stop_token& stop);
  Pool::Stats stats() const;
  const ConnInfo& info() const { return info_; }

 private:
  bool Expired(const Conn& c) const {
    return opts_.max_lifetime > Duration::zero() &&
           Clock::now() - c.created() >= opts_.max_lifetime;
  }
  // Room for one more connection: below max_open, and not held back by a refused connect.
  // After a refusal while others are open, one connect is tried again once kRefusedPause has
  // passed, or as soon as one of the pool's connections closes (which frees the server's
  // slot); with none open, every caller tries, and a refusal reaches it.
  bool HasRoom() const ZV_REQUIRES(mu_) {
    if (opts_.max_open > 0 && open_ >= opts_.max_open) return false;
    if (!refused_until_ || open_ == 0) return true;
    return !probing_ && Clock::now() >= *refused_until_;
  }
  // Counts the room taken for a connect in open_ (a connect while the pool is held back
  // is its one try).
  void TakeRoom() ZV_REQUIRES(mu_) {
    ++open_;
    if (refused_until_) probing_ = true;
  }
  // Counts out a connection that closed: a connect may get the slot it left on the server.
  void Closed() ZV_REQUIRES(mu_) {
    --open_;
    refused_until_.reset();
  }
  size_t Kept() const { return static_cast<size_t>(std::max(0, opts_.max_idle)); }
  // Idle connections beyond max_idle: the least recently used ones, at the front.
  size_t Surplus() const ZV_REQUIRES(mu_) {
    return idle_.size() > Kept() ? idle_.size() - Kept() : 0;
  }
  // Whether the reaper has anything to wait for.
  bool Reapable() const ZV_REQUIRES(mu_) {
    return Surplus() > 0 || (opts_.max_idle_time > Duration::zero() && !idle_.empty());
  }
  // A caller in Acquire's line, and what a releaser hands it (under mu_): a connection, or
  // the room for a new one, counted in open_ already.
  struct Waiter {
    std::condition_variable_any cv;
    std::function<void()> wake;  // set for a fiber, which waits for it instead of cv
    std::unique_ptr<Conn> conn;
    bool room = false;
    void Notify() {
      if (wake) {
        wake();
      } else {
        cv.notify_one();
      }
    }
  };
  // A connection, first come first served, as soon as one is free or there is room for one.
  // Begun under `lock`, held on mu_ (which it may release meanwhile), so that a caller
  // admitted under the same lock takes it once.
  Result<std::unique_ptr<Conn>> Take(const Context& ctx, UniqueMutexLock& lock)
      ZV_REQUIRES(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Waits in line for what a releaser hands `w`, as Context::Wait does; a fiber waits on its
  // own thread, which its waiting leaves free for the fibers that hold connections.
  bool WaitInLine(const Context& ctx, UniqueMutexLock& lock, Waiter& w)
      ZV_REQUIRES(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Connects in room counted in open_ and opened_ already; gives the room back on failure.
  // A connect that fails while other connections of the pool are open sets `wait`: the caller
  // then waits for one of those instead (its error is not reported), and the pool holds
  // back from connecting for a while.
  Result<std::unique_ptr<Conn>> Open(const Context& ctx, bool& wait) ZV_EXCLUDES(mu_);
  // Gives a reusable connection to the first in line, else keeps it idle; returns it when
  // none beyond max_idle are kept, for the caller to close outside the lock (and then to
  // WakeForRoom).
  std::unique_ptr<Conn> Keep(std::unique_ptr<Conn> conn, Clock::time_point now) ZV_REQUIRES(mu_);
  // Counts a connection for `client` once it holds fewer than its share and none of its
  // callers waits before this one; waits for that within ctx.
  // Under `lock`, held on mu_ (released while it waits, held again when it returns).
  Result<void> Enter(const Context& ctx, const std::string& client, UniqueMutexLock& lock)
      ZV_REQUIRES(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Ends a turn that Enter counted.
  void Left(const std::string& client) ZV_REQUIRES(mu_);
  // How many connections a client may hold: all but an eighth of max_open (at least one)
  // while it is the only client holding or waiting for any, else an equal part of max_open
  // (at least one). The eighth is kept for a newcomer even from a client whose statements
  // have all been short so far: its next ones may be long searches, and no connection is
  // taken back from a statement that runs.
  int Share() const ZV_REQUIRES(mu_) {
    if (opts_.max_open <= 0) return std::numeric_limits<int>::max();
    if (clients_.size() <= 1) {
      return std::max(1, opts_.max_open - std::max(1, opts_.max_open / 8));
    }
    return std::max(1, opts_.max_open / static_cast<int>(clients_.size()));
  }
  // Admits the callers in line for a turn whose clients' shares now allow it, in order.
  void AdmitTurns() ZV_REQUIRES(mu_);
  // Hands the room for new connections to the first in line, as far as it goes.
  void WakeForRoom() ZV_REQUIRES(mu_) {
    while (!waiters_.empty() && HasRoom()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      TakeRoom();
      w->room = true;
      w->Notify();
    }
  }

  // Settle's work, on its own thread.
  void SettleNow(const std::stop_token& stop, std::unique_ptr<Conn> conn) ZV_EXCLUDES(mu_);
  // Closes a connection and counts it out. One whose server stopped answering (Conn::lost),
  // or `give_up`, has the pool give up on that server (GiveUpOn).
  void Drop(std::unique_ptr<Conn> conn, bool give_up = false) ZV_EXCLUDES(mu_);
  // Whether `c` was made before the pool gave up on its server: it is closed, not reused.
  bool Stale(const Conn& c) const ZV_REQUIRES(mu_) {
    auto it = servers_.find(c.server());
    return it != servers_.end() && it->second.given_up && c.created() <= *it->second.given_up;
  }
  // Gives up on `server`, which stopped answering one of the pool's connections: the idle
  // connections to it are taken out (and counted out) for the caller to close outside the
  // lock, and those in use are closed as they come back; the next connects start afresh
  // (and with several hosts may reach another one).
  std::vector<std::unique_ptr<Conn>> GiveUpOn(const std::string& server) ZV_REQUIRES(mu_);
  // Whether an idle connection, idle since `since`, is checked with a round trip before it
  // is handed out (kProbeIdle).
  bool Doubtful(const Conn& c, Clock::time_point since, Clock::time_point now) const
      ZV_REQUIRES(mu_) {
    if (now - since >= kProbeIdle) return true;
    auto it = servers_.find(c.server());
    return it != servers_.end() && it->second.settling > 0;
  }
  // The round trip of Doubtful, within ctx and kProbeTimeout: Ok with the connection, which
  // may be handed out; or the caller's error, the connection taken back; or nothing, the
  // connection closed and its server given up on.
  std::optional<Result<std::unique_ptr<Conn>>> Probe(const Context& ctx, std::unique_ptr<Conn> c)
      ZV_EXCLUDES(mu_);

  const ConnInfo info_;
  const PoolOptions opts_;
  const std::shared_ptr<Statements> statements_;

  mutable StdMutex mu_;
  std::condition_variable_any reap_cv_;
  // Callers waiting for a connection, first come first served: a released connection goes
  // straight to the first, and no newcomer takes one while any wait.
  std::deque<Waiter*> waiters_ ZV_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> idle_ ZV_GUARDED_BY(mu_);    // most recently used last
  std::vector<Clock::time_point> idle_since_ ZV_GUARDED_BY(mu_);  // parallel to idle_
  int open_ ZV_GUARDED_BY(mu_) = 0;                               // idle, in use and connecting
  int64_t waits_ ZV_GUARDED_BY(mu_) = 0;
  int64_t held_back_ ZV_GUARDED_BY(mu_) = 0;
  int64_t opened_ ZV_GUARDED_BY(mu_) = 0;
  bool closed_ ZV_GUARDED_BY(mu_) = false;
  bool reaper_idle_ ZV_GUARDED_BY(mu_) = false;  // the reaper waits without a deadline
  // Set when a connect failed while others were open: no connect before then (see HasRoom).
  std::optional<Clock::time_point> refused_until_ ZV_GUARDED_BY(mu_);
  bool probing_ ZV_GUARDED_BY(mu_) = false;  // a connect is tried while held back

  // The clients that hold connections or wait for a turn: how many they hold (counted from
  // their admission, also while connecting) and how many of their callers wait.
  struct Client {
    int held = 0;
    int waiting = 0;
  };
  std::unordered_map<std::string, Client> clients_ ZV_GUARDED_BY(mu_);
  // A caller of a client at its share, waiting for a turn; first come first served, so a
  // client's further callers queue behind its own.
  struct Turn {
    const std::string* client = nullptr;
    std::condition_variable_any cv;
    std::function<void()> wake;  // set for a fiber, which waits for it instead of cv
    bool admitted = false;
  };
  std::deque<Turn*> turns_ ZV_GUARDED_BY(mu_);
  // The threads of Settle, one per connection being settled (at most max_open); a finished
  // one is joined by the next Settle or at the end.
  struct Settling {
    bool done = false;
    std::jthread thread;
  };
  std::list<Settling> settling_ ZV_GUARDED_BY(mu_);
  int settling_count_ ZV_GUARDED_BY(mu_) = 0;
  // What the pool knows of the servers its connections reached, by Conn::server (as many as
  // the connection string has hosts).
  struct Server {
    // When the pool gave up on it (GiveUpOn): connections to it made before then go.
    std::optional<Clock::time_point> given_up;
    int settling = 0;  // of its connections, being settled
  };
  std::unordered_map<std::string, Server> servers_ ZV_GUARDED_BY(mu_);
};

Result<void> PoolState::Enter(const Context& ctx, const std::string& client,
                              UniqueMutexLock& lock) {
  if (closed_) return ErrPoolClosed();
  Client& c = clients_[client];
  if (c.waiting == 0 && c.held < Share()) {
    ++c.held;
    return Ok();
  }
  Turn t;
  t.client = &client;
  ++c.waiting;
  ++held_back_;
  turns_.push_back(&t);
  auto admitted = [&]() ZV_REQUIRES(mu_) { return closed_ || t.admitted; };
  fiber::Scheduler* const f = fiber::Current();
  const std::stop_token stop = ctx.stop_token();
  while (!admitted() && !ctx.Done()) {
    if (f == nullptr) {
      if (ctx.Wait(t.cv, lock, admitted)) break;
    } else {
      // Armed under the lock, so that an admission after the unlock wakes this wait.
      t.wake = f->Waker();
      lock.unlock();
      f->AwaitWake(ctx.deadline(), &stop, 1);
      lock.lock();
    }
  }
  t.wake = nullptr;
  if (auto at = std::find(turns_.begin(), turns_.end(), &t); at != turns_.end()) turns_.erase(at);
  auto it = clients_.find(client);
  --it->second.waiting;
  if (t.admitted) return Ok();
  if (it->second.held == 0 && it->second.waiting == 0) {
    clients_.erase(it);
    AdmitTurns();  // one client fewer: the others' shares grow
  }
  if (closed_) return ErrPoolClosed();
  return ctx.Err().error();
}

void PoolState::Left(const std::string& client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  if (--it->second.held == 0 && it->second.waiting == 0) clients_.erase(it);
  AdmitTurns();
}

void PoolState::AdmitTurns() {
  if (turns_.empty()) return;
  const int share = Share();
  for (auto at = turns_.begin(); at != turns_.end();) {
    Turn* t = *at;
    Client& c = clients_[*t->client];
    if (c.held >= share) {
      ++at;
      continue;
    }
    ++c.held;
    t->admitted = true;
    at = turns_.erase(at);
    if (t->wake) {
      t->wake();
    } else {
      t->cv.notify_one();
    }
  }
}

Result<std::unique_ptr<Conn>> PoolState::Acquire(const Context& ctx, const std::string* client) {
  ZV_TRY(ctx.Err());
  UniqueMutexLock lock(mu_);
  if (client == nullptr) return Take(ctx, lock);
  ZV_TRY(Enter(ctx, *client, lock));
  auto c = Take(ctx, lock);
  if (!c.ok()) {
    if (!lock.owns_lock()) lock.lock();
    Left(*client);
  }
  return c;
}

Result<std::unique_ptr<Conn>> PoolState::Take(const Context& ctx, UniqueMutexLock& lock) {
  bool waited = false;
  while (true) {
    if (closed_) return ErrPoolClosed();
    // While others wait, a newcomer goes to the back of the line.
    if (waiters_.empty()) {
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        const bool doubtful = Doubtful(*c, idle_since_.back(), Clock::now());
        idle_.pop_back();
        idle_since_.pop_back();
        // The idle check is one poll(2) with no wait: it finds connections that the server
        // closed meanwhile (restart, pg_terminate_backend, idle timeouts). It is made, and
        // a closed one closed, outside the lock, which every statement takes twice. Callers
        // that come meanwhile find no room and wait behind this one, which takes the room a
        // closed one leaves.
        lock.unlock();
        if (!Expired(*c) && c->CheckIdle()) {
          if (!doubtful) return c;
          if (auto probed = Probe(ctx, std::move(c))) return std::move(*probed);
          lock.lock();
          continue;
        }
        c.reset();
        lock.lock();
        Closed();
      }
      if (closed_) return ErrPoolClosed();
      if (HasRoom()) {
        TakeRoom();
        ++opened_;
        lock.unlock();
        bool wait = false;
        Result<std::unique_ptr<Conn>> c = Open(ctx, wait);
        if (!wait) return c;
        lock.lock();
        continue;  // to wait for a connection of the pool
      }
    }
    if (!waited) {
      ++waits_;
      waited = true;
    }
    Waiter w;
    waiters_.push_back(&w);
    const bool woken = WaitInLine(ctx, lock, w);
    // Whoever handed this caller something took it out of the line already.
    if (auto at = std::find(waiters_.begin(), waiters_.end(), &w); at != waiters_.end()) {
      waiters_.erase(at);
    }
    if (w.conn) {
      if (woken) return std::move(w.conn);
      // Given a connection as the context ended: it goes on to the next in line.
      std::unique_ptr<Conn> c = std::move(w.conn);
      lock.unlock();
      Release(std::move(c));
      return ctx.Err().error();
    }
    if (w.room) {
      if (woken && !closed_) {
        ++opened_;
        lock.unlock();
        bool wait = false;
        Result<std::unique_ptr<Conn>> c = Open(ctx, wait);
        if (!wait) return c;
        lock.lock();
        continue;
      }
      // Room meant for this caller must not be lost with it (nor a try that it would make).
      --open_;
      probing_ = false;
      WakeForRoom();
    }
    if (!woken) return ctx.Err().error();
  }
}

bool PoolState::WaitInLine(const Context& ctx, UniqueMutexLock& lock, Waiter& w) {
  auto handed = [&]() ZV_REQUIRES(mu_) { return closed_ || w.conn != nullptr || w.room; };
  fiber::Scheduler* const f = fiber::Current();
  const std::stop_token stop = ctx.stop_token();
  while (!handed() && !ctx.Done()) {
    // Held back by a refused connect, the line looks again when the pause ends: no
    // connection of the pool may come back before then to wake it.
    std::optional<Clock::time_point> retry;
    if (refused_until_) {
      const auto now = Clock::now();
      retry = *refused_until_ > now ? *refused_until_ : now + kRefusedPause;
    }
    if (f == nullptr) {
      if (ctx.WaitUntil(w.cv, lock, retry, handed)) break;
    } else {
      std::optional<Clock::time_point> until = ctx.deadline();
      if (retry && (!until || *retry < *until)) until = retry;
      // Armed under the lock, so that a hand-over after the unlock wakes this wait.
      w.wake = f->Waker();
      lock.unlock();
      f->AwaitWake(until, &stop, 1);
      lock.lock();
    }
    if (!handed()) WakeForRoom();
  }
  w.wake = nullptr;
  return handed();
}

Result<std::unique_ptr<Conn>> PoolState::Open(const Context& ctx, bool& wait) {
  // Connecting resolves the host name and authenticates, which libpq does blocking in part.
  auto c = fiber::Blocking([&] { return Conn::Connect(ctx, info_, statements_); });
  MutexLock lock(mu_);
  probing_ = false;
  if (c.ok()) {
    // The server takes connections again: the callers in line may connect as well.
    if (refused_until_) {
      refused_until_.reset();
      WakeForRoom();
    }
    return c;
  }
  --open_;
  // The server refused a further connection (its max_connections, a role's limit, a restart
  // under way) while those of the pool still work: the caller waits for one of them within
  // its own deadline. A caller whose context ended has its own error to report.
  if (open_ > 0 && !closed_ && ctx.Err().ok()) {
    refused_until_ = Clock::now() + kRefusedPause;
    wait = true;
    return c.error();
  }
  WakeForRoom();
  return c.error();
}

std::optional<Result<std::unique_ptr<Conn>>> PoolState::Probe(const Context& ctx,
                                                              std::unique_ptr<Conn> c) {
  // Half of what the caller has left at most, so that a caller whose server is given up on
  // still has the time to connect afresh.
  Duration timeout = kProbeTimeout;
  if (auto left = ctx.Remaining()) timeout = std::min(timeout, *left / 2);
  auto [probe, cancel] = WithTimeout(ctx, timeout);
  const bool answered = c->Exec(probe, nullptr, "SELECT 1", {}).ok();
  cancel();
  if (answered && !c->cancel_due()) return c;
  if (auto e = ctx.Err(); !e.ok()) {
    Release(std::move(c));
    return e.error();
  }
  Drop(std::move(c), true);
  return std::nullopt;
}

std::vector<std::unique_ptr<Conn>> PoolState::GiveUpOn(const std::string& server) {
  servers_[server].given_up = Clock::now();
  std::vector<std::unique_ptr<Conn>> gone;
  for (size_t i = 0; i < idle_.size();) {
    if (idle_[i]->server() != server) {
      ++i;
      continue;
    }
    gone.push_back(std::move(idle_[i]));
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    idle_since_.erase(idle_since_.begin() + static_cast<std::ptrdiff_t>(i));
    Closed();
  }
  return gone;
}

std::unique_ptr<Conn> PoolState::Keep(std::unique_ptr<Conn> conn, Clock::time_point now) {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->Notify();
    // Held back by a refused connect, the pool tries again once the pause is over, also while
    // callers wait.
    WakeForRoom();
    return nullptr;
  }
  if (opts_.surplus_idle_time <= Duration::zero() && idle_.size() >= Kept()) return conn;
  idle_.push_back(std::move(conn));
  idle_since_.push_back(now);
  // The reaper sleeps without a deadline only while it has nothing to wait for; one that
  // waits for a deadline looks again then. Waking it for nothing would have it take the lock
  // that every statement takes, each time the idle count passes max_idle under load.
  if (reaper_idle_ && Reapable()) {
    reaper_idle_ = false;
    reap_cv_.notify_one();
  }
  return nullptr;
}

void PoolState::Release(std::unique_ptr<Conn> conn, const std::string* client) {
  if (conn->cancel_due()) {
    Settle(std::move(conn), client);
    return;
  }
  // The caller's connection: looked at before the lock is taken.
  const auto now = Clock::now();
  const bool reusable = conn->Reusable() && !Expired(*conn);
  {
    MutexLock lock(mu_);
    if (client != nullptr) Left(*client);
    if (!closed_ && reusable && !Stale(*conn)) {
      conn = Keep(std::move(conn), now);
      if (!conn) return;
    }
  }
  Drop(std::move(conn));
}

void PoolState::Settle(std::unique_ptr<Conn> conn, const std::string* client) {
  // Threads that have finished, joined once the lock is released (they take it last).
  std::list<Settling> finished;
  {
    MutexLock lock(mu_);
    if (client != nullptr) Left(*client);
    for (auto it = settling_.begin(); it != settling_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), settling_, it);
      it = next;
    }
    if (!closed_) {
      ++settling_count_;
      Server& server = servers_[conn->server()];
      ++server.settling;
      Settling& s = settling_.emplace_back();
      s.thread = std::jthread([this, &s, &server, c = conn.release()](const std::stop_token& stop) {
        SettleNow(stop, std::unique_ptr<Conn>(c));
        MutexLock done(mu_);
        --settling_count_;
        --server.settling;
        s.done = true;
      });
      return;
    }
  }
  Drop(std::move(conn));
}

void PoolState::SettleNow(const std::stop_token& stop, std::unique_ptr<Conn> conn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::stop_callback on_stop(stop, [c = cancel] { c(); });
  bool clean = conn->Settle(ctx).ok();
  if (clean && conn->in_transaction()) {
    auto [c, done] = WithTimeout(ctx, kCleanupTimeout);
    clean = conn->Exec(c, nullptr, "ROLLBACK", {}).ok() && !conn->cancel_due();
    done();
  }
  if (!clean) {
    Drop(std::move(conn));
    return;
  }
  Release(std::move(conn));
}

void PoolState::Drop(std::unique_ptr<Conn> conn, bool give_up) {
  UniqueMutexLock lock(mu_);
  Closed();
  std::vector<std::unique_ptr<Conn>> gone;
  // A connection made before the pool last gave up on its server tells nothing new.
  const bool news = (give_up || conn->lost()) && !closed_ && !Stale(*conn);
  if (news) gone = GiveUpOn(conn->server());
  lock.unlock();
  if (news) {
    log::Warn(
        "pg: a connection to a database server was lost or went unanswered: the pool "
        "closes its other connections to that server and connects afresh",
        {{"db", info_.Redacted()},
         {"server", conn->server()},
         {"idle_closed", static_cast<int64_t>(gone.size())}});
  }
  conn.reset();
  gone.clear();
  lock.lock();
  WakeForRoom();
}

void PoolState::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    idle_since_.clear();
    for (Waiter* w : waiters_) w->Notify();
    for (Turn* t : turns_) {
      if (t->wake) {
        t->wake();
      } else {
        t->cv.notify_one();
      }
    }
    // What is being settled is closed instead, at once.
    for (Settling& s : settling_) s.thread.request_stop();
  }
  reap_cv_.notify_all();
}

PoolState::~PoolState() {
  std::list<Settling> all;
  {
    MutexLock lock(mu_);
    for (Settling& s : settling_) s.thread.request_stop();
    all.swap(settling_);
  }
}

void PoolState::Reap(const std::stop_token& stop) {
  UniqueMutexLock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> stale;
    std::optional<Clock::time_point> next;
    for (size_t i = 0; i < idle_.size();) {
      // The front ones beyond max_idle go after surplus_idle_time; any after max_idle_time.
      std::optional<Clock::time_point> due;
      if (i < Surplus()) due = idle_since_[i] + opts_.surplus_idle_time;
      if (opts_.max_idle_time > Duration::zero()) {
        const auto at = idle_since_[i] + opts_.max_idle_time;
        if (!due || at < *due) due = at;
      }
      if (!due) {
        ++i;
        continue;
      }
      if (*due <= now) {
        stale.push_back(std::move(idle_[i]));
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        idle_since_.erase(idle_since_.begin() + static_cast<std::ptrdiff_t>(i));
        Closed();
        continue;
      }
      if (!next || *due < *next) next = *due;
      ++i;
    }
    if (!stale.empty()) {
      // Closing talks to the server: not under the lock. Freed room may let a waiter connect.
      lock.unlock();
      stale.clear();
      lock.lock();
      WakeForRoom();
      continue;
    }
    if (next) {
      reap_cv_.wait_until(lock, stop, *next, [&]() ZV_REQUIRES(mu_) { return closed_; });
    } else {
      // Marked idle each time it goes back to sleep: a wake-up may find the surplus gone.
      reap_cv_.wait(lock, stop, [&]() ZV_REQUIRES(mu_) {
        reaper_idle_ = !closed_ && !Reapable();
        return !reaper_idle_;
      });
    }
  }
}

Pool::Stats PoolState::stats() const {
  MutexLock lock(mu_);
  Pool::Stats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.waits = waits_;
  s.held_back = held_back_;
  s.opened = opened_;
  s.settling = settling_count_;
  s.prepared_statements = statements_->named();
  return s;
}

Result<std::unique_ptr<Pool>> NewPool(std::string_view conninfo, PoolOptions opts) {
  ZV_ASSIGN_OR_RETURN(ConnInfo info, ParseConnInfo(conninfo));
  if (opts.statement_timeout > Duration::zero()) {
    // A startup option: no round trip, and a connection's own SET LOCAL still overrides it.
    std::string options = info.Get("options");
    if (!options.empty()) options += ' ';
    options += fmt::format(
        "-c statement_timeout={}",
        std::chrono::duration_cast<std::chrono::milliseconds>(opts.statement_timeout).count());
    info = info.With("options", std::move(options));
  }
  auto st = std::make_shared<PoolState>(std::move(info), opts);
  std::unique_ptr<Pool> pool(new Pool(st));
  if (opts.max_idle_time > Duration::zero() || opts.surplus_idle_time > Duration::zero()) {
    pool->reaper_ = std::jthread([st](const std::stop_token& stop) { st->Reap(stop); });
  }
  return pool;
}

Pool::~Pool() { Close(); }

Precheck::Precheck(std::shared_ptr<const Statement> statement) : statement_(std::move(statement)) {}

Precheck::Precheck(std::string sql, Params params, std::string refused_state, Error refused)
    : Precheck(std::make_shared<const Statement>(Statement{
          std::move(sql), std::move(params), std::move(refused_state), std::move(refused)})) {}

std::optional<Result<void>> Precheck::outcome() const {
  MutexLock lock(mu_);
  return outcome_;
}

Result<void> Precheck::Record(const Result<Rows>& run) {
  // Each run answers for the statements behind it; the first verdict is the one kept. Runs
  // of calls made at once under one context may see different verdicts (a token revoked
  // between them).
  MutexLock lock(mu_);
  if (run.ok()) {
    if (!outcome_) outcome_ = Ok();
    return Ok();
  }
  const auto* server = As<ServerError>(run.error());
  if (server == nullptr || server->sqlstate != statement_->refused_state) return run.error();
  if (!outcome_) outcome_ = statement_->refused;
  return statement_->refused;
}

namespace {

const ContextKey<std::shared_ptr<Precheck>> kPrecheckKey{"precheck"};
const ContextKey<std::string> kClientKey{"pool client"};
const ContextKey<Duration> kStatementTimeoutKey{"statement timeout"};

const std::string* ClientOf(const Context& ctx) { return ctx.Value(kClientKey); }

// The check still to be sent before a statement under `ctx`: null when there is none or it
// held; its refusal when it was refused.
Result<std::shared_ptr<Precheck>> Pending(const Context& ctx) {
  std::shared_ptr<Precheck> check = PrecheckOf(ctx);
  if (!check) return check;
  if (auto o = check->outcome()) {
    ZV_TRY(*o);
    return std::shared_ptr<Precheck>();
  }
  return check;
}

// The pieces sent behind `check` in one pipeline on `conn`: their results, or for each the
// check's failure when it did not hold.
std::vector<Result<Rows>> BehindCheck(const Context& ctx, Conn& conn, Precheck& check,
                                      const std::vector<Piece>& pieces) {
  std::vector<Piece> sent;
  sent.reserve(pieces.size() + 1);
  sent.push_back({check.sql(), &check.params()});
  sent.insert(sent.end(), pieces.begin(), pieces.end());
  std::vector<Result<Rows>> results = conn.ExecPipeline(ctx, nullptr, sent);
  if (auto held = check.Record(results.front()); !held.ok()) {
    return std::vector<Result<Rows>>(pieces.size(), held.error());
  }
  results.erase(results.begin());
  return results;
}

}  // namespace

Context WithClient(const Context& ctx, std::string client) {
  return WithValue(ctx, kClientKey, std::move(client));
}

Context WithStatementTimeout(const Context& ctx, Duration timeout) {
  return WithValue(ctx, kStatementTimeoutKey, timeout);
}

Context WithPrecheck(const Context& ctx, std::shared_ptr<Precheck> check) {
  return WithValue(ctx, kPrecheckKey, std::move(check));
}

std::shared_ptr<Precheck> PrecheckOf(const Context& ctx) {
  const auto* check = ctx.Value(kPrecheckKey);
  return check != nullptr ? *check : nullptr;
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Precheck> check, Pending(ctx));
  const std::string* client = ClientOf(ctx);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, st_->Acquire(ctx, client));
  if (!check || sql == check->sql()) {
    // A caller that sends the check's own text sends the check (with its parameters), alone.
    auto rows = conn->Exec(ctx, nullptr, sql, check ? check->params() : params);
    st_->Release(std::move(conn), client);
    if (check) ZV_TRY(check->Record(rows));
    return rows;
  }
  std::vector<Result<Rows>> results = BehindCheck(ctx, *conn, *check, {{sql, &params}});
  st_->Release(std::move(conn), client);
  return std::move(results.front());
}

std::vector<Result<Rows>> Pool::Pipeline(const Context& ctx, const std::vector<Piece>& pieces) {
  if (pieces.empty()) return {};
  auto all = [&](const Error& e) { return std::vector<Result<Rows>>(pieces.size(), e); };
  auto check = Pending(ctx);
  if (!check.ok()) return all(check.error());
  const std::string* client = ClientOf(ctx);
  auto conn = st_->Acquire(ctx, client);
  if (!conn.ok()) return all(conn.error());
  if (!*check) {
    std::vector<Result<Rows>> results = (*conn)->ExecPipeline(ctx, nullptr, pieces);
    st_->Release(std::move(conn).value(), client);
    return results;
  }
  std::vector<Result<Rows>> results = BehindCheck(ctx, **conn, **check, pieces);
  st_->Release(std::move(conn).value(), client);
  return results;
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx, std::string_view mode) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Precheck> check, Pending(ctx));
  const std::string* client = ClientOf(ctx);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, st_->Acquire(ctx, client));
  if (check && !mode.empty()) {
    // Ahead of the BEGIN the check would take the transaction's first snapshot.
    auto rows = conn->Exec(ctx, nullptr, check->sql(), check->params());
    if (auto held = check->Record(rows); !held.ok()) {
      st_->Release(std::move(conn), client);
      return held.error();
    }
    check.reset();
  }
  std::string begin = "BEGIN";
  if (!mode.empty()) begin.append(" ").append(mode);
  auto tx =
      std::unique_ptr<Tx>(new Tx(st_, std::move(conn), ctx, std::move(check), std::move(begin)));
  if (client != nullptr) tx->client_ = *client;
  if (const Duration* timeout = ctx.Value(kStatementTimeoutKey)) {
    tx->set_local_ =
        fmt::format("SET LOCAL statement_timeout = {}",
                    std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count());
  }
  return tx;
}

Result<void> Pool::Ping(const Context& ctx) {
  ZV_TRY(Query(ctx, "SELECT 1"));
  return Ok();
}

Pool::Stats Pool::stats() const { return st_->stats(); }

void Pool::Close() { st_->Close(); }

std::string Pool::Describe() const { return st_->info().Redacted(); }

Tx::Tx(std::shared_ptr<PoolState> pool, std::unique_ptr<Conn> conn, Context ctx,
       std::shared_ptr<Precheck> check, std::string begin)
    : pool_(std::move(pool)),
      conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      begin_(std::move(begin)),
      check_(std::move(check)) {}

Tx::~Tx() {
  if (!done_) Abort();
}

void Tx::Abort() {
  if (!conn_) {
    done_ = true;
    return;
  }
  // Within the transaction's context, which bounds its caller: rolled back here.
  if (!conn_->cancel_due() && ctx_.Err().ok()) {
    auto [ctx, cancel] = WithTimeout(ctx_, kCleanupTimeout);
    (void)Rollback(ctx);
    cancel();
    return;
  }
  // Its context ended (its caller may be answered already), or a statement that a context
  // ended may still run: the pool cancels that and rolls back, off the caller's path, within
  // bounds of its own.
  if (!begun_ && !conn_->cancel_due() && !conn_->in_transaction()) {
    Release();
    return;
  }
  Settle();
}

Error Tx::EndedBy(Error err) {
  Abort();
  ended_ = err;
  return err;
}

void Tx::Release() {
  done_ = true;
  if (conn_) pool_->Release(std::move(conn_), client_ ? &*client_ : nullptr);
  client_.reset();
}

void Tx::Settle() {
  done_ = true;
  if (conn_) pool_->Settle(std::move(conn_), client_ ? &*client_ : nullptr);
  client_.reset();
}

namespace {

// Whether a COMMIT that was sent went unanswered (no answer in time, the connection lost):
// the transaction may have committed or not.
bool Unanswered(const Result<Rows>& rows) {
  return !rows.ok() &&
         (Is(rows.error(), ErrDeadlineExceeded()) || Is(rows.error(), ErrConnection()));
}

// The error of an unanswered COMMIT. It is neither a lost connection nor a context that
// ended, whose callers may try again: the transaction may well have committed.
Error UnknownOutcome(const Error& cause) {
  return Errorf("pg: commit: sent, but no answer came ({}); the outcome is unknown",
                cause.message());
}

// What the answer to a COMMIT says of the transaction.
Result<void> CommitOutcome(const Result<Rows>& rows) {
  if (Unanswered(rows)) return UnknownOutcome(rows.error());
  if (!rows.ok()) return rows.error();
  // COMMIT of a transaction that an earlier error aborted succeeds as a ROLLBACK.
  if (rows->command() == "ROLLBACK") {
    return Errorf("pg: commit: the transaction was rolled back after an earlier error");
  }
  return Ok();
}

// The context that the answer to a sent COMMIT is waited under: not the caller's, which may
// end for reasons that leave the database untouched (a client that hung up), yet within the
// callers' deadlines (the statement's and the transaction's) plus kCommitGrace.
std::pair<Context, CancelFunc> CommitWait(const Context& a, const Context& b) {
  SteadyTime until = Clock::now() + kCommitWait;
  for (const Context* c : {&a, &b}) {
    if (auto d = c->deadline()) until = std::min(until, *d + kCommitGrace);
  }
  return WithDeadline(Context::Background(), until);
}

}  // namespace

void SetCommitObserver(CommitObserver f) {
  MutexLock lock(observer_mu);
  observing = static_cast<bool>(f);
  Observer() = std::move(f);
}

void Tx::Committing() {
  if (!observing.load()) return;
  CommitObserver f;
  {
    MutexLock lock(observer_mu);
    f = Observer();
  }
  if (f) f(ctx_);
}

std::vector<Result<Rows>> Tx::SendWithBegin(const Context& ctx, std::vector<Piece> pieces,
                                            bool commits) {
  // A round trip that ends in a COMMIT is answered whatever becomes of the caller.
  std::optional<std::pair<Context, CancelFunc>> own;
  if (commits) own.emplace(CommitWait(ctx, ctx_));
  struct CancelOnReturn {
    std::optional<std::pair<Context, CancelFunc>>& own;
    ~CancelOnReturn() {
      if (own) own->second();
    }
  } cancel_on_return{own};
  const Context& c = own ? own->first : ctx;
  const Context* outer = own ? nullptr : &ctx_;
  if (begun_) return conn_->ExecPipeline(c, outer, pieces);
  const size_t n = pieces.size();
  if (check_) {
    if (auto o = check_->outcome()) {
      if (!o->ok()) return std::vector<Result<Rows>>(std::max<size_t>(n, 1), o->error());
      check_.reset();  // held: not sent again
    }
  }
  if (!set_local_.empty()) pieces.insert(pieces.begin(), Piece{set_local_});
  pieces.insert(pieces.begin(), Piece{begin_});
  if (check_) pieces.insert(pieces.begin(), Piece{check_->sql(), &check_->params()});
  std::vector<Result<Rows>> results = conn_->ExecPipeline(c, outer, pieces);
  const size_t lead = pieces.size() - n;
  // A pipeline that a cancel cut short reports no statement's own result: the connection
  // tells whether the BEGIN ran.
  begun_ = results[check_ ? 1 : 0].ok() || conn_->in_transaction();
  if (check_) {
    Result<void> held = check_->Record(results.front());
    if (!held.ok()) return std::vector<Result<Rows>>(std::max<size_t>(n, 1), held.error());
    check_.reset();
  }
  // Without pieces (a COPY to follow), the BEGIN's own result.
  if (n == 0) return {std::move(results[lead - 1])};
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(lead));
  return results;
}

Error Tx::Failed(const Error& err) {
  // The transaction's own context ended: the transaction is over.
  if (auto e = ctx_.Err(); !e.ok()) return EndedBy(e.error());
  if (Is(err, ErrConnection())) Release();
  return err;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (done_) return ended_ ? *ended_ : ErrTxDone();
  if (auto e = ctx_.Err(); !e.ok()) return EndedBy(e.error());
  const bool commit_now = commit_with_ && sql.starts_with(*commit_with_);
  commit_with_.reset();
  std::shared_ptr<Trailer> trailer = std::exchange(trailer_, nullptr);
  if (!commit_now) trailer.reset();
  Result<Rows> rows = ErrTxDone();
  if (begun_ && !commit_now) {
    rows = conn_->Exec(ctx, &ctx_, sql, params);
  } else {
    std::vector<Piece> pieces = {{sql, &params}};
    if (trailer) {
      for (const Trailer::Statement& st : trailer->statements)
        pieces.push_back({st.sql, &st.params});
    }
    if (commit_now) {
      // The last moment at which the caller's end stops the transaction.
      if (auto e = ctx.Err(); !e.ok()) return Failed(e.error());
      pieces.push_back({"COMMIT"});
      Committing();
    }
    std::vector<Result<Rows>> results = SendWithBegin(ctx, std::move(pieces), commit_now);
    if (commit_now && Unanswered(results.back()) && conn_ != nullptr) {
      // Neither the statement's nor the COMMIT's outcome is known: the transaction is over
      // either way, and its connection is closed unless it is clean.
      Error e = UnknownOutcome(results.back().error());
      Release();
      ended_ = e;
      return e;
    }
    rows = std::move(results[0]);
    if (commit_now && rows.ok()) {
      const Error* failed = nullptr;
      if (trailer) {
        auto& after = trailer->results.emplace(std::make_move_iterator(results.begin() + 1),
                                               std::make_move_iterator(results.end() - 1));
        for (const Result<Rows>& r : after) {
          if (!r.ok()) {
            failed = &r.error();
            break;
          }
        }
      }
      if (failed != nullptr) {
        // The COMMIT was skipped: the transaction stays open, to be rolled back.
        (void)Failed(*failed);
        return rows;
      }
      committed_ = CommitOutcome(results.back());
      Release();
      return rows;
    }
  }
  if (!rows.ok()) return Failed(rows.error());
  return rows;
}

std::vector<Result<Rows>> Tx::Pipeline(const Context& ctx, const std::vector<Piece>& pieces) {
  auto all = [&](const Error& e) { return std::vector<Result<Rows>>(pieces.size(), e); };
  if (done_) return all(ended_ ? *ended_ : ErrTxDone());
  if (auto e = ctx_.Err(); !e.ok()) return all(EndedBy(e.error()));
  commit_with_.reset();
  trailer_.reset();
  if (pieces.empty()) return {};
  std::vector<Result<Rows>> results = SendWithBegin(ctx, pieces, false);
  // The first failure settles the transaction's state; those after it were not run.
  for (Result<Rows>& r : results) {
    if (!r.ok()) {
      r = Failed(r.error());
      break;
    }
  }
  return results;
}

Result<int64_t> Tx::CopyFrom(const Context& ctx, std::string_view sql, const CopySource& source) {
  if (done_) return ended_ ? *ended_ : ErrTxDone();
  if (auto e = ctx_.Err(); !e.ok()) return EndedBy(e.error());
  commit_with_.reset();
  trailer_.reset();
  if (!begun_) {
    // A COPY cannot travel in a pipeline: the BEGIN goes ahead of it, on its own.
    std::vector<Result<Rows>> begin = SendWithBegin(ctx, {}, false);
    if (!begin.front().ok()) return Failed(begin.front().error());
  }
  Result<Rows> rows = conn_->CopyIn(ctx, &ctx_, sql, source);
  if (!rows.ok()) return Failed(rows.error());
  return rows->affected();
}

void Tx::CommitWithNext(std::string prefix, std::shared_ptr<Trailer> after) {
  if (done_) return;
  commit_with_ = std::move(prefix);
  trailer_ = std::move(after);
}

Result<void> Tx::Commit(const Context& ctx) {
  if (committed_) {
    Result<void> r = std::move(*committed_);
    committed_.reset();
    return r;
  }
  if (done_) return ended_ ? *ended_ : ErrTxDone();
  if (auto e = ctx_.Err(); !e.ok()) return EndedBy(e.error());
  if (!begun_) {
    Release();  // nothing was sent: nothing to commit, unless the check refused it all
    if (auto o = check_ ? check_->outcome() : std::nullopt; o && !o->ok()) return o->error();
    return Ok();
  }
  if (auto e = ctx.Err(); !e.ok()) return EndedBy(e.error());
  // From here the outcome is the database's: the COMMIT is answered whatever becomes of the
  // caller, and the answer is what is reported.
  Committing();
  auto [own, cancel] = CommitWait(ctx, ctx_);
  auto rows = conn_->Exec(own, nullptr, "COMMIT", {});
  cancel();
  Release();
  return CommitOutcome(rows);
}

Result<void> Tx::Rollback(const Context& ctx) {
  if (done_) return ErrTxDone();
  // A statement that its context ended may still run: the pool cancels it and rolls back
  // off the caller's path (or closes the connection, which rolls back as well).
  if (conn_->cancel_due()) {
    Settle();
    return Ok();
  }
  if (!begun_) {
    Release();
    return Ok();
  }
  auto rows = conn_->Exec(ctx, nullptr, "ROLLBACK", {});
  Release();
  if (!rows.ok()) return rows.error();
  return Ok();
}

}  // namespace zv::pg
