#include "internal/manager/api/http/admission.h"

#include <boost/asio/post.hpp>

#include "internal/base/netaddr.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api::detail {

Admission::Admission(const ServerOptions& opts) : opts_(opts), budget_(opts.max_buffered_bytes) {}

std::shared_ptr<Conn> Admission::Open(boost::asio::ip::tcp::socket& s, size_t io,
                                      const std::atomic<bool>& closed) {
  const std::string peer = PeerHost(s);
  const bool proxied = !opts_.trusted_proxies.empty() && opts_.trusted_proxies.Contains(peer);
  MutexLock lock(mu_);
  if (closed) return nullptr;
  std::optional<bool> probe = AdmitLocked(peer, proxied);
  if (!probe) return nullptr;
  if (*probe) {
    ++probes_;
    ++probing_[ClientKey(peer)];
  }
  auto conn =
      std::make_shared<Conn>(std::move(s), ClientKey(peer), io, proxied, *probe, opts_, budget_);
  Count(*conn, proxied ? std::string() : ClientKey(peer));
  conns_.insert(conn.get());
  return conn;
}

void Admission::Close(Conn& c) {
  MutexLock lock(mu_);
  conns_.erase(&c);
  Uncount(c.host);
  if (c.probe) {
    --probes_;
    if (c.evicted) {
      --probe_evicting_;
    } else {
      UnprobeLocked(c.peer_key);
    }
  } else if (c.evicted) {
    --evicting_;
  }
}

bool Admission::Serves(Conn& c, const Request& req) {
  if (c.probe && req.lane != Lane::kInline && req.lane != Lane::kPriority) return false;
  if (!c.proxied) return true;
  std::optional<std::string> forwarded = ForwardedAddress(req.header, opts_.trusted_proxies);
  std::string key = ClientKey(forwarded ? *forwarded : std::string(HostOf(c.remote)));
  MutexLock lock(mu_);
  if (key == c.host) return true;
  auto it = per_host_.find(key);
  if ((it == per_host_.end() ? 0 : it->second) >= opts_.max_connections_per_address) return false;
  Count(c, std::move(key));
  return true;
}

std::optional<bool> Admission::AdmitLocked(const std::string& peer, bool proxied) {
  const std::string key = ClientKey(peer);
  if (!proxied) {
    auto it = per_host_.find(key);
    if (it != per_host_.end() && it->second >= opts_.max_connections_per_address) {
      return std::nullopt;
    }
  }
  if (conns_.size() - evicting_ - probes_ < opts_.max_connections) return false;
  const int64_t now = std::max<int64_t>(SteadyClock::now().time_since_epoch().count(), 1);
  if (Conn* victim = ClaimVictim(now, /*probes=*/false, {})) {
    victim->evicted = true;
    ++evicting_;
    CloseLater(*victim);
    return false;
  }
  // Every slot is busy with a request: a health probe may still come in beyond the cap. A
  // probe connection that has not reached its handler gives way to a newcomer once the probe
  // slots are taken, or when the newcomer's address holds it: one that stays silent holds
  // its slot only until the next probe comes.
  const bool held = probing_.contains(key);
  if (probes_ - probe_evicting_ < opts_.probe_connections && !held) return true;
  if (opts_.probe_connections == 0) return std::nullopt;
  if (Conn* victim = ClaimVictim(now, /*probes=*/true, held ? key : std::string_view())) {
    victim->evicted = true;
    ++probe_evicting_;
    UnprobeLocked(victim->peer_key);
    CloseLater(*victim);
    return true;
  }
  return std::nullopt;
}

void Admission::CloseLater(Conn& victim) {
  boost::asio::post(victim.socket.get_executor(), [v = victim.shared_from_this()] {
    boost::system::error_code ignored;
    v->socket.close(ignored);
  });
}

void Admission::UnprobeLocked(const std::string& key) {
  if (auto it = probing_.find(key); it != probing_.end() && --it->second == 0) probing_.erase(it);
}

Conn* Admission::ClaimVictim(int64_t now, bool probes, std::string_view key) {
  for (;;) {
    Conn* victim = nullptr;
    int64_t since = 0;
    size_t held = 0;
    int64_t pace = 0;
    for (Conn* c : conns_) {
      const int64_t t = c->waiting_since.load();
      // A probe connection is not counted against the cap, so closing one makes room only
      // for another probe.
      if (t <= 0 || c->probe != probes || c->evicted) continue;
      if (!key.empty() && c->peer_key != key) continue;
      const size_t n = probes ? 0 : *c->host_count;
      // Bytes per second in the phase under way; a phase younger than a millisecond has
      // shown no pace yet.
      const int64_t ms = std::max<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration(now - t))
              .count(),
          1);
      const int64_t p = c->phase_bytes.load(std::memory_order_relaxed) * 1000 / ms;
      if (victim == nullptr || n > held || (n == held && (p < pace || (p == pace && t < since)))) {
        victim = c;
        since = t;
        held = n;
        pace = p;
      }
    }
    if (victim == nullptr) return nullptr;
    // Fails when its handler began meanwhile: look again.
    if (victim->waiting_since.compare_exchange_strong(since, Conn::kEvicted)) return victim;
  }
}

void Admission::Count(Conn& c, std::string key) {
  size_t& n = key.empty() ? unnamed_ : per_host_[key];
  ++n;
  if (c.host_count != nullptr) Uncount(c.host);
  c.host = std::move(key);
  c.host_count = &n;
}

void Admission::Uncount(const std::string& key) {
  if (key.empty()) {
    --unnamed_;
    return;
  }
  if (auto it = per_host_.find(key); it != per_host_.end() && --it->second == 0) {
    per_host_.erase(it);
  }
}

}  // namespace zv::api::detail
