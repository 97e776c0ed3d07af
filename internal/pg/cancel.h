#pragma once

// Private to internal/pg: the cancel request of PostgreSQL's protocol, sent by this layer
// itself so that it is bounded by a Context (libpq's own PQcancel connects and waits for the
// server with no time limit).

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv::pg {

// What a server gives a session to cancel its statements with (its BackendKeyData), and where
// the session's server listens.
struct CancelTarget {
  int32_t pid = 0;
  int32_t secret = 0;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
};

// The key of the session that libpq's trace of its start-up shows (the BackendKeyData line:
// "B <length> BackendKeyData <pid> <secret>"), or nothing when the trace holds none.
struct CancelKey {
  int32_t pid = 0;
  int32_t secret = 0;
};
std::optional<CancelKey> CancelKeyFromTrace(std::string_view trace);

// Sends a cancel request for `target` on a connection of its own and waits until the server
// closes it, which it does once it has passed the request on. Gives up when `ctx` ends; the
// server may then still act on the request.
Result<void> SendCancel(const Context& ctx, const CancelTarget& target);

}  // namespace zv::pg
