#include "internal/manager/api/http/ip_limiter.h"

#include <limits>

#include "internal/base/netaddr.h"
#include "internal/manager/api/http/json_io.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api {

using namespace std::chrono_literals;

namespace {

// Holds a StdMutex as MutexLock does, but tries for it a few times before sleeping on it:
// a shard's lock is held for one lookup and a little arithmetic, so a short wait costs less
// than a sleep and a wake-up.
class ZV_SCOPED_CAPABILITY SpinningLock {
 public:
  explicit SpinningLock(StdMutex& mu) ZV_ACQUIRE(mu) ZV_NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  ~SpinningLock() ZV_RELEASE() { mu_.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  static constexpr int kTries = 64;
  StdMutex& mu_;
};

}  // namespace

IPLimiter::IPLimiter(double rps, int burst, std::function<Clock::time_point()> clock)
    : limit_(rps),
      burst_(burst),
      clock_(std::move(clock)),
      last_gc_(clock_().time_since_epoch().count()) {}

IPLimiter::Shard& IPLimiter::ShardOf(std::string_view key) {
  // The high bits: the tables below pick their buckets by the low ones.
  const size_t h = KeyHash{}(key);
  return shards_[h >> (std::numeric_limits<size_t>::digits - kShardBits)];
}

void IPLimiter::MaybeSweep(Clock::time_point now) {
  Clock::rep last = last_gc_.load(std::memory_order_relaxed);
  if (now - Clock::time_point(Clock::duration(last)) <= 60s) return;
  if (!last_gc_.compare_exchange_strong(last, now.time_since_epoch().count(),
                                        std::memory_order_relaxed)) {
    return;  // another request sweeps
  }
  for (Shard& shard : shards_) {
    SpinningLock lock(shard.mu);
    std::erase_if(shard.clients, [now](const auto& kv) { return now - kv.second.seen > 10min; });
  }
}

bool IPLimiter::Allow(std::string_view address) {
  const Clock::time_point now = clock_();
  MaybeSweep(now);
  Shard& shard = ShardOf(address);
  SpinningLock lock(shard.mu);
  auto it = shard.clients.find(address);
  if (it == shard.clients.end()) {
    it = shard.clients.emplace(std::string(address), Client{TokenBucket(limit_, burst_, now), now})
             .first;
  }
  it->second.seen = now;
  return it->second.lim.Allow(now);
}

size_t IPLimiter::Clients() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(shard.mu);
    n += shard.clients.size();
  }
  return n;
}

Middleware IPLimiter::Step() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
      // The key of the host this thread saw last: the requests of a connection come from one
      // host, and making a key parses and prints its address.
      thread_local std::string last_host, last_key;
      const std::string_view host = HostOf(req.remote_addr);
      if (host != last_host || last_key.empty()) {
        last_key = ClientKey(host);
        last_host = host;
      }
      if (Allow(last_key)) {
        next(w, req);
        return;
      }
      w.header().set("Retry-After", "1");
      detail::WriteError(w, req, 429, "rate_limited", "rate limit exceeded");
    };
  };
}

std::unique_ptr<IPLimiter> NewIPLimiter(double rps, int burst) {
  return std::make_unique<IPLimiter>(rps, burst);
}

}  // namespace zv::api
