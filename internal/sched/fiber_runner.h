#pragma once

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/fiber.h"

namespace zv::sched {

// What a FiberRunner reports a run of a fiber that kept its thread past `limit` to.
struct FiberHoldCheck {
  std::chrono::nanoseconds limit{0};  // zero: runs are not timed
  std::function<void(std::string_view route, std::chrono::nanoseconds held)> report;
};

// Runs functions as fibers on the one thread that runs an io_context: a fiber that waits for
// a socket (fiber::Scheduler::WaitFd, which the PostgreSQL layer calls) gives the thread back
// to the context until the socket is ready, and one that must block (RunBlocking) has the
// blocking part run by `offload` on another thread meanwhile. Stacks are kept for re-use.
// Everything but the offloaded functions runs on the context's thread; Start must be called
// there. A fiber that never ends (its context stopped while it waited) is left as it is, its
// stack with it: unwinding it would run its code where nothing expects it.
//
// A fiber must give the thread back whenever it waits; one that blocks it instead (a sleep, a
// lock held elsewhere, I/O that does not go through the fiber layer) stalls every other fiber
// and connection of the thread. Each run of a fiber, from its resumption to its next wait or
// its end, is timed: the first run of a fiber that kept the thread longer than the limit of
// its HoldCheck is reported, once for that fiber, with the fiber's route. A run during which
// the system preempted the thread counts only the processor time it used, so that a loaded
// machine does not make a well-behaved fiber look like one that blocks (the thread's usage is
// read at most an eighth of the limit before a run, not at each run).
class FiberRunner final : public fiber::Scheduler {
 public:
  using Offload = std::function<void(std::function<void()>)>;
  using HoldCheck = FiberHoldCheck;
  FiberRunner(boost::asio::io_context& io, Offload offload, HoldCheck hold = {});
  ~FiberRunner() override;
  FiberRunner(const FiberRunner&) = delete;
  FiberRunner& operator=(const FiberRunner&) = delete;

  // Runs body() on a new fiber, at once, and then done(body's answer), from the context. An
  // exception of body is taken for false. route() names the fiber in a report of the
  // HoldCheck; it is called, on the context's thread, before done.
  template <class R, class B, class D>
  void Start(R route, B body, D done) {
    auto t = std::make_shared<TaskOf<R, B, D>>(*this, std::move(route), std::move(body),
                                               std::move(done));
    Begin(t);
  }
  template <class B, class D>
  void Start(B body, D done) {
    Start([] { return std::string(); }, std::move(body), std::move(done));
  }

  Waited WaitFd(int fd, short events, std::optional<fiber::SteadyTime> until,
                const std::stop_token* stops, int nstops, short* revents) override;
  std::function<void()> Waker() override;
  Waited AwaitWake(std::optional<fiber::SteadyTime> until, const std::stop_token* stops,
                   int nstops) override;
  void RunBlocking(void (*fn)(void*), void* arg) override;

  struct Task;
  struct Stacks;

 private:
  template <class R, class B, class D>
  struct TaskOf;

  void Begin(const std::shared_ptr<Task>& t);
  // Runs the fiber of t until it waits or ends (then its Done).
  void Resume(Task& t);
  // Resumes the fiber of t when it still waits in wait `id`, with what ended the wait.
  void Wake(const std::shared_ptr<Task>& t, uint64_t id, Waited r, short revents);
  // Suspends the running fiber in its current wait until a wake-up of it, `until` or a stop.
  Waited Await(Task& t, std::optional<fiber::SteadyTime> until, const std::stop_token* stops,
               int nstops);

  // Waits on the runner's own epoll set, which the context watches as one descriptor: a
  // socket stays in the set from one wait to the next (closing it takes it out), so a wait
  // costs one change of the set instead of a registration with the reactor and its removal.
  Waited WaitInSet(int fd, short events, std::optional<fiber::SteadyTime> until,
                   const std::stop_token* stops, int nstops, short* revents);
  // Watches the set while a wait is armed in it, unless it is watched already.
  void WatchSet();
  // Gives up watching the set when no wait is armed in it.
  void UnwatchIdleSet();
  // Wakes the fibers whose descriptors are ready, until the set has none, then watches it
  // again while waits remain.
  void DrainSet();

  boost::asio::io_context& io_;
  const Offload offload_;
  const HoldCheck hold_;
  std::unique_ptr<Stacks> stacks_;
  Task* running_ = nullptr;  // the fiber that runs now, if any
  struct Armed {
    std::shared_ptr<Task> t;
    uint64_t wait;
  };
  std::optional<boost::asio::posix::stream_descriptor> set_;  // none when it could not be made
  bool watching_ = false;
  uint64_t watch_ = 0;  // which watch is the current one
  uint64_t next_arm_ = 0;
  std::unordered_map<uint64_t, Armed> armed_;   // by the key each armed wait put in the set
  std::vector<std::pair<Armed, short>> ready_;  // DrainSet's list, kept for the next drain
  // The thread's usage as last read for the hold check, and when; none read yet (or the
  // reading failed) when !used_.
  bool used_ = false;
  rusage used_before_{};
  std::chrono::steady_clock::time_point used_at_{};
};

// One fiber's state; the runner's own business.
struct FiberRunner::Task : std::enable_shared_from_this<Task> {
  explicit Task(FiberRunner& r);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual bool Body() = 0;
  virtual void Done(bool answer) = 0;
  virtual std::string Route() = 0;

  struct State;
  FiberRunner& runner;
  std::unique_ptr<State> st;
};

template <class R, class B, class D>
struct FiberRunner::TaskOf final : FiberRunner::Task {
  TaskOf(FiberRunner& r, R n, B b, D d)
      : Task(r), route(std::move(n)), body(std::move(b)), done(std::move(d)) {}
  bool Body() override { return body(); }
  void Done(bool answer) override { done(answer); }
  std::string Route() override { return route(); }
  R route;
  B body;
  D done;
};

}  // namespace zv::sched
