#include "internal/pg/listen.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/pg/conninfo.h"
#include "internal/pg/values.h"

namespace zv::pg {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait sleeps before it looks at its context again: how soon a stop is seen.
constexpr auto kSlice = std::chrono::milliseconds(100);

void DropListenerNotice(void*, const char*) {}

}  // namespace

struct Listener::Impl {
  Impl(PGconn* c, std::string pw) : pg(c), password(std::move(pw)) {}
  ~Impl() {
    if (pg != nullptr) PQfinish(pg);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Error Failed(std::string_view what) const {
    std::string msg = pg != nullptr ? PQerrorMessage(pg) : "out of memory";
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    if (msg.empty()) msg = "connection lost";
    if (!password.empty()) {
      for (size_t at = 0; (at = msg.find(password, at)) != std::string::npos; at += 5) {
        msg.replace(at, password.size(), "xxxxx");
      }
    }
    return WrapErrorf(ErrConnection(), "pg: listen: {}: {}", what, msg);
  }

  // Waits for `events` on the socket, at most until `until` and in slices that look at
  // ctx; false when ctx ended or `until` passed first.
  bool WaitSocket(const Context& ctx, short events, SteadyTime until) const {
    while (!ctx.Done()) {
      auto now = Clock::now();
      if (now >= until) return false;
      auto slice = std::min<Duration>(until - now, kSlice);
      if (auto left = ctx.Remaining()) slice = std::min<Duration>(slice, *left);
      pollfd p{PQsocket(pg), events, 0};
      int ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max<Duration>(slice, {})).count());
      int n = poll(&p, 1, ms);
      if (n > 0) return true;
    }
    return false;
  }

  // Runs `sql` and gives the first value of its result ("" when it has none).
  Result<std::string> Run(const Context& ctx, const std::string& sql, SteadyTime until) {
    if (PQsendQuery(pg, sql.c_str()) == 0) return Failed("send");
    while (true) {
      int flushed = PQflush(pg);
      if (flushed < 0) return Failed("send");
      if (flushed == 0) break;
      if (!WaitSocket(ctx, POLLOUT, until)) return Expired(ctx);
    }
    std::optional<Error> failed;
    std::string value;
    while (true) {
      if (PQconsumeInput(pg) == 0) return Failed("receive");
      if (PQisBusy(pg) != 0) {
        if (!WaitSocket(ctx, POLLIN, until)) return Expired(ctx);
        continue;
      }
      PGresult* res = PQgetResult(pg);
      if (res == nullptr) break;
      const ExecStatusType st = PQresultStatus(res);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failed) {
        std::string msg = PQresultErrorMessage(res);
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        failed = Errorf("pg: listen: {}", msg);
      } else if (st == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
        value = PQgetvalue(res, 0, 0);
      }
      PQclear(res);
    }
    if (failed) return *failed;
    return value;
  }

  static Error Expired(const Context& ctx) {
    if (auto err = ctx.Err(); !err.ok()) return err.error();
    return WrapErrorf(ErrConnection(), "pg: listen: timeout expired");
  }

  SteadyTime Until(const Context& ctx) const {
    auto left = ctx.Remaining();
    return left ? Clock::now() + *left : SteadyTime::max();
  }

  PGconn* pg;
  std::string password;
};

const Error& ErrPooled() {
  static const Error e("pg: listen: a pooler is in front of the database");
  return e;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const Context& ctx, std::string_view conninfo,
                                                   std::string_view channel) {
  ZV_TRY(ctx.Err());
  ZV_ASSIGN_OR_RETURN(ConnInfo info, ParseConnInfo(conninfo));
  // The session only waits: TCP keepalives (unless the string sets its own) let it see a
  // host that went silent, instead of waiting on it for ever.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"keepalives", "1"},
                                   {"keepalives_idle", "10"},
                                   {"keepalives_interval", "5"},
                                   {"keepalives_count", "3"}}) {
    if (info.Get(key).empty()) info = info.With(key, std::string(value));
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : info.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto impl = std::make_unique<Impl>(PQconnectStartParams(keys.data(), values.data(), 0),
                                     info.Get("password"));
  if (impl->pg == nullptr) return WrapErrorf(ErrConnection(), "pg: listen: out of resources");
  if (PQstatus(impl->pg) == CONNECTION_BAD) return impl->Failed("connect");
  PQsetNoticeProcessor(impl->pg, DropListenerNotice, nullptr);
  const SteadyTime until = impl->Until(ctx);
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return impl->Failed("connect");
    if (!impl->WaitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) {
      ZV_TRY(ctx.Err());
      return WrapErrorf(ErrConnection(), "pg: listen: connect: timeout expired");
    }
    st = PQconnectPoll(impl->pg);
  }
  if (PQsetnonblocking(impl->pg, 1) != 0) return impl->Failed("connect");

  // A pooler in front of the server hands its clients keys of its own: the session it gives
  // us is not the server's, and a LISTEN there would stay on a server session that later
  // serves other clients.
  ZV_ASSIGN_OR_RETURN(std::string pid, impl->Run(ctx, "SELECT pg_backend_pid()", until));
  if (pid != std::to_string(PQbackendPID(impl->pg))) return ErrPooled();
  ZV_TRY(impl->Run(ctx, "LISTEN " + QuoteIdent(channel), until));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<std::vector<std::string>> Listener::Next(const Context& ctx, Duration wait) {
  std::vector<std::string> got;
  const SteadyTime until = Clock::now() + wait;
  while (true) {
    if (PQconsumeInput(impl_->pg) == 0) return impl_->Failed("receive");
    while (PGnotify* n = PQnotifies(impl_->pg)) {
      got.emplace_back(n->extra != nullptr ? n->extra : "");
      PQfreemem(n);
    }
    // Anything else the server sends on an idle session is of no interest.
    while (PQisBusy(impl_->pg) == 0) {
      PGresult* res = PQgetResult(impl_->pg);
      if (res == nullptr) break;
      PQclear(res);
    }
    if (!got.empty()) return got;
    if (!impl_->WaitSocket(ctx, POLLIN, until)) return got;
  }
}

}  // namespace zv::pg
