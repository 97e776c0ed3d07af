#pragma once

// Private to internal/pg: one libpq connection driven through libpq's asynchronous calls.
// Nothing outside this folder includes this header.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pg/pg.h"

namespace zv::pg {

// The result set behind Rows; owns the PGresult.
struct Row::Impl {
  explicit Impl(PGresult* r);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  PGresult* res;
  int64_t affected = 0;
  std::string command;
};

// One connection. Not thread-safe: the pool hands it to one caller at a time. Every wait is a
// poll on the connection's socket and on an eventfd that the callers' stop tokens signal, so a
// cancellation wakes it at once and a deadline bounds the poll.
class Conn {
 public:
  // Connects under ctx (and the string's connect_timeout), forcing DateStyle=ISO,
  // TimeZone=UTC and client_encoding=UTF8. Errors wrap ErrConnection() and never contain
  // the password.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnInfo& info);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement. `outer`, when given, is a second context that also bounds the call
  // (the one a transaction was begun with). When either ends, the statement is cancelled, the
  // connection drained, and that context's error returned.
  Result<Rows> Exec(const Context& ctx, const Context* outer, std::string_view sql,
                    const Params& params);

  // Whether it may be handed out again: not broken, outside any transaction, and still with
  // the forced DateStyle, TimeZone, IntervalStyle and client_encoding.
  bool Reusable() const;
  // For idle connections: reads whatever the server sent meanwhile without blocking; false
  // when the server has closed the connection.
  bool CheckIdle();
  bool in_error_transaction() const;
  SteadyTime created() const { return created_; }

 private:
  enum class WaitResult { kReady, kDone, kExpired };
  struct WakeGuard;

  Conn(PGconn* pg, std::string password);
  WaitResult WaitSocket(short events, const Context& ctx, const Context* outer,
                        std::optional<SteadyTime> until, short* revents);
  Result<Rows> Collect(const Context& ctx, const Context* outer);
  Error Cancel(const Error& why);
  bool SettingsForced() const;
  Error ConnectionError(std::string_view what);
  std::string Scrub(std::string msg) const;

  PGconn* pg_;
  int wake_fd_ = -1;
  SteadyTime created_;
  bool broken_ = false;
  std::string password_;
};

}  // namespace zv::pg
