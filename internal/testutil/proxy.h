#pragma once

// A TCP proxy on loopback that a test can make silent, for a database (or a node's database)
// that stops answering without closing anything: a dead host, a split network.

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"

namespace zv::testutil {

// Listens on a free loopback port and forwards each connection to 127.0.0.1:`target_port`.
// Frozen, it accepts nothing and forwards nothing either way: connections wait in the kernel's
// backlog and what the peers send waits in the kernel's buffers, so neither side hears a thing,
// as from a host that drops every packet. Healed, it forwards again, what waited included.
// Thread-safe. Throws ErrorException when it cannot listen.
class SilenceProxy {
 public:
  explicit SilenceProxy(int target_port);
  ~SilenceProxy();
  SilenceProxy(const SilenceProxy&) = delete;
  SilenceProxy& operator=(const SilenceProxy&) = delete;

  int port() const { return port_; }
  // Both return once the proxy's thread acts accordingly.
  void Freeze();
  void Heal();

 private:
  void Run(const std::stop_token& stop);
  void Set(bool frozen);

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  StdMutex mu_;
  std::condition_variable_any cv_;
  bool frozen_ ZV_GUARDED_BY(mu_) = false;
  bool seen_frozen_ ZV_GUARDED_BY(mu_) = false;  // what the thread acts on
  std::jthread thread_;
};

}  // namespace zv::testutil
