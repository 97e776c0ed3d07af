#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/manager/api/http/http.h"

namespace zv::api {

// The per-client-address rate limit: one token bucket per address, full when the address is
// first seen. Entries idle for more than 10 minutes are swept on a request, at most once a
// minute. Thread-safe: the addresses are spread by hash over shards, each with a lock of its
// own held for one lookup and its bucket's arithmetic, so that the I/O threads do not all
// wait on one lock; the sweep visits every shard in turn.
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
  // Finds a key given as a std::string_view without making a std::string of it.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, Client, KeyHash, std::equal_to<>>;
  // On a cache line of its own, as each is taken by other threads than its neighbours.
  struct alignas(64) Shard {
    mutable StdMutex mu;
    Table clients ZV_GUARDED_BY(mu);
  };
  static constexpr int kShardBits = 5;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  Shard& ShardOf(std::string_view key);
  // Drops the entries idle for more than 10 minutes when the last sweep is more than a
  // minute before `now`; one caller at a time sweeps, the others go on.
  void MaybeSweep(Clock::time_point now);

  const double limit_;
  const int burst_;
  const std::function<Clock::time_point()> clock_;
  std::array<Shard, kShards> shards_;
  // The time of the last sweep, as Clock ticks since its epoch.
  std::atomic<Clock::rep> last_gc_;
};

// A limiter with an empty table whose last sweep is now.
std::unique_ptr<IPLimiter> NewIPLimiter(double rps, int burst);

}  // namespace zv::api
