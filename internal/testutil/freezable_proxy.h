#pragma once

// A TCP proxy on loopback that can be frozen: while frozen it passes nothing on in either
// direction and answers nothing, as a network partition would, and once healed it passes on
// what waited. For tests of peers that go silent without closing their connections.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/loopback.h"

namespace zv::testutil {

class FreezableProxy {
 public:
  // Forwards connections made to its own loopback port to `port` on 127.0.0.1. Throws
  // ErrorException when it cannot listen.
  explicit FreezableProxy(int target_port);
  // Ends every connection and joins the threads.
  ~FreezableProxy();
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  int port() const;
  void Freeze() { frozen_ = true; }
  void Heal() { frozen_ = false; }

 private:
  void Accept();
  void Pipe(int client);

  const int target_port_;
  LoopbackListener listener_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::jthread> pipes_;  // guarded by mu_
  std::jthread accept_;
};

}  // namespace zv::testutil
