#include "internal/sched/workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv::sched {

Workers::Workers(size_t n) : slots_(n) {
  for (auto& s : slots_) s = std::make_unique<Slot>();
  first_ = std::thread([this] {
    for (size_t i = 1; i < slots_.size(); ++i) {
      rest_.emplace_back([this, s = slots_[i].get()] { Loop(*s); });
    }
    made_.count_down();
    Loop(*slots_[0]);
  });
}

void Workers::Join() {
  made_.wait();
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // A thread woken with no task ends; the busy ones end once the queue is empty.
    for (Slot* s : idle_) s->Wake();
    idle_.clear();
  }
  if (first_.joinable()) first_.join();
  for (auto& t : rest_) {
    if (t.joinable()) t.join();
  }
}

void Workers::Slot::Wake() {
  if (state.exchange(kWoken, std::memory_order_release) == kSleeping) {
    syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Workers::Slot::Sleep() {
  while (state.exchange(kAwake, std::memory_order_acquire) != kWoken) {
    uint32_t awake = kAwake;
    // Fails when a wake came in between; the loop then takes it.
    if (state.compare_exchange_strong(awake, kSleeping, std::memory_order_acquire)) {
      syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }
}

void Workers::Hand(std::unique_ptr<Task> t) {
  Slot* s = nullptr;
  {
    MutexLock lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(std::move(t));
      return;
    }
    s = idle_.back();
    idle_.pop_back();
    s->task = std::move(t);
  }
  s->Wake();
}

void Workers::Loop(Slot& me) {
  while (true) {
    std::unique_ptr<Task> t;
    {
      MutexLock lock(mu_);
      if (!queue_.empty()) {
        t = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&me);
      }
    }
    if (!t) {
      me.Sleep();
      t = std::move(me.task);
      if (!t) return;  // Join woke it
    }
    t->Run();
  }
}

}  // namespace zv::sched
