#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::jthread canceller([&cancel] { cancel(); });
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
  std::jthread waiter([&, c = ctx] {
    while (w.Wait(c).ok()) {
      ++wakeups;
      back.Signal();
    }
  });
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
  EXPECT_FALSE(w.Wait(ctx).ok());
  w.Signal();
  // A pending signal is taken even by a context that has ended: the wait never blocked.
  EXPECT_TRUE(w.Wait(ctx).ok());
}

}  // namespace
}  // namespace zv
