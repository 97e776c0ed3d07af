/*
 * Relays bytes between clients and a target port on a single thread, which owns all the
 * connections. Each pass of Run reads the wanted state, reports it as seen, and then either sleeps
 * or polls, accepts and forwards. Freeze and Heal meet the thread through mu_ and cv_: they change
 * frozen_ and wait for seen_frozen_ to match.
 */
#include "internal/testutil/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/error.h"

namespace zv::testutil {
namespace {

// Bounds each sleep and poll, so an idle thread notices a freeze, a heal or a stop within about 10
// ms.
constexpr int kPollMs = 10;

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `data`; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // test process. send may take only part of the data, hence the loop.
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The port is left at zero, so the kernel picks a free one, and getsockname then writes it into a.
SilenceProxy::SilenceProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    if (listen_fd_ >= 0) close(listen_fd_);
    throw ErrorException(Errorf("silence proxy: {}", std::strerror(err)));
  }
  port_ = ntohs(a.sin_port);
  // Started last, as Run uses the listening socket at once.
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

// The thread must have ended before its listening socket is closed.
SilenceProxy::~SilenceProxy() {
  thread_.request_stop();
  thread_.join();
  close(listen_fd_);
}

void SilenceProxy::Freeze() { Set(true); }
void SilenceProxy::Heal() { Set(false); }

// The thread reports a state only at the start of a pass, so once Freeze returns, the forwarding
// of the previous pass is finished.
void SilenceProxy::Set(bool frozen) {
  UniqueMutexLock lock(mu_);
  frozen_ = frozen;
  cv_.wait(lock, [&]() ZV_REQUIRES(mu_) { return seen_frozen_ == frozen; });
}

void SilenceProxy::Run(const std::stop_token& stop) {
  struct Pair {
    int a, b;  // the client's side, the target's
  };
  std::vector<Pair> pairs;
  char buf[1 << 16];
  while (!stop.stop_requested()) {
    bool frozen = false;
    {
      MutexLock lock(mu_);
      frozen = frozen_;
      seen_frozen_ = frozen_;
    }
    cv_.notify_all();
    if (frozen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Pair& p : pairs) {
      fds.push_back({p.a, POLLIN, 0});
      fds.push_back({p.b, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    // A connection accepted below has no entry in fds yet. This count keeps the loop from reading
    // past the end; the new pair is served in the next pass.
    const size_t polled = pairs.size();
    if ((fds[0].revents & POLLIN) != 0) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        const int t = ConnectTo(target_port_);
        if (t >= 0) {
          pairs.push_back({c, t});
        } else {
          close(c);
        }
      }
    }
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      bool open = true;
      for (int side = 0; side < 2 && open && i < polled; ++side) {
        // Entry 0 is the listener, so pair i has entries 1 + 2i and 2 + 2i: pair 2 uses 5 and 6.
        const short ev = fds[1 + 2 * i + side].revents;
        if (ev == 0) continue;
        const int from = side == 0 ? p.a : p.b;
        const int to = side == 0 ? p.b : p.a;
        const ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          open = WriteAll(to, buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // End of stream or an error on one side closes both sides; half-closed connections
          // aren't kept.
          open = false;
        }
      }
      if (open) {
        kept.push_back(p);
      } else {
        close(p.a);
        close(p.b);
      }
    }
    pairs.swap(kept);
  }
  for (const Pair& p : pairs) {
    close(p.a);
    close(p.b);
  }
}

}  // namespace zv::testutil
