#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/sync.h"
#include "internal/manager/api/http/connection.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/http_server.h"

namespace zv::api::detail {

// Which connections the server holds and which it lets in: at most max_connections in all
// and max_connections_per_address from one client address (a trusted proxy's connections
// counted as the client that their latest request names), with probe_connections beyond the
// total for health requests (those of the inline and priority lanes), at most one per
// address. At the total cap a connection that holds no request in progress is closed to make
// room for the newcomer. Thread-safe.
class Admission {
 public:
  explicit Admission(const ServerOptions& opts);

  // The connection of `s`, accepted for the io_context `io`, counted in; nullptr, `s` left as
  // it was, when the caps refuse it or `closed` is set (checked under the lock that ForEach
  // holds, so that a connection is either among those it visits or sees the flag).
  std::shared_ptr<Conn> Open(boost::asio::ip::tcp::socket& s, size_t io,
                             const std::atomic<bool>& closed);
  // Counts `c` out as it ends: called before its socket closes, so that whoever sees the
  // close finds the room free.
  void Close(Conn& c);
  // Whether the connection may have `req` served: a probe connection only for a request of
  // the inline or priority lane (req.lane, which the router has set); a proxy's connection only
  // while the client its forwarding headers name is within the per-address cap, counting the
  // connection as that client's from now on.
  bool Serves(Conn& c, const Request& req);
  // Calls f(conn) for every connection open, under the lock.
  template <class F>
  void ForEach(F f) {
    MutexLock lock(mu_);
    for (Conn* c : conns_) f(*c);
  }

 private:
  // Whether a connection from `peer` may open: nullopt to refuse it, else whether it is a
  // probe connection. At the total cap a connection that holds no request in progress is
  // closed to make room (ClaimVictim); only when every one is busy with a request does the
  // newcomer get a probe slot or a refusal.
  std::optional<bool> AdmitLocked(const std::string& peer, bool proxied) ZV_REQUIRES(mu_);
  // Of the connections that hold no request in progress (waiting for their first request,
  // reading a header, or kept alive between requests), one of the client that holds the
  // most connections, and of those the one that has waited longest, marked as chosen to
  // close; nullptr when every connection is busy with a request. A flood of connections
  // that never finish a header thus makes room for others at its own expense, and a request
  // under way is never cut. Runs at the cap only, so a walk over the connections costs less
  // than keeping them in order on every request.
  Conn* ClaimVictim() ZV_REQUIRES(mu_);
  // Counts `c` under the client key `key` (empty: a proxy's connection before its first
  // request) in place of the one it had.
  void Count(Conn& c, std::string key) ZV_REQUIRES(mu_);
  // Removes one connection of `key` from the per-address count.
  void Uncount(const std::string& key) ZV_REQUIRES(mu_);

  const ServerOptions& opts_;

  StdMutex mu_;
  std::unordered_set<Conn*> conns_ ZV_GUARDED_BY(mu_);
  // By client key; an entry stays in place while counted, so connections point at theirs.
  std::unordered_map<std::string, size_t> per_host_ ZV_GUARDED_BY(mu_);
  size_t unnamed_ ZV_GUARDED_BY(mu_) = 0;  // proxies' connections before their first request
  // How many of conns_ have been chosen to close and have not ended yet; the probe
  // connections open and the client keys holding one.
  size_t evicting_ ZV_GUARDED_BY(mu_) = 0;
  size_t probes_ ZV_GUARDED_BY(mu_) = 0;
  std::unordered_set<std::string> probing_ ZV_GUARDED_BY(mu_);
};

}  // namespace zv::api::detail
