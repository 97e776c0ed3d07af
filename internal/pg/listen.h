#pragma once

// A session of its own, outside any pool, that listens for notifications on one channel.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::pg {

// What Listen gives when its session is a pooler's rather than the server's own (its key
// is not the server process's): a pooler in transaction mode would keep the LISTEN on a
// server session that it then lends to other clients.
const Error& ErrPooled();  // "pg: listen: a pooler is in front of the database"

// One connection that has run LISTEN on a channel and reads the notifications sent to it.
// Not thread-safe: one thread owns it. A listener is a fast path, never the only one.
class Listener {
 public:
  // Connects to `conninfo` and listens on `channel`, both within ctx (give it a deadline:
  // a silent host is waited for until it ends). Errors: ErrPooled() (nothing listens), and
  // errors that wrap ErrConnection() for a failed connection, which never contain the
  // password.
  static Result<std::unique_ptr<Listener>> Listen(const Context& ctx, std::string_view conninfo,
                                                  std::string_view channel);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The payloads of the notifications that arrive until `wait` has passed or ctx ends,
  // returned as soon as there is at least one; an empty list when none came. An error when
  // the connection broke (the listener is then useless).
  Result<std::vector<std::string>> Next(const Context& ctx, Duration wait);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::pg
