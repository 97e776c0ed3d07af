#pragma once

// A listening TCP socket on a free loopback port, for tests that need a peer which accepts
// connections (into the kernel's backlog) or a port that is taken.

#include <vector>

namespace zv::testutil {

class LoopbackListener {
 public:
  // Throws ErrorException when the socket cannot be bound or cannot listen.
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose backlog its own connections fill: the kernel drops every further attempt
// unanswered, as a host that is gone does (the connecting side waits in SYN_SENT).
class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_{0};
  std::vector<int> fillers_;
};

}  // namespace zv::testutil
