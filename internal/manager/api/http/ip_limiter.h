#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/manager/api/http/http.h"

namespace zv::api {

// The per-client-address rate limit: one token bucket per address, full when the address is
// first seen. Entries idle for more than 10 minutes are swept on a request, at most once a
// minute. Thread-safe: one lock, held for the whole of Allow.
class IPLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  IPLimiter(double rps, int burst, std::function<Clock::time_point()> clock = Clock::now);

  // Whether a request from `address` may pass; takes a token when it may.
  bool Allow(std::string_view address);

  // Keys requests by the ClientKey of their client address (an IPv6 client by its /64);
  // answers 429 "rate_limited" with Retry-After 1 when no token is left. The limiter must outlive
  // the step.
  Middleware Step();

  size_t Clients() const;

 private:
  struct Client {
    TokenBucket lim;
    Clock::time_point seen;
  };

  const double limit_;
  const int burst_;
  const std::function<Clock::time_point()> clock_;
  mutable StdMutex mu_;
  std::unordered_map<std::string, Client> clients_ ZV_GUARDED_BY(mu_);
  Clock::time_point last_gc_ ZV_GUARDED_BY(mu_);
};

// A limiter with an empty table whose last sweep is now.
std::unique_ptr<IPLimiter> NewIPLimiter(double rps, int burst);

}  // namespace zv::api
