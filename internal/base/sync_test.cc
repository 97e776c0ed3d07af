/*
 * Exercises the blocking primitives of sync.h with real threads: waits that succeed, waits that
 * end with their context's error, and state that must survive a failed wait. Most cases pair a
 * Context::Background() wait, which ends only through the primitive, with one under a cancelled or
 * 20ms context. Threads are std::jthread, so leaving a scope joins them; the counters are read
 * only after that join, or after an explicit one or a hand-shake.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(Notification, ReleasesEveryWaiterForGood) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  std::atomic<int> released{0};
  {
    std::vector<std::jthread> waiters;
    waiters.reserve(4);
    // Notify may run before, between or after these waits; each must return ok in every order. The
    // closing brace joins the threads, so the count is final when it is compared with 4.
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (n.Wait(Context::Background()).ok()) ++released;
      });
    }
    n.Notify();
    n.Notify();
  }
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.Wait(Context::Background()).ok());
  // Already notified beats an already ended context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(n.Wait(ctx).ok());
}

TEST(Notification, WaitEndsWithTheContextsError) {
  Notification n;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared after the context, so it is joined before the cancel function it refers to is
  // destroyed.
  std::jthread canceller([&stop = cancel] { stop(); });
  auto got = n.Wait(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 20ms);
  got = n.Wait(tctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(n.HasBeenNotified());
}

TEST(Wake, ManySignalsCoalesceIntoOneWakeUp) {
  Wake w;
  EXPECT_FALSE(w.TryWait());
  w.Signal();
  w.Signal();
  w.Signal();
  EXPECT_TRUE(w.Wait(Context::Background()).ok());
  // The first Wait emptied the slot, so this one can end only through its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto got = w.Wait(ctx);
  ASSERT_FALSE(got.ok()) << "the slot holds one wake-up, not three";
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));
  w.Signal();
  EXPECT_TRUE(w.TryWait());
  EXPECT_FALSE(w.TryWait());
}

TEST(Wake, SignalFromAnotherThreadWakesTheWaiter) {
  Wake w;
  Wake back;
  std::atomic<int> wakeups{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The loop has no other exit than a failed Wait, so the context must be cancelled before the
  // thread is joined.
  std::jthread waiter([&, c = ctx] {
    while (w.Wait(c).ok()) {
      ++wakeups;
      back.Signal();
    }
  });
  // Waiting for the answer after each Signal keeps the three from coalescing. Without it two
  // Signals could fill the same slot and the count could end below 3.
  for (int i = 0; i < 3; ++i) {
    w.Signal();
    ASSERT_TRUE(back.Wait(Context::Background()).ok());
  }
  cancel();
  waiter.join();
  EXPECT_EQ(wakeups.load(), 3);
}

TEST(Wake, CancelledWaitLeavesThePendingSignal) {
  Wake w;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The slot is empty here, so the ended context decides the result.
  EXPECT_FALSE(w.Wait(ctx).ok());
  w.Signal();
  // A pending signal is taken even by a context that has ended: the wait never blocked.
  EXPECT_TRUE(w.Wait(ctx).ok());
}

TEST(WaitDone, ReturnsWhenTheContextIsCancelledOrPastItsDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&stop = cancel] { stop(); });
  WaitDone(ctx);
  EXPECT_TRUE(ctx.Done());

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 20ms);
  WaitDone(tctx);
  EXPECT_TRUE(Is(tctx.Err().error(), ErrDeadlineExceeded()));
}

TEST(Mutex, LockGivesUpAtTheDeadlineWhileHeldAndSucceedsOnceReleased) {
  Mutex m;
  auto held = m.Lock(Context::Background());
  ASSERT_TRUE(held.ok());

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 20ms);
  // The same thread asks again while its first guard lives: the mutex is not recursive, so only
  // the deadline ends this wait.
  auto late = m.Lock(tctx);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded()));

  // A waiter blocked on the held mutex gets it as soon as the holder lets go.
  std::atomic<bool> got{false};
  // The thread may reach Lock before or after the Release below; it must get the mutex either way.
  // Its guard dies with the lambda, which leaves the mutex free for the last check.
  std::jthread waiter([&] {
    auto g = m.Lock(Context::Background());
    got = g.ok();
  });
  held->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(m.Lock(Context::Background()).ok());
}

TEST(Mutex, HoldersNeverOverlap) {
  Mutex m;
  int inside = 0;  // only touched under m
  int max_inside = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto g = m.Lock(Context::Background());
          ASSERT_TRUE(g.ok());
          // Both counters are plain ints, protected by the guard alone. If two holders overlapped,
          // the increment could reach 2 and the maximum would keep it after the decrement.
          max_inside = std::max(max_inside, ++inside);
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(max_inside, 1);
}

// Takes `key` and leaves by the path `how`: normal end, an early error return, an exception.
Result<void> HoldAndLeave(KeyedLocks<std::string>& locks, const std::string& key,
                          const std::string& how) {
  // From here the guard's destructor is the only thing that frees the key, whichever exit is
  // taken.
  ZV_ASSIGN_OR_RETURN(LockGuard g, locks.Lock(Context::Background(), key));
  if (!locks.Held(key)) return Error("not held inside");
  if (how == "error") return Error("early");
  if (how == "throw") throw std::runtime_error("thrown");
  return Ok();
}

TEST(KeyedLocks, TheGuardReleasesOnEveryPath) {
  KeyedLocks<std::string> locks;
  // "return" matches neither branch of HoldAndLeave and so takes its normal end.
  for (std::string how : {"return", "error", "throw"}) {
    SCOPED_TRACE(how);
    try {
      (void)HoldAndLeave(locks, "n1", how);
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(locks.Held("n1"));
  }

  // Moved guards release once, from where they end up.
  LockGuard outer;
  {
    auto g = locks.Lock(Context::Background(), "n1");
    ASSERT_TRUE(g.ok());
    // The guard inside g is now empty, so its destruction at the end of the block must leave the
    // key held.
    outer = std::move(*g);
  }
  EXPECT_TRUE(locks.Held("n1"));
  LockGuard moved(std::move(outer));
  // Assigning to a guard releases what it held; outer was moved from and holds nothing, so the key
  // stays with moved.
  outer = LockGuard();
  EXPECT_TRUE(locks.Held("n1"));
  moved.Release();
  EXPECT_FALSE(locks.Held("n1"));
}

TEST(KeyedLocks, OnlyTheSameKeyWaits) {
  KeyedLocks<std::string> locks;
  auto a = locks.Lock(Context::Background(), "a");
  ASSERT_TRUE(a.ok());
  auto b = locks.Lock(Context::Background(), "b");
  EXPECT_TRUE(b.ok()) << "another key is free";

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&stop = cancel] { stop(); });
  // This thread holds "a" itself, so only the cancellation can end the wait, and the failed
  // attempt must not disturb the existing hold.
  auto again = locks.Lock(ctx, "a");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrCanceled()));
  EXPECT_TRUE(locks.Held("a"));

  EXPECT_FALSE(locks.TryLock("a")) << "held keys are not taken without waiting";
  a->Release();
  std::optional<LockGuard> tried = locks.TryLock("a");
  ASSERT_TRUE(tried);
  EXPECT_TRUE(locks.Held("a"));
  tried.reset();
  EXPECT_FALSE(locks.Held("a"));
}

TEST(IdleNotification, WaitersReturnOnceIdleWithoutPolling) {
  IdleNotification idle(false);
  EXPECT_FALSE(idle.IsIdle());
  auto [tctx, tcancel] = WithTimeout(Context::Background(), 20ms);
  auto got = idle.WaitIdle(tctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));

  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (idle.WaitIdle(Context::Background()).ok()) ++woken;
      });
    }
    // Set(true) is a lasting level, not a pulse: a waiter that starts after it returns as well.
    idle.Set(true);
  }
  EXPECT_EQ(woken.load(), 3);
  // Idle now beats a context that has already ended.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(idle.WaitIdle(ctx).ok());
}

TEST(IdleNotification, AWaiterSeesTheWorkOfABusyThreadFinished) {
  // The owner publishes busy and idle with its work; a waiter that returns must find all
  // the work done (run under ThreadSanitizer, this also shows the hand-over is ordered).
  IdleNotification idle;
  std::mutex mu;
  int pending = 0;  // guarded by mu
  int done = 0;     // guarded by mu
  Wake wake;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread worker([&, c = ctx] {
    while (wake.Wait(c).ok()) {
      // Taking the work and publishing idle under one lock keeps the two in step: whenever mu is
      // free, idle is true exactly when pending is 0.
      std::lock_guard lock(mu);
      done += std::exchange(pending, 0);
      idle.Set(true);
    }
  });
  for (int round = 1; round <= 50; ++round) {
    {
      std::lock_guard lock(mu);
      ++pending;
      idle.Set(false);
    }
    // Signal comes after the busy mark. The other way round, the worker could find nothing pending
    // and go idle first, and the later Set(false) would then leave WaitIdle blocked with no
    // wake-up to come.
    wake.Signal();
    ASSERT_TRUE(idle.WaitIdle(Context::Background()).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(done, round);
  }
  // Ends the worker's loop; its join at the end of the scope would otherwise never return.
  cancel();
}

}  // namespace
}  // namespace zv
