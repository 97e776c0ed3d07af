#include "internal/base/token_bucket.h"

#include <algorithm>

namespace zv {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(std::max(rate, 0.0)), burst_(std::max(burst, 0)), tokens_(burst_), last_(now) {}

double TokenBucket::Refilled(Clock::time_point now) const {
  if (now <= last_) return tokens_;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min(burst_, tokens_ + elapsed * rate_);
}

double TokenBucket::Tokens(Clock::time_point now) const { return Refilled(now); }

bool TokenBucket::Allow(Clock::time_point now) {
  tokens_ = Refilled(now);
  // A clock that stepped back must not hand out the same interval twice.
  if (now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zv
