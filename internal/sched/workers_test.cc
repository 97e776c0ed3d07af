#include "internal/sched/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace zv::sched {
namespace {

// Work handed over while every thread is busy waits and runs once one is free, on the
// threads of the pool; Join lets all of it finish first.
TEST(Workers, RunsEverythingPostedOnItsThreadsBeforeJoinReturns) {
  constexpr int kThreads = 4, kTasks = 2000;
  std::atomic<int> ran = 0;
  std::mutex mu;
  std::set<std::thread::id> threads;
  Notification release;
  {
    Workers w(kThreads);
    // Holds every thread, so that what follows queues.
    std::atomic<int> held = 0;
    for (int i = 0; i < kThreads; ++i) {
      w.Post([&] {
        ++held;
        (void)release.Wait(Context::Background());
      });
    }
    while (held < kThreads) std::this_thread::yield();
    for (int i = 0; i < kTasks; ++i) {
      w.Post([&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        ++ran;
      });
    }
    EXPECT_EQ(ran, 0);
    release.Notify();
    w.Join();
    EXPECT_EQ(ran, kTasks);
    w.Join();  // again: nothing happens
  }
  EXPECT_LE(threads.size(), static_cast<size_t>(kThreads));
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Each piece of work goes to an idle thread at once, also when the others sleep: n pieces
// that wait for each other finish only when n threads run them together. A lost wake-up
// leaves a piece queued and the round unfinished.
TEST(Workers, IdleThreadsEachTakeAPiece) {
  constexpr int kThreads = 8;
  Workers w(kThreads);
  for (int round = 0; round < 50; ++round) {
    struct Round {
      std::atomic<int> arrived = 0, left = kThreads;
      Notification all, done;
    };
    auto r = std::make_shared<Round>();
    for (int i = 0; i < kThreads; ++i) {
      w.Post([r] {
        if (++r->arrived == kThreads) r->all.Notify();
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        (void)r->all.Wait(ctx);
        cancel();
        if (--r->left == 0) r->done.Notify();
      });
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ASSERT_TRUE(r->done.Wait(ctx).ok()) << "round " << round;
    cancel();
    EXPECT_EQ(r->arrived, kThreads) << "round " << round;
  }
}

}  // namespace
}  // namespace zv::sched
