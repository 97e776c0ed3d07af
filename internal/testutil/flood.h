#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zv::testutil {

// What each connection of a Flood does once connected: sends `prefix`, then `filler` again
// and again at its pace (nothing, a byte a second, or as fast as the server takes it), and
// reads what the server sends as `reads` says.
struct FloodScript {
  enum class Pace { kSilent, kTrickle, kEndless };
  enum class Reads { kAll, kNone, kTrickle };
  std::string prefix;
  std::string filler;
  Pace pace = Pace::kSilent;
  // kNone and kTrickle (a byte a second) keep a small receive window, so that the answers
  // back up into the server.
  Reads reads = Reads::kAll;
};

// Connections to "host:port" from each of `sources` (loopback addresses such as
// "127.0.0.2") that hold a slot as `script` says, each opened again a little after the
// server has closed it. Runs on a thread of its own until destroyed.
class Flood {
 public:
  Flood(const std::string& addr, const std::vector<std::string>& sources, int per_source,
        FloodScript script = {});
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
    bool connected = false;
    size_t sent = 0;           // of the prefix, then of the filler
    Clock::time_point next{};  // of the next trickled byte, or of the next connect while closed
    Clock::time_point next_read{};
  };

  void Open(Slot& s, Clock::time_point now);
  void Drop(Slot& s);
  // Sends what the slot's pace allows now; false when the connection has failed.
  bool Send(Slot& s, Clock::time_point now);
  void Run(const std::stop_token& stop);

  const FloodScript script_;
  std::string burst_;  // the filler repeated, for an endless pace
  sockaddr_in to_{};
  std::vector<Slot> slots_;
  std::atomic<int> reopened_ = 0;
  std::jthread thread_;
};

// A phase of a request to the manager's API in which a flood's connections stall: what they
// send before it, what they send in it, and how they read.
struct StallPhase {
  const char* name;
  std::string prefix, filler;
  FloodScript::Reads reads = FloodScript::Reads::kAll;
};

// Every such phase: before the request line, inside it, inside the header, a body by
// Content-Length, a chunked body's size line, its extension, its data and its trailer, and
// reading the answer. `auth` is a header line with credentials ("Authorization: ...\r\n").
std::vector<StallPhase> StallPhases(const std::string& auth);

// Every slot of a server with the default caps (512 connections, 64 from one address) taken
// by connections that stall in `phase`, from 127.0.0.2 to 127.0.0.9: three addresses silent,
// three a byte a second, two without end.
class StallFlood {
 public:
  StallFlood(const std::string& addr, const StallPhase& phase);
  // How many connections were opened again after the server closed them.
  int reopened() const;

 private:
  std::vector<std::unique_ptr<Flood>> floods_;
};

}  // namespace zv::testutil
