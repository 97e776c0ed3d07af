#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zv::testutil {

// Connections to "host:port" from each of `sources` (loopback addresses such as
// "127.0.0.2") that hold a slot without ever finishing a request: they send nothing, or with
// `trickle` one byte of a header a second, and each is opened again a little after the server
// has closed it. Runs on a thread of its own until destroyed.
class Flood {
 public:
  Flood(const std::string& addr, const std::vector<std::string>& sources, int per_source,
        bool trickle);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How many connections were opened again after the server closed them.
  int reopened() const { return reopened_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::string from;
    int fd = -1;
    size_t sent = 0;
    Clock::time_point next{};  // of the next byte, or of the next connect while closed
  };

  void Open(Slot& s, Clock::time_point now);
  void Run(const std::stop_token& stop);

  const bool trickle_;
  sockaddr_in to_{};
  std::vector<Slot> slots_;
  std::atomic<int> reopened_ = 0;
  std::jthread thread_;
};

}  // namespace zv::testutil
