#include "internal/manager/api/http/admission.h"

#include <boost/asio/post.hpp>

#include "internal/base/netaddr.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api::detail {

namespace {

std::unordered_set<std::string> HealthPaths(const ServerOptions& opts) {
  std::unordered_set<std::string> paths(opts.inline_paths.begin(), opts.inline_paths.end());
  paths.insert(opts.priority_paths.begin(), opts.priority_paths.end());
  return paths;
}

}  // namespace

Admission::Admission(const ServerOptions& opts) : opts_(opts), health_(HealthPaths(opts)) {}

std::shared_ptr<Conn> Admission::Open(boost::asio::ip::tcp::socket& s, size_t io,
                                      const std::atomic<bool>& closed) {
  const std::string peer = PeerHost(s);
  const bool proxied = !opts_.trusted_proxies.empty() && opts_.trusted_proxies.Contains(peer);
  MutexLock lock(mu_);
  if (closed) return nullptr;
  std::optional<bool> probe = AdmitLocked(peer, proxied);
  if (!probe) return nullptr;
  std::string key = proxied ? std::string() : ClientKey(peer);
  if (!key.empty()) ++per_host_[key];
  if (*probe) {
    ++probes_;
    probing_.insert(ClientKey(peer));
  }
  auto conn = std::make_shared<Conn>(std::move(s), std::move(key), ClientKey(peer), io, proxied,
                                     *probe, opts_);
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
  if (c.probe && !health_.contains(req.path)) return false;
  if (!c.proxied) return true;
  std::optional<std::string> forwarded = ForwardedAddress(req.header, opts_.trusted_proxies);
  std::string key = ClientKey(forwarded ? *forwarded : std::string(HostOf(c.remote)));
  MutexLock lock(mu_);
  if (key == c.host) return true;
  size_t& n = per_host_[key];
  if (n >= opts_.max_connections_per_address) {
    if (n == 0) per_host_.erase(key);
    return false;
  }
  ++n;
  Uncount(c.host);
  c.host = std::move(key);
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
  if (Conn* victim = ClaimLongestWaiting()) {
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

Conn* Admission::ClaimLongestWaiting() {
  for (;;) {
    Conn* oldest = nullptr;
    int64_t since = 0;
    for (Conn* c : conns_) {
      const int64_t t = c->waiting_since.load();
      if (t > 0 && (oldest == nullptr || t < since)) {
        oldest = c;
        since = t;
      }
    }
    if (oldest == nullptr) return nullptr;
    // Fails when its request arrived meanwhile: look again.
    if (oldest->waiting_since.compare_exchange_strong(since, Conn::kEvicted)) return oldest;
  }
}

void Admission::Uncount(const std::string& key) {
  if (key.empty()) return;
  if (auto it = per_host_.find(key); it != per_host_.end() && --it->second == 0) {
    per_host_.erase(it);
  }
}

}  // namespace zv::api::detail
