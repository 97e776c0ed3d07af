#pragma once

// A listening TCP socket on a free loopback port, for tests that need a peer which accepts
// connections (into the kernel's backlog) or a port that is taken.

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

}  // namespace zv::testutil
