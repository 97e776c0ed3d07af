#include "internal/testutil/freezable_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

namespace zv::testutil {
namespace {

// How often the threads look at the flags.
constexpr int kTickMs = 20;

// Writes all of `data` to `fd`, waiting as long as it takes; false once the peer is gone or
// the proxy stops.
bool SendAll(int fd, const char* data, size_t n, const std::atomic<bool>& stop) {
  while (n > 0 && !stop) {
    ssize_t k = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      data += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, kTickMs);
      continue;
    }
    return false;
  }
  return n == 0;
}

}  // namespace

FreezableProxy::FreezableProxy(int target_port) : target_port_(target_port) {
  accept_ = std::jthread([this] { Accept(); });
}

FreezableProxy::~FreezableProxy() {
  stop_ = true;
  accept_.join();
  std::lock_guard lock(mu_);
  pipes_.clear();
}

int FreezableProxy::port() const { return listener_.port(); }

void FreezableProxy::Accept() {
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, kTickMs) <= 0) continue;
    int client = accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    pipes_.emplace_back([this, client] { Pipe(client); });
  }
}

void FreezableProxy::Pipe(int client) {
  // A connection made while frozen reaches the target only once healed.
  while (frozen_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (stop_ || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(server);
    close(client);
    return;
  }
  std::array<char, 16384> buf{};
  bool open = true;
  while (open && !stop_) {
    if (frozen_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      continue;
    }
    std::array<pollfd, 2> p{{{client, POLLIN, 0}, {server, POLLIN, 0}}};
    if (poll(p.data(), p.size(), kTickMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      const int from = i == 0 ? client : server, to = i == 0 ? server : client;
      ssize_t n = recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        open = false;
      } else if (n > 0) {
        open = SendAll(to, buf.data(), static_cast<size_t>(n), stop_);
      }
    }
  }
  close(server);
  close(client);
}

}  // namespace zv::testutil
