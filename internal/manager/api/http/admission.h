#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// address. At the total cap a connection whose handler does not run is closed to make room for
// the newcomer (ClaimVictim). Thread-safe.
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
  // probe connection. At the total cap a connection whose handler does not run is closed to
  // make room (ClaimVictim); only when every handler is busy does the newcomer get a probe
  // slot (or another probe's) or a refusal.
  std::optional<bool> AdmitLocked(const std::string& peer, bool proxied) ZV_REQUIRES(mu_);
  // Of the connections whose handler does not run (waiting for a request, reading one, or
  // writing an answer), and that are probe connections or not as `probes` says (with `key`,
  // only those of that client key), one marked as chosen to close; nullptr when there is
  // none. The one chosen is of the client that holds the most connections, of those the
  // slowest (the fewest bytes a second in the phase under way), of those the one whose phase
  // began first. A flood of connections that never finish a request, whatever phase they
  // stall in, thus makes room for others at its own expense, and a request whose handler
  // runs is never cut. Runs at the cap only, so a walk over the connections costs less than
  // keeping them in order on every request.
  Conn* ClaimVictim(int64_t now, bool probes, std::string_view key) ZV_REQUIRES(mu_);
  // Closes a victim on its own thread.
  static void CloseLater(Conn& victim);
  // A probe connection of `key` no longer holds its slot.
  void UnprobeLocked(const std::string& key) ZV_REQUIRES(mu_);
  // Counts `c` under the client key `key` (empty: a proxy's connection before its first
  // request) in place of the one it had.
  void Count(Conn& c, std::string key) ZV_REQUIRES(mu_);
  // Removes one connection of `key` from the per-address count.
  void Uncount(const std::string& key) ZV_REQUIRES(mu_);

  const ServerOptions& opts_;
  BufferBudget budget_;  // for every connection's requests

  StdMutex mu_;
  std::unordered_set<Conn*> conns_ ZV_GUARDED_BY(mu_);
  // By client key; an entry stays in place while counted, so connections point at theirs.
  std::unordered_map<std::string, size_t> per_host_ ZV_GUARDED_BY(mu_);
  size_t unnamed_ ZV_GUARDED_BY(mu_) = 0;  // proxies' connections before their first request
  // How many of conns_ (not probes) have been chosen to close and have not ended yet; the
  // probe connections open, how many of those have been chosen to close, and by client key
  // how many of those not chosen.
  size_t evicting_ ZV_GUARDED_BY(mu_) = 0;
  size_t probes_ ZV_GUARDED_BY(mu_) = 0;
  size_t probe_evicting_ ZV_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> probing_ ZV_GUARDED_BY(mu_);
};

}  // namespace zv::api::detail
