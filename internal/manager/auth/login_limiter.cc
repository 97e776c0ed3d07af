/*
 * Limits sign-in attempts to n_ per client address and per user name in a sliding window of 60
 * seconds. Allow drops expired times from both queues with Prune and records an attempt in both
 * only when both have room, so refusals do not extend a block. The buckets and the time of the
 * last sweep are guarded by mu_.
 */
#include "internal/manager/auth/login_limiter.h"

#include <openssl/sha.h>

#include "internal/base/base64.h"
#include "internal/base/netaddr.h"

namespace zv::auth {
namespace {

constexpr std::chrono::seconds kWindow(60);
constexpr size_t kMaxPlainKey = 64;

// A fixed-size stand-in for a text a client chooses.
std::string Digest(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(md), 16));
}

}  // namespace

std::unique_ptr<LoginLimiter> NewLoginLimiter(int n) {
  return std::make_unique<LoginLimiter>(n, Now());
}

// Times are appended in order, so the oldest is in front; one exactly 60 s old is dropped.
void LoginLimiter::Prune(Bucket& b, Time now) {
  while (!b.empty() && b.front() <= now - kWindow) b.pop_front();
}

bool LoginLimiter::Allow(std::string_view address, std::string_view user, Time now) {
  const std::string client = ClientKey(address);
  std::string ip_key = client.size() <= kMaxPlainKey ? "ip:" + client : "ip#" + Digest(client);
  std::string user_key = "user:" + Digest(user);

  MutexLock lock(mu_);
  // Sweeps out keys that never come back.
  if (now - last_gc_ > kWindow) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      Prune(it->second, now);
      it = it->second.empty() ? buckets_.erase(it) : std::next(it);
    }
    last_gc_ = now;
  }
  Bucket& ip = buckets_[ip_key];
  Prune(ip, now);
  bool allowed = static_cast<int>(ip.size()) < n_;
  Bucket* by_user = nullptr;
  // A blocked address neither creates nor uses up a user's bucket.
  if (allowed) {
    by_user = &buckets_[user_key];
    Prune(*by_user, now);
    allowed = static_cast<int>(by_user->size()) < n_;
  }
  if (!allowed) {
    // Drop buckets this call made and left empty, so refused attempts pin nothing.
    if (ip.empty()) buckets_.erase(ip_key);
    if (by_user != nullptr && by_user->empty()) buckets_.erase(user_key);
    return false;
  }
  ip.push_back(now);
  by_user->push_back(now);
  return true;
}

}  // namespace zv::auth
