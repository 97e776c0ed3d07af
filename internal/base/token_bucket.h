#pragma once

#include <chrono>

namespace zv {

// A token bucket: up to `burst` tokens, refilled continuously at `rate` tokens per second,
// full when made. Not thread-safe: its owner guards it (the rate limiters keep many buckets
// under one lock). Times come from the caller, so one reading of the clock serves a whole
// decision and tests need no sleeps.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, int burst, Clock::time_point now);

  // Takes one token at `now` when there is one; false leaves the bucket as refilled.
  // A time before the last one counts as no time passed.
  bool Allow(Clock::time_point now);

  // The tokens held at `now`, without taking any.
  double Tokens(Clock::time_point now) const;

 private:
  double Refilled(Clock::time_point now) const;

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zv
