/*
 * Checks the context tree's rules: cancellation flows down and not up, deadlines only shrink, a
 * cancelled wait returns, and values are visible from descendants alone. The timing cases run
 * against the real clock with short delays.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled()));
  EXPECT_TRUE(parent.Err().ok());
  // A sibling made after the first child's cancellation is still live, so its later error can come
  // only from the parent.
  auto [child2, c2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(Is(child2.Err().error(), ErrCanceled()));
}

TEST(Context, DeadlineIsInheritedAndDistinct) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [longer, c2] = WithTimeout(ctx, 10s);
  EXPECT_EQ(longer.deadline(), ctx.deadline()) << "a child never outlives its parent";
  // The 20 ms deadline cuts the 5 s sleep short, which also guarantees that the checks below run
  // after it has passed.
  EXPECT_FALSE(ctx.Sleep(5s).ok());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(longer.Err().error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(ctx.Err().error(), ErrCanceled()));
}

TEST(Context, CancelWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::unique_lock lock(mu);
  // With a predicate that never holds, only the stop request can end this wait. The lock is
  // released before the jthread joins, as locals are destroyed in reverse order.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
}

constexpr ContextKey<std::string> kActor{"actor"};
constexpr ContextKey<int> kOther{"other"};

TEST(Context, ValuesAreScoped) {
  Context base = Context::Background();
  Context with = WithValue(base, kActor, std::string("alice"));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value(kActor), nullptr);
  EXPECT_EQ(*child.Value(kActor), "alice");
  EXPECT_EQ(child.Value(kOther), nullptr);
  EXPECT_EQ(base.Value(kActor), nullptr);
  Context shadow = WithValue(child, kActor, std::string("bob"));
  EXPECT_EQ(*shadow.Value(kActor), "bob");
  cancel();
  EXPECT_FALSE(shadow.Err().ok()) << "value nodes share the parent's cancellation";
}

}  // namespace
}  // namespace zv
