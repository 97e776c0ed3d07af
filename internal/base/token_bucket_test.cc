/*
 * Drives a bucket with made-up times, so refill and refusal are checked exactly and without
 * sleeping. The order of the calls matters, since each Allow changes what the next one finds.
 */
#include "internal/base/token_bucket.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

TEST(TokenBucket, StartsFullAndRefusesOnceEmpty) {
  const Clock::time_point t0{};
  TokenBucket b(20, 60, t0);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(b.Allow(t0)) << i;
  EXPECT_FALSE(b.Allow(t0));
  // 20 per second: one token after 50 ms, and only one.
  EXPECT_TRUE(b.Allow(t0 + 50ms));
  EXPECT_FALSE(b.Allow(t0 + 50ms));
}

TEST(TokenBucket, RefillStopsAtBurst) {
  const Clock::time_point t0{};
  TokenBucket b(10, 3, t0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Allow(t0));
  // An hour at 10 per second would be 36000 tokens, capped at 3. Reading them takes none, so three
  // Allow calls still succeed.
  EXPECT_DOUBLE_EQ(b.Tokens(t0 + 1h), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Allow(t0 + 1h));
  EXPECT_FALSE(b.Allow(t0 + 1h));
}

TEST(TokenBucket, ClockGoingBackGivesNothing) {
  const Clock::time_point t0 = Clock::time_point{} + 1s;
  TokenBucket b(1, 1, t0);
  ASSERT_TRUE(b.Allow(t0));
  // Had this moved the start back to t0 - 500ms, t0 + 500ms would count as a full second and earn
  // a token.
  EXPECT_FALSE(b.Allow(t0 - 500ms));
  // The earlier reading did not move the refill start back.
  EXPECT_FALSE(b.Allow(t0 + 500ms));
  EXPECT_TRUE(b.Allow(t0 + 1s));
}

TEST(TokenBucket, ZeroRateOrBurst) {
  const Clock::time_point t0{};
  TokenBucket none(5, 0, t0);
  EXPECT_FALSE(none.Allow(t0 + 1h));
  TokenBucket once(0, 1, t0);
  EXPECT_TRUE(once.Allow(t0));
  EXPECT_FALSE(once.Allow(t0 + 1h));
}

}  // namespace
}  // namespace zv
