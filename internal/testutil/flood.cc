#include "internal/testutil/flood.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace zv::testutil {

Flood::Flood(const std::string& addr, const std::vector<std::string>& sources, int per_source,
             FloodScript script)
    : script_(std::move(script)) {
  const size_t colon = addr.rfind(':');
  to_.sin_family = AF_INET;
  to_.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to_.sin_addr);
  for (const std::string& from : sources) {
    for (int i = 0; i < per_source; ++i) slots_.push_back(Slot{from});
  }
  if (!script_.filler.empty()) {
    while (burst_.size() < (16u << 10)) burst_ += script_.filler;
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
  s.connected = false;
  s.sent = 0;
  s.next = now + std::chrono::seconds(1);
  s.next_read = now + std::chrono::seconds(1);
  if (script_.reads != FloodScript::Reads::kAll) {
    const int small = 4096;
    (void)setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(s.fd);
    s.fd = -1;
    return;
  }
  // Completes in the background; a refused one shows as closed below.
  (void)connect(s.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
}

void Flood::Drop(Slot& s) {
  close(s.fd);
  s.fd = -1;
  // Again a little later, about as a client that retries would.
  s.next = Clock::now() + std::chrono::milliseconds(200);
  ++reopened_;
}

bool Flood::Send(Slot& s, Clock::time_point now) {
  auto put = [&s](std::string_view data) -> ssize_t {
    const ssize_t n = send(s.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n;
  };
  const std::string& prefix = script_.prefix;
  if (s.sent < prefix.size()) {
    const ssize_t n = put(std::string_view(prefix).substr(s.sent));
    if (n < 0) return false;
    s.sent += static_cast<size_t>(n);
    if (s.sent < prefix.size()) return true;
  }
  if (burst_.empty()) return true;
  switch (script_.pace) {
    case FloodScript::Pace::kSilent:
      return true;
    case FloodScript::Pace::kTrickle: {
      if (now < s.next) return true;
      s.next = now + std::chrono::seconds(1);
      const size_t at = (s.sent - prefix.size()) % script_.filler.size();
      const ssize_t n = put(std::string_view(script_.filler).substr(at, 1));
      if (n > 0) ++s.sent;
      return n >= 0;
    }
    case FloodScript::Pace::kEndless:
      return put(burst_) >= 0;
  }
  return true;
}

void Flood::Run(const std::stop_token& stop) {
  std::vector<pollfd> fds(slots_.size());
  const bool endless = script_.pace == FloodScript::Pace::kEndless;
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.fd < 0 && now >= s.next) Open(s, now);
      if (s.fd >= 0 && s.connected && !Send(s, now)) Drop(s);
      short events = POLLRDHUP;
      if (script_.reads == FloodScript::Reads::kAll) events |= POLLIN;
      if (!s.connected || s.sent < script_.prefix.size() || endless) events |= POLLOUT;
      fds[i] = pollfd{s.fd, events, 0};
    }
    (void)poll(fds.data(), fds.size(), 20);
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.fd < 0) continue;
      const short ev = fds[i].revents;
      if ((ev & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
        // Closed by the server (or refused).
        Drop(s);
        continue;
      }
      if ((ev & POLLOUT) != 0 && !s.connected) {
        s.connected = true;
        if (!Send(s, Clock::now())) {
          Drop(s);
          continue;
        }
      }
      char sink[4096];
      ssize_t n = 1;
      if ((ev & POLLIN) != 0) {
        n = recv(s.fd, sink, sizeof sink, 0);
      } else if (script_.reads == FloodScript::Reads::kTrickle && s.connected &&
                 now >= s.next_read) {
        s.next_read = now + std::chrono::seconds(1);
        n = recv(s.fd, sink, 1, MSG_DONTWAIT);
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) Drop(s);
    }
  }
}

std::vector<StallPhase> StallPhases(const std::string& auth) {
  const std::string post =
      "POST /api/v1/links HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Type: application/json\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string answers;
  for (int i = 0; i < 200; ++i) answers += health;
  return {
      {"before the request line", "", "\r\n"},
      {"inside the request line", "GET /", "a"},
      {"inside the header", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Never-Ending: ", "a"},
      {"a body by Content-Length", post + "Content-Length: 100000000\r\n\r\n", " "},
      {"a chunk-size line", chunked, "f"},
      {"a chunk extension", chunked + "1;", "e"},
      {"chunk data", chunked + "100000\r\n", " "},
      {"a trailer", chunked + "0\r\nX-Trailing: ", "t"},
      {"reading the answer", answers, health, FloodScript::Reads::kNone},
  };
}

StallFlood::StallFlood(const std::string& addr, const StallPhase& phase) {
  using Pace = FloodScript::Pace;
  const struct {
    int first, last;
    Pace pace;
  } kGroups[] = {{2, 4, Pace::kSilent}, {5, 7, Pace::kTrickle}, {8, 9, Pace::kEndless}};
  for (const auto& g : kGroups) {
    std::vector<std::string> from;
    for (int a = g.first; a <= g.last; ++a) from.push_back("127.0.0." + std::to_string(a));
    floods_.push_back(std::make_unique<Flood>(
        addr, from, 64, FloodScript{phase.prefix, phase.filler, g.pace, phase.reads}));
  }
}

int StallFlood::reopened() const {
  int n = 0;
  for (const auto& f : floods_) n += f->reopened();
  return n;
}

}  // namespace zv::testutil
