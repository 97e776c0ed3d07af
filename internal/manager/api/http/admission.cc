#include "internal/manager/api/http/admission.h"

#include <boost/asio/post.hpp>

#include "internal/base/netaddr.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api::detail {

Admission::Admission(const ServerOptions& opts) : opts_(opts) {}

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
    probing_.insert(ClientKey(peer));
  }
  auto conn = std::make_shared<Conn>(std::move(s), ClientKey(peer), io, proxied, *probe, opts_);
  Count(*conn, proxied ? std::string() : ClientKey(peer));
  conns_.insert(conn.get());
  return conn;
}

void Admission::Close(Conn& c) {
  MutexLock lock(mu_);
  conns_.erase(&c);
  Uncount(c.host);
  if (c.evicted) --evicting_;
  if (c.probe) {
    --probes_;
    probing_.erase(c.peer_key);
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
  if (Conn* victim = ClaimVictim()) {
    victim->evicted = true;
    ++evicting_;
    boost::asio::post(victim->socket.get_executor(), [v = victim->shared_from_this()] {
      boost::system::error_code ignored;
      v->socket.close(ignored);
    });
    return false;
  }
  if (probes_ < opts_.probe_connections && !probing_.contains(key)) return true;
  return std::nullopt;
}

Conn* Admission::ClaimVictim() {
  for (;;) {
    Conn* victim = nullptr;
    int64_t since = 0;
    size_t held = 0;
    for (Conn* c : conns_) {
      const int64_t t = c->waiting_since.load();
      // Probe connections are not counted against the cap, so closing one makes no room.
      if (t <= 0 || c->probe) continue;
      const size_t n = *c->host_count;
      if (victim == nullptr || n > held || (n == held && t < since)) {
        victim = c;
        since = t;
        held = n;
      }
    }
    if (victim == nullptr) return nullptr;
    // Fails when its request's header came in meanwhile: look again.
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
