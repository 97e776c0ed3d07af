#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace zv::auth {

// Bounds sign-in attempts to n per sliding 60 s window, per client address (an IPv6 client by
// its /64) and per user name.
// Every attempt let through counts; refused ones do not. The table is pruned whole at most
// once a minute and its keys have a bounded size (long addresses and every user name are
// stored as a digest), so it holds only what the last minute or so brought. Thread-safe: one
// lock, held for the whole of Allow.
class LoginLimiter {
 public:
  LoginLimiter(int n, Time now) : n_(n), last_gc_(now) {}

  // Whether an attempt from `address` for `user` at `now` may proceed; if so it is counted.
  bool Allow(std::string_view address, std::string_view user, Time now);

  // The number of keys held (for tests and metrics).
  size_t Keys() const {
    MutexLock lock(mu_);
    return buckets_.size();
  }

 private:
  using Bucket = std::deque<Time>;
  static void Prune(Bucket& b, Time now);

  const int n_;
  mutable StdMutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ ZV_GUARDED_BY(mu_);
  Time last_gc_ ZV_GUARDED_BY(mu_);
};

// An empty limiter whose last pruning is now.
std::unique_ptr<LoginLimiter> NewLoginLimiter(int n);

}  // namespace zv::auth
