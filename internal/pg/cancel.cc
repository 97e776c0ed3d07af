#include "internal/pg/cancel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "internal/base/error.h"

namespace zv::pg {
namespace {

// The protocol's code of a cancel request, in place of a start-up packet's version.
constexpr uint32_t kCancelRequestCode = 80877102;
// How long one poll waits at most before the context is looked at again: a stop has no file
// descriptor to wake the poll.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits for `events` on `fd` within ctx; the poll's revents, or the context's error.
Result<short> Await(const Context& ctx, int fd, short events) {
  while (true) {
    ZV_TRY(ctx.Err());
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto left = ctx.Remaining()) {
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0 && errno != EINTR) return Errorf("pg: cancel: poll: {}", std::strerror(errno));
    if (n > 0) return p.revents;
  }
}

}  // namespace

std::optional<CancelKey> CancelKeyFromTrace(std::string_view trace) {
  constexpr std::string_view kTag = "\tBackendKeyData\t";
  const size_t at = trace.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trace.substr(at + kTag.size());
  rest = rest.substr(0, rest.find('\n'));
  int32_t v[2] = {0, 0};
  for (int32_t& x : v) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), x);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.remove_suffix(1);
  if (!rest.empty()) return std::nullopt;
  return CancelKey{v[0], v[1]};
}

Result<void> SendCancel(const Context& ctx, const CancelTarget& target) {
  ZV_TRY(ctx.Err());
  if (target.addr_len == 0) return Error("pg: cancel: no server address");
  Fd s{socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Errorf("pg: cancel: socket: {}", std::strerror(errno));
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Errorf("pg: cancel: connect: {}", std::strerror(errno));
    }
    ZV_TRY(Await(ctx, s.fd, POLLOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Errorf("pg: cancel: connect: {}", std::strerror(err));
  }
  uint32_t packet[4] = {htonl(16), htonl(kCancelRequestCode),
                        htonl(static_cast<uint32_t>(target.pid)),
                        htonl(static_cast<uint32_t>(target.secret))};
  const char* p = reinterpret_cast<const char*>(packet);
  size_t left = sizeof packet;
  while (left > 0) {
    const ssize_t n = send(s.fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Errorf("pg: cancel: send: {}", std::strerror(errno));
    }
    ZV_TRY(Await(ctx, s.fd, POLLOUT));
  }
  // The server answers nothing: it closes the connection once it has signalled the session.
  while (true) {
    char byte = 0;
    const ssize_t n = recv(s.fd, &byte, 1, 0);
    if (n == 0) return Ok();
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // A reset after the request went out: the server has read it.
      if (errno == ECONNRESET) return Ok();
      return Errorf("pg: cancel: receive: {}", std::strerror(errno));
    }
    if (n < 0) ZV_TRY(Await(ctx, s.fd, POLLIN));
  }
}

}  // namespace zv::pg
