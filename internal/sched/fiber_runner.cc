#include "internal/sched/fiber_runner.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
// The fibers switch through Boost.Context's fcontext layer rather than its public
// boost::context::fiber: in the Boost we build with (1.81) the fiber over fcontext tells
// neither sanitizer of its switches (only the ucontext fiber does, with a system call per
// switch), and the hooks cannot be called from outside it, right where it jumps: its
// resume() runs code of its own between any hook before it and the jump, and
// ThreadSanitizer, which keeps a call stack for each fiber, allows no call in between.
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZV_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ZV_FIBER_TSAN 1
#endif

namespace zv::sched {
namespace {

namespace asio = boost::asio;
namespace bctx = boost::context;
using boost::system::error_code;

std::chrono::microseconds CPUTime(const rusage& u) {
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Whether a run that took longer than `limit` on the clock held the thread for it. The clock
// also counts the time the system gave the thread's core to others, which on a loaded
// machine (a small CI host running tests side by side) can be hundreds of milliseconds of a
// run that did nothing wrong. A run that was never preempted (no involuntary switch since
// `before`, read `lead` before the run began) spent all of it running or blocked, so the clock
// is the hold; a preempted one is judged by the processor time it used, less what the thread
// may have used in the lead (at most the lead itself), which misses a block that happens to
// share its run with a preemption, never a fiber that computes well past the limit.
bool HeldItsThread(const rusage& before, std::chrono::nanoseconds lead,
                   std::chrono::nanoseconds limit) {
  rusage after{};
  if (getrusage(RUSAGE_THREAD, &after) != 0) return true;
  if (after.ru_nivcsw == before.ru_nivcsw) return true;
  return CPUTime(after) - CPUTime(before) - lead > limit;
}

// The handler chain, libpq and OpenSSL need a few tens of kilobytes; the sanitizers make
// every frame several times larger. Only the pages a fiber touches are ever committed.
#if defined(ZV_FIBER_ASAN) || defined(ZV_FIBER_TSAN)
constexpr size_t kStackBytes = 1 << 20;
#else
constexpr size_t kStackBytes = 512 << 10;
#endif
// Stacks kept for re-use once their fibers end, per runner.
constexpr size_t kKeptStacks = 64;

}  // namespace

struct FiberRunner::Stacks {
  bctx::protected_fixedsize_stack make{kStackBytes};
  std::vector<bctx::stack_context> free;

  bctx::stack_context Take() {
    if (free.empty()) return make.allocate();
    bctx::stack_context s = free.back();
    free.pop_back();
    return s;
  }
  void Give(bctx::stack_context s) {
#ifdef ZV_FIBER_ASAN
    // A fiber's first frame never returns (it leaves by a jump), so the redzones its entry
    // poisoned outlive it. The compiler's frames poison their redzones but take the rest of
    // the shadow for clean, so a later frame at another depth over those bytes (the same
    // memory unmapped and mapped again as another stack, or any other use of it) would have
    // its own variables reported as an overflow. The stack goes back as fresh memory.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(s.sp) - s.size, s.size);
#endif
    if (free.size() < kKeptStacks) {
      free.push_back(s);
    } else {
      make.deallocate(s);
    }
  }
  ~Stacks() {
    for (auto& s : free) make.deallocate(s);
  }
};

struct FiberRunner::Task::State {
  explicit State(asio::io_context& io) : timer(io) {}
  bctx::detail::fcontext_t fiber = nullptr;  // where the suspended fiber goes on
  bctx::detail::fcontext_t back = nullptr;   // inside the fiber: where to return
  asio::steady_timer timer;
  std::optional<asio::posix::stream_descriptor> fd;
  uint64_t wait = 0;  // which wait the fiber is in: earlier wake-ups are stale
  bool woken = false;
  Waited result = Waited::kReady;
  short revents = 0;
  bool finished = false;
  bool answer = false;
  bool held_too_long = false;                // a run of it was reported
  std::optional<bctx::stack_context> stack;  // while the fiber has it
  char* stack_bottom = nullptr;
  size_t stack_size = 0;
#ifdef ZV_FIBER_ASAN
  void* fake_stack = nullptr;
  const void* from_bottom = nullptr;
  size_t from_size = 0;
#endif
#ifdef ZV_FIBER_TSAN
  void* tsan_fiber = nullptr;
  void* tsan_from = nullptr;
#endif
};

namespace {

using Task = FiberRunner::Task;
using State = FiberRunner::Task::State;

// The sanitizers are told of every switch between the thread's stack and a fiber's, right
// where it happens: ThreadSanitizer keeps a call stack of its own for each fiber, so no call
// may come between its switch and the jump.
#ifdef ZV_FIBER_ASAN
#define ZV_ASAN_ARRIVED(s) \
  __sanitizer_finish_switch_fiber((s).fake_stack, &(s).from_bottom, &(s).from_size)
#define ZV_ASAN_LEAVING(s, for_good)                                                      \
  __sanitizer_start_switch_fiber((for_good) ? nullptr : &(s).fake_stack, (s).from_bottom, \
                                 (s).from_size)
#else
#define ZV_ASAN_ARRIVED(s) (void)0
#define ZV_ASAN_LEAVING(s, for_good) (void)0
#endif
#ifdef ZV_FIBER_TSAN
#define ZV_TSAN_LEAVING(s) __tsan_switch_to_fiber((s).tsan_from, 0)
#else
#define ZV_TSAN_LEAVING(s) (void)0
#endif

// Inside the fiber: back to whoever resumed it, until it is resumed again.
void Suspend(State& s) {
  ZV_ASAN_LEAVING(s, false);
  ZV_TSAN_LEAVING(s);
  s.back = bctx::detail::jump_fcontext(s.back, nullptr).fctx;
  ZV_ASAN_ARRIVED(s);
}

// The fiber's first frame: runs the task's body, then leaves for good. Its stack is freed by
// the thread that resumed it, once it is back there.
void Entry(bctx::detail::transfer_t from) {
  Task* t = static_cast<Task*>(from.data);
  State& s = *t->st;
  s.back = from.fctx;
  ZV_ASAN_ARRIVED(s);
  bool answer = false;
  try {
    answer = t->Body();
  } catch (...) {
    answer = false;
  }
  s.answer = answer;
  s.finished = true;
  ZV_ASAN_LEAVING(s, true);
  ZV_TSAN_LEAVING(s);
  bctx::detail::jump_fcontext(s.back, nullptr);
}

}  // namespace

FiberRunner::Task::Task(FiberRunner& r) : runner(r), st(std::make_unique<State>(r.io_)) {}

// A fiber that never ended (its context stopped while it waited) keeps its stack: unwinding
// it would run its code out of turn.
FiberRunner::Task::~Task() = default;

// Runs the fiber until it waits or ends; on its context's thread.
void FiberRunner::Resume(Task& t) {
  State& s = *t.st;
  Task* const prev = running_;
  running_ = &t;
  const bool timed = hold_.limit.count() > 0 && !s.held_too_long;
  const auto began =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // The thread's usage is read again only once the last reading is an eighth of the limit
  // old: a fiber runs for microseconds between its waits, and a system call at each of its
  // runs would cost more than most of them do.
  if (timed && (!used_ || began - used_at_ > hold_.limit / 8)) {
    used_ = getrusage(RUSAGE_THREAD, &used_before_) == 0;
    used_at_ = began;
  }
  {
    fiber::CurrentScope scope(this);
#ifdef ZV_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, s.stack_bottom, s.stack_size);
#endif
#ifdef ZV_FIBER_TSAN
    s.tsan_from = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(s.tsan_fiber, 0);
#endif
    s.fiber = bctx::detail::jump_fcontext(s.fiber, &t).fctx;
#ifdef ZV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  }
  running_ = prev;
  if (timed) {
    const auto held = std::chrono::steady_clock::now() - began;
    // A run nested in this one may have read the usage since this one began: the reading
    // then lies within this run, and there is no lead to take off.
    const auto lead =
        std::max<std::chrono::nanoseconds>(began - used_at_, std::chrono::nanoseconds::zero());
    if (held > hold_.limit && (!used_ || HeldItsThread(used_before_, lead, hold_.limit))) {
      s.held_too_long = true;
      if (hold_.report) hold_.report(t.Route(), held);
    }
  }
  if (!s.finished) return;
  stacks_->Give(*s.stack);
  s.stack.reset();
#ifdef ZV_FIBER_TSAN
  __tsan_destroy_fiber(s.tsan_fiber);
#endif
  t.Done(s.answer);
}

FiberRunner::FiberRunner(asio::io_context& io, Offload offload, HoldCheck hold)
    : io_(io),
      offload_(std::move(offload)),
      hold_(std::move(hold)),
      stacks_(std::make_unique<Stacks>()) {
  // Without a set of its own (no descriptor left), each wait registers with the reactor.
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set >= 0) set_.emplace(io_, set);
}

FiberRunner::~FiberRunner() { armed_.clear(); }

void FiberRunner::Begin(const std::shared_ptr<Task>& t) {
  State& s = *t->st;
  s.stack = stacks_->Take();
  s.stack_bottom = static_cast<char*>(s.stack->sp) - s.stack->size;
  s.stack_size = s.stack->size;
#ifdef ZV_FIBER_TSAN
  s.tsan_fiber = __tsan_create_fiber(0);
#endif
  s.fiber = bctx::detail::make_fcontext(s.stack->sp, s.stack->size, &Entry);
  Resume(*t);
}

void FiberRunner::Wake(const std::shared_ptr<Task>& t, uint64_t id, Waited r, short revents) {
  State& s = *t->st;
  if (id != s.wait || s.woken || s.finished) return;
  s.woken = true;
  s.result = r;
  s.revents = revents;
  Resume(*t);
}

FiberRunner::Waited FiberRunner::WaitInSet(int fd, short events,
                                           std::optional<fiber::SteadyTime> until,
                                           const std::stop_token* stops, int nstops,
                                           short* revents) {
  Task& t = *running_;
  State& s = *t.st;
  const uint64_t id = ++s.wait;
  s.woken = false;
  s.revents = 0;
  const uint64_t key = ++next_arm_;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  if ((events & POLLIN) != 0) ev.events |= EPOLLIN;
  if ((events & POLLOUT) != 0) ev.events |= EPOLLOUT;
  ev.data.u64 = key;
  const int set = set_->native_handle();
  // Known to the set since an earlier wait, or new to it (a socket closed meanwhile left the
  // set, and its number may have come back as another).
  if (epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) != 0 &&
      (errno != ENOENT || epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    // Not a descriptor epoll takes: the caller's next read meets its failure.
    *revents = events;
    return Waited::kReady;
  }
  armed_.emplace(key, Armed{t.shared_from_this(), id});
  WatchSet();
  const Waited got = Await(t, until, stops, nstops);
  if (got != Waited::kReady) {
    // Still armed: disarm it, so that its readiness wakes nobody.
    armed_.erase(key);
    epoll_event off{};
    off.data.u64 = 0;
    (void)epoll_ctl(set, EPOLL_CTL_MOD, fd, &off);
    UnwatchIdleSet();
  }
  *revents = s.revents;
  return got;
}

void FiberRunner::WatchSet() {
  if (watching_ || armed_.empty()) return;
  watching_ = true;
  const uint64_t watch = ++watch_;
  set_->async_wait(asio::posix::descriptor_base::wait_read, [this, watch](error_code ec) {
    if (watch == watch_) watching_ = false;
    // Also an edge seen by a watch given up meanwhile is drained: it may be another's.
    if (!ec) DrainSet();
  });
}

void FiberRunner::UnwatchIdleSet() {
  if (!armed_.empty() || !watching_) return;
  // A watch left running would keep the context from running out of work.
  watching_ = false;
  ++watch_;
  error_code ignored;
  set_->cancel(ignored);
}

void FiberRunner::DrainSet() {
  // The set is watched for its edges only: it is emptied before it is watched again, so that
  // nothing ready stays in it unseen.
  // The list of a previous drain is re-used, so that a drain allocates nothing once the
  // runner has seen its usual number of ready waits; a wake-up below cannot drain again
  // (only the set's watch does), but the list is taken out while it is in use all the same.
  std::vector<std::pair<Armed, short>> ready = std::move(ready_);
  ready.clear();
  constexpr int kBatch = 64;
  epoll_event evs[kBatch];
  for (;;) {
    const int n = epoll_wait(set_->native_handle(), evs, kBatch, 0);
    for (int i = 0; i < n; ++i) {
      auto it = armed_.find(evs[i].data.u64);
      if (it == armed_.end()) continue;
      const uint32_t e = evs[i].events;
      short rev = 0;
      if ((e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) rev |= POLLIN;
      if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) rev |= POLLOUT;
      ready.emplace_back(std::move(it->second), rev);
      armed_.erase(it);
    }
    if (n < kBatch) break;
  }
  for (auto& [armed, rev] : ready) Wake(armed.t, armed.wait, Waited::kReady, rev);
  ready.clear();
  ready_ = std::move(ready);
  WatchSet();
}

FiberRunner::Waited FiberRunner::WaitFd(int fd, short events,
                                        std::optional<fiber::SteadyTime> until,
                                        const std::stop_token* stops, int nstops, short* revents) {
  if (set_) return WaitInSet(fd, events, until, stops, nstops, revents);
  Task& t = *running_;
  State& s = *t.st;
  std::shared_ptr<Task> self = t.shared_from_this();
  const uint64_t id = ++s.wait;
  s.woken = false;
  s.revents = 0;
  error_code ec;
  s.fd.emplace(io_);
  s.fd->assign(fd, ec);
  if (ec) {
    // Not a descriptor the reactor takes: the caller's next read meets its failure.
    s.fd.reset();
    *revents = events;
    return Waited::kReady;
  }
  auto on_ready = [this, self, id](short ev) {
    return [this, self, id, ev](error_code) { Wake(self, id, Waited::kReady, ev); };
  };
  if ((events & POLLIN) != 0) {
    s.fd->async_wait(asio::posix::descriptor_base::wait_read, on_ready(POLLIN));
  }
  if ((events & POLLOUT) != 0) {
    s.fd->async_wait(asio::posix::descriptor_base::wait_write, on_ready(POLLOUT));
  }
  self.reset();
  const Waited got = Await(t, until, stops, nstops);
  s.fd->release();  // the other wait ends as cancelled, and finds itself stale
  s.fd.reset();
  *revents = s.revents;
  return got;
}

FiberRunner::Waited FiberRunner::Await(Task& t, std::optional<fiber::SteadyTime> until,
                                       const std::stop_token* stops, int nstops) {
  State& s = *t.st;
  const uint64_t id = s.wait;
  std::shared_ptr<Task> self = t.shared_from_this();
  if (until) {
    s.timer.expires_at(*until);
    s.timer.async_wait([this, self, id](error_code e) {
      if (!e) Wake(self, id, Waited::kExpired, 0);
    });
  }
  // A stop comes from any thread: it only posts the wake-up to this one.
  struct StopWake {
    FiberRunner* runner;
    std::shared_ptr<Task> t;
    uint64_t id;
    void operator()() const {
      asio::post(runner->io_,
                 [r = runner, t = t, id = id] { r->Wake(t, id, Waited::kStopped, 0); });
    }
  };
  std::optional<std::stop_callback<StopWake>> on_stop[2];
  for (int i = 0; i < nstops && i < 2; ++i) {
    if (stops[i].stop_possible()) on_stop[i].emplace(stops[i], StopWake{this, self, id});
  }
  self.reset();
  // What wakes the fiber may come from another thread, with no work of the context's own
  // pending meanwhile.
  auto work = asio::make_work_guard(io_);
  if (!s.woken) Suspend(s);
  on_stop[0].reset();
  on_stop[1].reset();
  if (until) s.timer.cancel();
  return s.result;
}

std::function<void()> FiberRunner::Waker() {
  Task& t = *running_;
  State& s = *t.st;
  const uint64_t id = ++s.wait;
  s.woken = false;
  return [this, self = t.shared_from_this(), id] {
    asio::post(io_, [this, self, id] { Wake(self, id, Waited::kReady, 0); });
  };
}

FiberRunner::Waited FiberRunner::AwaitWake(std::optional<fiber::SteadyTime> until,
                                           const std::stop_token* stops, int nstops) {
  return Await(*running_, until, stops, nstops);
}

void FiberRunner::RunBlocking(void (*fn)(void*), void* arg) {
  Task& t = *running_;
  State& s = *t.st;
  const uint64_t id = ++s.wait;
  s.woken = false;
  // Nothing else may keep the context running meanwhile: the work guard does.
  offload_([this, self = t.shared_from_this(), id, fn, arg, work = asio::make_work_guard(io_)] {
    fn(arg);
    asio::post(io_, [this, self, id] { Wake(self, id, Waited::kReady, 0); });
  });
  Suspend(s);
}

}  // namespace zv::sched
