#include "internal/manager/api/http/ip_limiter.h"

#include "internal/base/netaddr.h"
#include "internal/manager/api/http/json_io.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api {

using namespace std::chrono_literals;

namespace {

// Holds a StdMutex as MutexLock does, but tries for it a few times before sleeping on it:
// the limiter's lock is held for one lookup and a little arithmetic, while every request
// of every I/O thread takes it, so a short wait costs less than a sleep and a wake-up.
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
    : limit_(rps), burst_(burst), clock_(std::move(clock)), last_gc_(clock_()) {}

bool IPLimiter::Allow(std::string_view address) {
  const Clock::time_point now = clock_();
  std::string key(address);
  SpinningLock lock(mu_);
  if (now - last_gc_ > 60s) {
    std::erase_if(clients_, [now](const auto& kv) { return now - kv.second.seen > 10min; });
    last_gc_ = now;
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    it = clients_.emplace(std::move(key), Client{TokenBucket(limit_, burst_, now), now}).first;
  }
  it->second.seen = now;
  return it->second.lim.Allow(now);
}

size_t IPLimiter::Clients() const {
  MutexLock lock(mu_);
  return clients_.size();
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
