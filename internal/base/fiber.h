#pragma once

// What code that may block needs to know of fibers: a thread can run many of them, one at a
// time, each on a stack of its own, and a fiber that waits gives the thread to the others
// instead of blocking it. The scheduler that runs them (the HTTP server's I/O threads) is
// found through Current(); where none runs, every call here blocks the calling thread as
// usual. What blocks must go through one of these calls when it may run on a fiber: a
// blocked thread stalls every fiber on it, and one that waits for another fiber of its own
// thread never wakes.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace zv::fiber {

using SteadyTime = std::chrono::steady_clock::time_point;

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  enum class Waited { kReady, kExpired, kStopped };
  // Suspends the running fiber until `fd` is ready for `events` (POLLIN and/or POLLOUT),
  // `until` passes, or one of `stops` is stopped; kReady sets *revents to what fd became
  // ready for. Only the running fiber calls it.
  virtual Waited WaitFd(int fd, short events, std::optional<SteadyTime> until,
                        const std::stop_token* stops, int nstops, short* revents) = 0;

  // Waiting for another thread, in two steps so that the wake-up can be published (under the
  // lock that guards what is awaited) before the fiber suspends: Waker gives a function that
  // ends the running fiber's next AwaitWake, callable from any thread, any number of times
  // (calls after that wait has ended do nothing); AwaitWake suspends the fiber until then,
  // `until`, or a stop. Each Waker call replaces the previous one's right to wake.
  virtual std::function<void()> Waker() = 0;
  virtual Waited AwaitWake(std::optional<SteadyTime> until, const std::stop_token* stops,
                           int nstops) = 0;

  // Runs fn(arg) on a thread that may block, while the running fiber is suspended; returns
  // once it has run. fn must not throw.
  virtual void RunBlocking(void (*fn)(void*), void* arg) = 0;
};

// The scheduler of the fiber running on this thread; nullptr on a plain thread.
Scheduler* Current();

// Makes `s` the current scheduler of this thread while alive; the scheduler holds one around
// each resumption of a fiber.
class CurrentScope {
 public:
  explicit CurrentScope(Scheduler* s);
  ~CurrentScope();
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Scheduler* prev_;
};

// Runs f() where it may block: right here on a plain thread, else on a thread of the
// scheduler's choice while the fiber waits. An exception of f reaches the caller.
template <class F>
auto Blocking(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  Scheduler* s = Current();
  if (s == nullptr) return f();
  struct Call {
    F* f;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr failed;
  } call{&f, std::nullopt, nullptr};
  s->RunBlocking(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*c->f)();
            c->out.emplace(true);
          } else {
            c->out.emplace((*c->f)());
          }
        } catch (...) {
          c->failed = std::current_exception();
        }
      },
      &call);
  if (call.failed) std::rethrow_exception(call.failed);
  if constexpr (!std::is_void_v<R>) return std::move(*call.out);
}

}  // namespace zv::fiber
