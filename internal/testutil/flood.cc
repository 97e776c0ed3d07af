#include "internal/testutil/flood.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zv::testutil {

Flood::Flood(const std::string& addr, const std::vector<std::string>& sources, int per_source,
             bool trickle)
    : trickle_(trickle) {
  const size_t colon = addr.rfind(':');
  to_.sin_family = AF_INET;
  to_.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to_.sin_addr);
  for (const std::string& from : sources) {
    for (int i = 0; i < per_source; ++i) slots_.push_back(Slot{from});
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

Flood::~Flood() {
  thread_.request_stop();
  thread_.join();
  for (Slot& s : slots_) {
    if (s.fd >= 0) close(s.fd);
  }
}

void Flood::Open(Slot& s, Clock::time_point now) {
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(s.fd);
    s.fd = -1;
    s.next = now + std::chrono::seconds(1);
    return;
  }
  // Completes in the background; a refused one shows as closed below.
  (void)connect(s.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  s.sent = 0;
  s.next = now + std::chrono::seconds(1);
}

void Flood::Run(const std::stop_token& stop) {
  static constexpr std::string_view kHeader =
      "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Never-Ending: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::vector<pollfd> fds(slots_.size());
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.fd < 0 && now >= s.next) Open(s, now);
      if (s.fd >= 0 && trickle_ && now >= s.next) {
        (void)send(s.fd, &kHeader[s.sent % kHeader.size()], 1, MSG_NOSIGNAL);
        ++s.sent;
        s.next = now + std::chrono::seconds(1);
      }
      fds[i] = pollfd{s.fd, POLLIN, 0};
    }
    (void)poll(fds.data(), fds.size(), 20);
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.fd < 0 || fds[i].revents == 0) continue;
      char sink[4096];
      const ssize_t n = recv(s.fd, sink, sizeof sink, 0);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      // Closed by the server (or refused): again a little later, about as a client that
      // retries would.
      close(s.fd);
      s.fd = -1;
      s.next = Clock::now() + std::chrono::milliseconds(200);
      ++reopened_;
    }
  }
}

}  // namespace zv::testutil
