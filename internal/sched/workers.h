#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/sync.h"

namespace zv::sched {

// Threads that run what is handed to them. Each idle thread sleeps on a futex of its own,
// and the one that went idle last takes the next piece of work, handed to it directly: a
// hand-off wakes exactly one thread and leaves the others asleep (one queue and condition
// variable shared by dozens of threads had them all contend for its lock at every request).
// Work that finds every thread busy waits in a queue, which a thread empties before it goes
// idle. Only the first thread is made by the constructor; it makes the others before it runs
// anything. Making dozens of threads takes tens of milliseconds on a busy machine, and the
// server answers meanwhile (health answers need none of them; other requests wait in the
// queue until a thread runs). Thread-safe.
class Workers {
 public:
  explicit Workers(size_t n);
  ~Workers() { Join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs f on one of the threads, as soon as one is free.
  template <class F>
  void Post(F f) {
    Hand(std::make_unique<TaskOf<F>>(std::move(f)));
  }

  // Lets what was posted finish, then ends the threads. Idempotent.
  void Join();

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    explicit TaskOf(F g) : f(std::move(g)) {}
    void Run() override { f(); }
    F f;
  };
  // One thread's place: its task is set by whoever wakes it, before the wake. The thread
  // sleeps in futex(2) itself, and a wake makes the call only when it does sleep:
  // std::binary_semaphore spins with sched_yield(2) first and wakes with a call every time,
  // system calls that a busy machine pays for at every hand-off.
  struct Slot {
    static constexpr uint32_t kAwake = 0, kWoken = 1, kSleeping = 2;
    std::atomic<uint32_t> state{kAwake};
    std::unique_ptr<Task> task;

    void Wake();
    void Sleep();
  };

  void Hand(std::unique_ptr<Task> t);
  void Loop(Slot& me);

  std::vector<std::unique_ptr<Slot>> slots_;
  StdMutex mu_;
  std::deque<std::unique_ptr<Task>> queue_ ZV_GUARDED_BY(mu_);
  std::vector<Slot*> idle_ ZV_GUARDED_BY(mu_);  // the last to go idle at the back
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  std::latch made_{1};
  std::vector<std::thread> rest_;  // filled by first_ before made_ counts down
  std::thread first_;
};

}  // namespace zv::sched
