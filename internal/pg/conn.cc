#include "internal/pg/conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stop_token>
#include <vector>

#include "internal/base/fiber.h"
#include "internal/base/log.h"

namespace zv::pg {
namespace {

using Clock = std::chrono::steady_clock;

// libpq's limit on the number of parameters of one statement.
constexpr size_t kMaxParams = 65535;

// Appended to the `options` connection parameter: server settings that results depend on.
constexpr std::string_view kForcedOptions =
    "-c DateStyle=ISO -c TimeZone=UTC -c IntervalStyle=postgres";

void IgnoreNotice(void*, const char*) {}

// Consecutive empty reads after which a pipeline's sync is given up on.
constexpr int kMaxPipelineNulls = 64;

// Keys sent once that are remembered, at most; the set starts afresh when full.
constexpr size_t kMaxSeen = 4096;

// Whether `sql` is one statement of a kind worth preparing: SELECT, INSERT, UPDATE, DELETE,
// WITH or VALUES, and no ';' (which may join a second one).
bool Preparable(std::string_view sql) {
  if (sql.find(';') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) {
    ++i;
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j])) != 0) ++j;
  const std::string_view word = sql.substr(i, j - i);
  auto is = [&](std::string_view upper) {
    return word.size() == upper.size() &&
           std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == b;
           });
  };
  return is("SELECT") || is("INSERT") || is("UPDATE") || is("DELETE") || is("WITH") || is("VALUES");
}

// The hash of a statement's text and its parameters' types.
size_t HashKey(std::string_view sql, const Oid* types, size_t n) {
  const size_t h = std::hash<std::string_view>{}(sql);
  const size_t t = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(types), n * sizeof(Oid)));
  return h ^ (t + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool HasState(const Error& err, std::string_view state) {
  const ServerError* se = As<ServerError>(err);
  return se != nullptr && se->sqlstate == state;
}

// A prepared statement that the server no longer has (26000: DEALLOCATE, DISCARD ALL, a
// pooler's other server session) or whose result shape changed under it (0A000, "cached plan
// must not change result type").
bool LostStatement(const Error& err) {
  const ServerError* se = As<ServerError>(err);
  return se != nullptr &&
         (se->sqlstate == "26000" ||
          (se->sqlstate == "0A000" && se->message.starts_with("cached plan must not change")));
}

// Whether `sql` begins with `word`, in any case, after blanks.
bool StartsWithWord(std::string_view sql, std::string_view word) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])) != 0) ++i;
  if (sql.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  return sql.size() - i == word.size() ||
         std::isalpha(static_cast<unsigned char>(sql[i + word.size()])) == 0;
}

// A statement of the caller's that may drop prepared statements of the session.
bool DropsPrepared(std::string_view sql) {
  return StartsWithWord(sql, "DEALLOCATE") || StartsWithWord(sql, "DISCARD");
}

// The first part of every statement name of this process: random, so that no other client of
// the server (another manager, another process behind the same pooler) makes the same names.
const std::string& ProcessNonce() {
  static const std::string nonce = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
  }();
  return nonce;
}

std::atomic<uint64_t> next_conn_number{0};

// Captures libpq's trace of a connection's start-up in memory, for the session's cancel key
// that libpq keeps to itself; the trace ends before the first statement. What it holds (a
// password message among it) is wiped before it is freed.
class StartupTrace {
 public:
  explicit StartupTrace(PGconn* pg) : pg_(pg), file_(open_memstream(&buf_, &len_)) {
    if (file_ == nullptr) return;
    PQtrace(pg_, file_);
    PQsetTraceFlags(pg_, PQTRACE_SUPPRESS_TIMESTAMPS);
  }
  ~StartupTrace() { End(); }
  StartupTrace(const StartupTrace&) = delete;
  StartupTrace& operator=(const StartupTrace&) = delete;

  // Ends the trace; the key it showed, if any.
  std::optional<CancelKey> End() {
    if (file_ == nullptr) return std::nullopt;
    PQuntrace(pg_);
    std::fclose(file_);
    file_ = nullptr;
    std::optional<CancelKey> key;
    if (buf_ != nullptr) {
      key = CancelKeyFromTrace(std::string_view(buf_, len_));
      explicit_bzero(buf_, len_);
      std::free(buf_);
      buf_ = nullptr;
    }
    return key;
  }

 private:
  PGconn* pg_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

ErrorKind KindOfState(std::string_view state) {
  if (state == "23505") return ErrorKind::kUniqueViolation;
  if (state == "23503") return ErrorKind::kForeignKeyViolation;
  if (state == "23514") return ErrorKind::kCheckViolation;
  if (state == "23502") return ErrorKind::kNotNullViolation;
  if (state.substr(0, 2) == "08") return ErrorKind::kConnection;
  return ErrorKind::kOther;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v == nullptr ? std::string() : std::string(v);
}

// libpq's messages end in a newline and continue on tab-indented lines.
std::string OneLine(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    size_t nl = msg.find('\n', i);
    std::string_view line = msg.substr(i, nl == std::string_view::npos ? msg.npos : nl - i);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

void DrainEventFd(int fd) {
  uint64_t v = 0;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

const Error* FirstDone(const Context& ctx, const Context* outer, Result<void>& keep) {
  keep = ctx.Err();
  if (!keep.ok()) return &keep.error();
  if (outer != nullptr) {
    keep = outer->Err();
    if (!keep.ok()) return &keep.error();
  }
  return nullptr;
}

}  // namespace

Row::Impl::Impl(PGresult* r) : res(r), nfields(PQnfields(r)) {
  const char* n = PQcmdTuples(res);
  if (n != nullptr && *n != '\0') std::from_chars(n, n + std::strlen(n), affected);
  const char* tag = PQcmdStatus(res);
  if (tag != nullptr) command = tag;  // kept in res, which lives as long as this
}

Row::Impl::~Impl() { PQclear(res); }

// Signals the connection's eventfd when either context is cancelled, for the duration of one
// operation.
struct Conn::WakeGuard {
  struct Signal {
    int fd;
    std::atomic<bool>* fired;
    void operator()() const {
      *fired = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
  };
  WakeGuard(int fd, const Context& ctx, const Context* outer) : fd_(fd) {
    if (ctx.stop_token().stop_possible()) a_.emplace(ctx.stop_token(), Signal{fd, &fired_});
    if (outer != nullptr && outer->stop_token().stop_possible()) {
      b_.emplace(outer->stop_token(), Signal{fd, &fired_});
    }
  }
  ~WakeGuard() {
    // Unregistering waits for a running callback, so fired_ is settled afterwards.
    a_.reset();
    b_.reset();
    if (fired_) DrainEventFd(fd_);
  }
  int fd_;
  std::atomic<bool> fired_{false};
  std::optional<std::stop_callback<Signal>> a_, b_;
};

void Statements::GoUnnamed(const Error& sign) {
  named_.store(false, std::memory_order_relaxed);
  if (warned_.exchange(true)) return;
  log::Warn(
      "pg: a pooler stands between this pool and the database: its statements run unnamed "
      "from now on, as a pooler in transaction mode needs",
      {{"db", target_}, {"err", sign}});
}

Conn::Conn(PGconn* pg, std::string password, std::shared_ptr<Statements> statements)
    : pg_(pg),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      created_(Clock::now()),
      password_(std::move(password)),
      statements_(std::move(statements)),
      name_prefix_(fmt::format("zv_{}_{}_", ProcessNonce(), next_conn_number++)) {}

Conn::~Conn() {
  if (pg_ != nullptr) PQfinish(pg_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::string Conn::Scrub(std::string msg) const {
  if (password_.empty()) return msg;
  size_t at = 0;
  while ((at = msg.find(password_, at)) != std::string::npos) {
    msg.replace(at, password_.size(), "xxxxx");
    at += 5;
  }
  return msg;
}

Error Conn::ConnectionError(std::string_view what) {
  broken_ = true;
  lost_ = true;
  std::string msg = OneLine(pg_ != nullptr ? PQerrorMessage(pg_) : "out of memory");
  if (msg.empty()) msg = "connection lost";
  return WrapErrorf(ErrConnection(), "pg: {}: {}", what, Scrub(std::move(msg)));
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnInfo& info,
                                            const std::shared_ptr<Statements>& statements) {
  ZV_TRY(ctx.Err());
  std::string failures;
  for (const ConnInfo& one : HostAttempts(info)) {
    std::string failure;
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, ConnectHost(ctx, one, statements, failure));
    if (conn) return conn;
    if (!failures.empty()) failures += "; ";
    failures += failure;
  }
  return WrapErrorf(ErrConnection(), "pg: connect: {}", failures);
}

Result<std::unique_ptr<Conn>> Conn::ConnectHost(const Context& ctx, const ConnInfo& info,
                                                std::shared_ptr<Statements> statements,
                                                std::string& failure) {
  ZV_TRY(ctx.Err());
  std::vector<std::pair<std::string, std::string>> params = info.params;
  bool have_options = false, have_encoding = false;
  for (auto& [k, v] : params) {
    if (k == "options") {
      if (!v.empty()) v += ' ';
      v += kForcedOptions;
      have_options = true;
    } else if (k == "client_encoding") {
      v = "UTF8";
      have_encoding = true;
    }
  }
  if (!have_options) params.emplace_back("options", kForcedOptions);
  if (!have_encoding) params.emplace_back("client_encoding", "UTF8");
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<Conn> conn(new Conn(PQconnectStartParams(keys.data(), values.data(), 0),
                                      info.Get("password"), std::move(statements)));
  if (conn->pg_ == nullptr || conn->wake_fd_ < 0) {
    return WrapErrorf(ErrConnection(), "pg: connect: out of resources");
  }
  auto failed = [&]() -> Result<std::unique_ptr<Conn>> {
    std::string msg = OneLine(PQerrorMessage(conn->pg_));
    failure = conn->Scrub(msg.empty() ? std::string("connection failed") : std::move(msg));
    return std::unique_ptr<Conn>();
  };
  if (PQstatus(conn->pg_) == CONNECTION_BAD) return failed();
  PQsetNoticeProcessor(conn->pg_, IgnoreNotice, nullptr);
  StartupTrace trace(conn->pg_);

  // libpq's own connect_timeout is only applied by its blocking calls; this host has it to
  // itself, as libpq gives it to each host.
  std::optional<SteadyTime> until;
  if (std::string t = info.Get("connect_timeout"); !t.empty()) {
    int secs = 0;
    std::from_chars(t.data(), t.data() + t.size(), secs);
    if (secs > 0) until = Clock::now() + std::chrono::seconds(std::max(secs, 2));
  }
  {
    WakeGuard wake(conn->wake_fd_, ctx, nullptr);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return failed();
      short revents = 0;
      auto w = conn->WaitSocket(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx, nullptr, until,
                                &revents);
      if (w == WaitResult::kDone) return ctx.Err().error();
      if (w == WaitResult::kExpired) {
        const char* host = PQhost(conn->pg_);
        const char* port = PQport(conn->pg_);
        failure = fmt::format("connection to server at \"{}\", port {} failed: timeout expired",
                              host != nullptr ? host : "", port != nullptr ? port : "");
        return std::unique_ptr<Conn>();
      }
      st = PQconnectPoll(conn->pg_);
    }
  }
  if (auto key = trace.End()) {
    CancelTarget& t = conn->cancel_.emplace();
    t.pid = key->pid;
    t.secret = key->secret;
    t.addr_len = sizeof t.addr;
    if (getpeername(PQsocket(conn->pg_), reinterpret_cast<sockaddr*>(&t.addr), &t.addr_len) != 0) {
      conn->cancel_.reset();
    }
  }
  if (PQsetnonblocking(conn->pg_, 1) != 0) return conn->ConnectionError("connect");
  {
    const char* host = PQhost(conn->pg_);
    const char* port = PQport(conn->pg_);
    conn->server_ = fmt::format("{}:{}", host != nullptr ? host : "", port != nullptr ? port : "");
  }

  // A server or pooler that ignored the startup options gets the settings set explicitly.
  if (!conn->SettingsForced()) {
    auto r = conn->Exec(ctx, nullptr,
                        "SELECT set_config('DateStyle', 'ISO', false), "
                        "set_config('TimeZone', 'UTC', false), "
                        "set_config('IntervalStyle', 'postgres', false), "
                        "set_config('client_encoding', 'UTF8', false)",
                        {});
    if (!r.ok()) return Wrap(r.error(), "pg: connect: force session settings");
  }
  // A pooler gives its clients keys of its own: a session that the key does not name is one
  // the pooler chose, and may choose anew for each transaction.
  if (conn->statements_->named()) {
    auto r = conn->Exec(ctx, nullptr, "SELECT pg_backend_pid()", {});
    if (!r.ok()) return Wrap(r.error(), "pg: connect: read the backend's pid");
    if (r->size() == 1 && (*r)[0].Text(0) != std::to_string(PQbackendPID(conn->pg_))) {
      conn->statements_->GoUnnamed(
          Error("pg: the server's session is not the one that the connection's key names: a pooler "
                "chose it"));
    }
  }
  return conn;
}

bool Conn::SettingsForced() const {
  // The server reports each of these whenever it changes, so no round trip is needed. Some
  // poolers do not pass IntervalStyle on; then only a reported change counts.
  auto status = [&](const char* name, const char* unreported) {
    const char* v = PQparameterStatus(pg_, name);
    return std::string_view(v == nullptr ? unreported : v);
  };
  return status("DateStyle", "").substr(0, 3) == "ISO" && status("TimeZone", "") == "UTC" &&
         status("IntervalStyle", "postgres") == "postgres" &&
         status("client_encoding", "") == "UTF8";
}

Conn::WaitResult Conn::WaitSocket(short events, const Context& ctx, const Context* outer,
                                  std::optional<SteadyTime> until, short* revents) {
  while (true) {
    Result<void> keep;
    if (FirstDone(ctx, outer, keep) != nullptr) return WaitResult::kDone;
    std::optional<SteadyTime> dl = ctx.deadline();
    if (outer != nullptr && outer->deadline() && (!dl || *outer->deadline() < *dl)) {
      dl = outer->deadline();
    }
    if (until && (!dl || *until < *dl)) dl = until;
    if (fiber::Scheduler* s = fiber::Current()) {
      // On a fiber the thread serves others meanwhile; the stop tokens end the wait as the
      // eventfd does below.
      std::array<std::stop_token, 2> stops = {ctx.stop_token(), {}};
      if (outer != nullptr) stops[1] = outer->stop_token();
      const auto got =
          s->WaitFd(PQsocket(pg_), events, dl, stops.data(), outer != nullptr ? 2 : 1, revents);
      if (got == fiber::Scheduler::Waited::kReady) return WaitResult::kReady;
      if (until && Clock::now() >= *until) return WaitResult::kExpired;
      continue;  // a context that ended: reported at the top
    }
    int timeout_ms = -1;
    if (dl) {
      auto left = *dl - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (until && Clock::now() >= *until) return WaitResult::kExpired;
        continue;  // a context's deadline: reported at the top
      }
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{PQsocket(pg_), events, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Let libpq find and report the socket's failure.
      *revents = events;
      return WaitResult::kReady;
    }
    if (fds[1].revents != 0) DrainEventFd(wake_fd_);
    if (fds[0].revents != 0) {
      *revents = fds[0].revents;
      return WaitResult::kReady;
    }
    if (until && Clock::now() >= *until) return WaitResult::kExpired;
  }
}

Result<void> Conn::Check(std::string_view sql, const Params& params, Ready& r) const {
  if (params.size() > kMaxParams) {
    return Errorf("pg: {} parameters exceed the limit of {}; send lists as one array parameter",
                  params.size(), kMaxParams);
  }
  if (sql.find('\0') != std::string_view::npos) {
    return Errorf("pg: statement contains a NUL byte");
  }
  r.sql = sql;
  r.n = params.size();
  Oid* types = r.small_types.data();
  const char** values = r.small_values.data();
  if (r.n > Ready::kInline) {
    r.big_types.resize(r.n);
    r.big_values.resize(r.n);
    types = r.big_types.data();
    values = r.big_values.data();
  }
  for (size_t i = 0; i < r.n; ++i) {
    const Param& p = params[i];
    types[i] = p.type();
    values[i] = nullptr;
    if (p.is_null()) continue;
    // libpq sends text parameters as C strings: a NUL would silently cut the value.
    if (p.text().find('\0') != std::string::npos) {
      return Errorf("pg: text parameter contains a NUL byte");
    }
    values[i] = p.text().c_str();
  }
  r.preparable = Preparable(sql);
  if (r.preparable) r.hash = HashKey(sql, types, r.n);
  return Ok();
}

Result<void> Conn::PrepareIfDue(const Context& ctx, const Context* outer, Ready& r) {
  r.name[0] = '\0';
  if (!r.preparable || !statements_->named()) return Ok();
  if (auto it = prepared_.find(r.key()); it != prepared_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.pos);
    r.Name(it->second.name);
    return Ok();
  }
  if (seen_.size() >= kMaxSeen) seen_.clear();
  // Sent once, unprepared: a statement is prepared on its second sending.
  if (seen_.insert(r.hash).second) return Ok();
  auto name = PreparedName(ctx, outer, r);
  if (!name.ok()) {
    // A name of ours that the server knew already: another session's, handed to us by a
    // pooler. The statement runs unnamed instead.
    if (!broken_ && !statements_->named()) return Ok();
    return name.error();
  }
  r.Name(*name);
  return Ok();
}

int Conn::Send(const Ready& r) {
  const int n = static_cast<int>(r.n);
  if (!r.named()) {
    // The caller's text need not end in a NUL: libpq gets its own copy.
    const std::string query(r.sql);
    return PQsendQueryParams(pg_, query.c_str(), n, r.types(), r.values(), nullptr, nullptr, 0);
  }
  return PQsendQueryPrepared(pg_, r.name.data(), n, r.values(), nullptr, nullptr, 0);
}

Result<Rows> Conn::Exec(const Context& ctx, const Context* outer, std::string_view sql,
                        const Params& params) {
  if (broken_) return WrapErrorf(ErrConnection(), "pg: connection is broken");
  Result<void> keep;
  if (const Error* e = FirstDone(ctx, outer, keep)) return *e;
  if (cancel_due_) ZV_TRY(Settle(ctx));
  Ready r;
  ZV_TRY(Check(sql, params, r));
  for (int attempt = 0;; ++attempt) {
    ZV_TRY(PrepareIfDue(ctx, outer, r));
    auto rows = Roundtrip(ctx, outer, [&] { return Send(r); });
    if (rows.ok() && DropsPrepared(sql)) ForgetAll();
    if (rows.ok() || !r.named() || !LostStatement(rows.error())) return rows;
    Forget(r.key());
    LookForPooler(rows.error());
    // Inside a transaction the error has aborted it: the next use prepares again.
    if (attempt > 0 || PQtransactionStatus(pg_) != PQTRANS_IDLE) return rows;
  }
}

void Conn::LookForPooler(const Error& err) {
  // This connection dropped nothing of its own accord since it prepared the statement
  // (ForgetAll): the server session it prepared it on is not the one that ran it.
  if (HasState(err, "26000") || HasState(err, "42P05")) statements_->GoUnnamed(err);
}

std::vector<Result<Rows>> Conn::ExecPipeline(const Context& ctx, const Context* outer,
                                             const std::vector<Piece>& pieces) {
  static const Params kNone;
  std::vector<Result<Rows>> out;
  if (pieces.empty()) return out;
  auto all = [&](const Error& e) { out.assign(pieces.size(), Result<Rows>(e)); };
  if (broken_) {
    all(WrapErrorf(ErrConnection(), "pg: connection is broken"));
    return out;
  }
  Result<void> keep;
  if (const Error* e = FirstDone(ctx, outer, keep)) {
    all(*e);
    return out;
  }
  if (cancel_due_) {
    if (auto settled = Settle(ctx); !settled.ok()) {
      all(settled.error());
      return out;
    }
  }
  std::vector<Ready> ready(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (auto r = Check(p.sql, p.params != nullptr ? *p.params : kNone, ready[i]); !r.ok()) {
      all(r.error());
      return out;
    }
  }
  // Each statement that the server lost is prepared again once. A failed statement skips the
  // rest, so a pipeline whose statements were all lost meets them one attempt at a time.
  std::vector<bool> again(ready.size(), false);
  while (true) {
    for (Ready& r : ready) {
      // A statement that cannot be prepared is sent unnamed, so that its error comes where
      // it would have come without the pipeline.
      if (!PrepareIfDue(ctx, outer, r).ok()) {
        if (broken_) {
          all(WrapErrorf(ErrConnection(), "pg: connection is broken"));
          return out;
        }
        r.name[0] = '\0';
      }
    }
    out.clear();
    WakeGuard wake(wake_fd_, ctx, outer);
    if (PQenterPipelineMode(pg_) == 0) {
      all(ConnectionError("pipeline"));
      return out;
    }
    bool sent = true;
    for (const Ready& r : ready) sent = sent && Send(r) != 0;
    if (!sent || PQpipelineSync(pg_) == 0) {
      all(ConnectionError("send"));
      return out;
    }
    if (auto f = Flush(ctx, outer); !f.ok()) {
      all(f.error());
      return out;
    }
    for (size_t i = 0; i < ready.size(); ++i) {
      out.push_back(Collect(ctx, outer));
      // A cancel or a lost connection ends the pipeline: the rest share its result.
      if (!out.back().ok() &&
          (broken_ || cancel_due_ || PQpipelineStatus(pg_) == PQ_PIPELINE_OFF)) {
        const Error e = out.back().error();
        while (out.size() < ready.size()) out.emplace_back(e);
        return out;
      }
    }
    if (auto drained = DrainPipeline(ctx, outer); !drained.ok()) {
      if (broken_) {
        all(drained.error());
        return out;
      }
      // A context ended before the sync's answer came: every statement has its own already.
      (void)Cancel(drained.error());
      return out;
    }
    for (size_t i = 0; i < ready.size(); ++i) {
      if (out[i].ok() && DropsPrepared(pieces[i].sql)) ForgetAll();
    }
    bool lost = false;
    for (size_t i = 0; i < ready.size(); ++i) {
      if (!out[i].ok() && ready[i].named() && LostStatement(out[i].error())) {
        Forget(ready[i].key());
        LookForPooler(out[i].error());
        lost = lost || !again[i];
        again[i] = true;
      }
    }
    // The failure rolled back the pipeline's implicit transaction: it may run again.
    if (!lost || PQtransactionStatus(pg_) != PQTRANS_IDLE) return out;
  }
}

Result<void> Conn::AwaitResult(const Context& ctx, const Context* outer) {
  while (PQisBusy(pg_) != 0) {
    short revents = 0;
    if (WaitSocket(POLLIN, ctx, outer, std::nullopt, &revents) == WaitResult::kDone) {
      Result<void> keep;
      return *FirstDone(ctx, outer, keep);
    }
    if (PQconsumeInput(pg_) == 0) return ConnectionError("receive");
  }
  return Ok();
}

Result<void> Conn::DrainPipeline(const Context& ctx, const Context* outer) {
  // Each statement's results end in one null; more in a row than statements could send
  // means the sync will not come.
  for (int nulls = 0;;) {
    ZV_TRY(AwaitResult(ctx, outer));
    PGresult* r = PQgetResult(pg_);
    if (r == nullptr) {
      if (++nulls > kMaxPipelineNulls) return ConnectionError("receive");
      continue;  // the end of one statement's results
    }
    nulls = 0;
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      return ConnectionError("receive");
    }
  }
  if (PQexitPipelineMode(pg_) == 0) return ConnectionError("pipeline");
  return Ok();
}

Result<std::string> Conn::PreparedName(const Context& ctx, const Context* outer, const Ready& r) {
  if (prepared_.size() >= kMaxPrepared) {
    const Key* oldest = recent_.back();
    const std::string name = prepared_.find(oldest->view())->second.name;
    Forget(oldest->view());
    auto dropped = Roundtrip(ctx, outer, [&] {
      const std::string dealloc = "DEALLOCATE " + name;
      return PQsendQueryParams(pg_, dealloc.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    });
    if (!dropped.ok()) {
      LookForPooler(dropped.error());
      return dropped.error();
    }
  }
  std::string name = name_prefix_ + std::to_string(next_name_++);
  const std::string sql(r.sql);
  auto prepared = Roundtrip(ctx, outer, [&] {
    return PQsendPrepare(pg_, name.c_str(), sql.c_str(), static_cast<int>(r.n), r.types());
  });
  if (!prepared.ok()) {
    LookForPooler(prepared.error());
    return prepared.error();
  }
  auto [it, added] = prepared_.try_emplace(Key(r.key()));
  if (!added) recent_.erase(it->second.pos);
  recent_.push_front(&it->first);
  it->second = Prepared{name, recent_.begin()};
  return name;
}

void Conn::Forget(const KeyView& key) {
  auto it = prepared_.find(key);
  if (it == prepared_.end()) return;
  recent_.erase(it->second.pos);
  prepared_.erase(it);
}

void Conn::ForgetAll() {
  prepared_.clear();
  recent_.clear();
}

template <typename SendFn>
Result<Rows> Conn::Roundtrip(const Context& ctx, const Context* outer, const SendFn& send) {
  if (broken_) return WrapErrorf(ErrConnection(), "pg: connection is broken");
  Result<void> keep;
  if (const Error* e = FirstDone(ctx, outer, keep)) return *e;
  if (cancel_due_) ZV_TRY(Settle(ctx));
  WakeGuard wake(wake_fd_, ctx, outer);
  if (send() == 0) return ConnectionError("send");
  ZV_TRY(Flush(ctx, outer));
  return Collect(ctx, outer);
}

Result<void> Conn::Flush(const Context& ctx, const Context* outer) {
  while (true) {
    int f = PQflush(pg_);
    if (f == 0) return Ok();
    if (f < 0) return ConnectionError("send");
    short revents = 0;
    if (WaitSocket(POLLIN | POLLOUT, ctx, outer, std::nullopt, &revents) == WaitResult::kDone) {
      // Half a message is on the wire: the connection cannot be used again.
      broken_ = true;
      Result<void> keep;
      return *FirstDone(ctx, outer, keep);
    }
    if ((revents & POLLIN) != 0 && PQconsumeInput(pg_) == 0) return ConnectionError("send");
  }
}

Result<Rows> Conn::Collect(const Context& ctx, const Context* outer, bool* copy_in) {
  std::unique_ptr<PGresult, decltype(&PQclear)> kept(nullptr, &PQclear);
  std::optional<ServerError> failed;
  bool skipped = false;
  while (true) {
    while (PQisBusy(pg_) != 0) {
      short revents = 0;
      if (WaitSocket(POLLIN, ctx, outer, std::nullopt, &revents) == WaitResult::kDone) {
        Result<void> keep;
        return Cancel(*FirstDone(ctx, outer, keep));
      }
      if (PQconsumeInput(pg_) == 0) return ConnectionError("receive");
    }
    PGresult* r = PQgetResult(pg_);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!failed) {
          kept.reset(r);
        } else {
          PQclear(r);
        }
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!failed) {
          std::string state = Field(r, PG_DIAG_SQLSTATE);
          if (state.empty()) {
            // libpq's own failure (the connection went away), not the server's answer.
            std::string msg = OneLine(PQresultErrorMessage(r));
            PQclear(r);
            broken_ = true;
            return WrapErrorf(ErrConnection(), "pg: {}",
                              Scrub(msg.empty() ? "connection lost" : msg));
          }
          ServerError& se = failed.emplace();
          se.sqlstate = state;
          se.message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
          se.detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
          se.constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
          se.table = Field(r, PG_DIAG_TABLE_NAME);
          se.column = Field(r, PG_DIAG_COLUMN_NAME);
          se.kind = KindOfState(state);
        }
        PQclear(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        skipped = true;
        PQclear(r);
        break;
      case PGRES_COPY_IN:
        PQclear(r);
        // libpq gives this result again until the data has been sent: it ends the collecting.
        if (copy_in != nullptr && !failed && !kept) {
          *copy_in = true;
          return Rows();
        }
        broken_ = true;
        return Errorf("pg: unsupported result status (COPY is not supported)");
      default:
        // COPY and the streaming modes are never started by this layer; a statement that
        // enters one leaves the connection in a state we cannot drive.
        PQclear(r);
        broken_ = true;
        return Errorf("pg: unsupported result status (COPY is not supported)");
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (failed) {
    std::string text = fmt::format("pg: {} (SQLSTATE {})", failed->message, failed->sqlstate);
    // A server that ended the session with its error (shutdown, terminated backend): the
    // error is also a connection failure.
    if (broken_) {
      failed->kind = ErrorKind::kConnection;
      return Error::WithDetail(std::move(text), std::move(*failed), &ErrConnection());
    }
    return Error::WithDetail(std::move(text), std::move(*failed));
  }
  if (skipped) return ErrSkipped();
  if (!kept) return Errorf("pg: statement returned no result");
  return Rows(std::make_shared<const Row::Impl>(kept.release()));
}

Result<Rows> Conn::CopyIn(const Context& ctx, const Context* outer, std::string_view sql,
                          const CopySource& source) {
  if (broken_) return WrapErrorf(ErrConnection(), "pg: connection is broken");
  Result<void> keep;
  if (const Error* e = FirstDone(ctx, outer, keep)) return *e;
  if (sql.find('\0') != std::string_view::npos) {
    return Errorf("pg: statement contains a NUL byte");
  }
  if (cancel_due_) ZV_TRY(Settle(ctx));
  bool copying = false;
  {
    WakeGuard wake(wake_fd_, ctx, outer);
    const std::string query(sql);
    if (PQsendQuery(pg_, query.c_str()) == 0) return ConnectionError("send");
    ZV_TRY(Flush(ctx, outer));
    auto first = Collect(ctx, outer, &copying);
    if (!copying) {
      if (!first.ok()) return first;
      return Errorf("pg: statement is not a COPY FROM STDIN");
    }
  }

  // Set when the server ended the COPY on its own (it refused the data): its answer is the
  // result.
  bool refused = false;
  const CopySend send = [&](std::string_view piece) -> Result<void> {
    Result<void> done;
    if (const Error* e = FirstDone(ctx, outer, done)) return *e;
    WakeGuard wake(wake_fd_, ctx, outer);
    while (!piece.empty()) {
      const size_t n = std::min<size_t>(piece.size(), size_t{1} << 30);
      const int put = PQputCopyData(pg_, piece.data(), static_cast<int>(n));
      if (put < 0) {
        refused = PQstatus(pg_) == CONNECTION_OK;
        if (!refused) return ConnectionError("copy");
        return Errorf("pg: the server ended the COPY");
      }
      if (put > 0) piece.remove_prefix(n);
      // Each piece leaves libpq's buffer before the next is written: memory holds one.
      ZV_TRY(Flush(ctx, outer));
    }
    return Ok();
  };
  Result<void> written = source(send);
  if (broken_) return written.ok() ? ConnectionError("copy") : written.error();
  if (refused) {
    auto answer = Collect(ctx, outer);
    if (answer.ok()) return ConnectionError("copy");
    return answer;
  }
  // A context that ended fails the COPY, which still ends cleanly, within a grace of its own.
  const Error* ended_by = FirstDone(ctx, outer, keep);
  const bool ended = ended_by != nullptr;
  if (ended && written.ok()) written = *ended_by;
  auto [grace, cancel] = WithTimeout(Context::Background(), kCancelGrace);
  const Context& c = ended ? grace : ctx;
  const Context* o = ended ? nullptr : outer;
  Result<Rows> out = ErrTxDone();
  {
    WakeGuard wake(wake_fd_, c, o);
    int end = 0;
    while ((end = PQputCopyEnd(pg_, written.ok() ? nullptr : "the client gave up")) == 0) {
      if (auto f = Flush(c, o); !f.ok()) {
        cancel();
        return written.ok() ? f.error() : written.error();
      }
    }
    // Refused with the connection up: the server ended the COPY, and its answer waits.
    if (end < 0 && PQstatus(pg_) != CONNECTION_OK) {
      out = ConnectionError("copy");
    } else if (auto f = Flush(c, o); !f.ok()) {
      out = f.error();
    } else {
      out = Collect(c, o);
    }
  }
  cancel();
  if (!written.ok()) return written.error();
  return out;
}

Error Conn::Cancel(const Error& why) {
  // The caller is answered now; the cancel request and the statement's last results wait for
  // whoever uses the connection next (the pool's reclaim, or the transaction's next
  // statement), within bounds of their own.
  cancel_due_ = true;
  return why;
}

Result<void> Conn::Settle(const Context& ctx) {
  if (!cancel_due_) return Ok();
  cancel_due_ = false;
  auto give_up = [&](const Error& err) {
    broken_ = true;
    return err;
  };
  // A statement that finished meanwhile needs no cancel, only its results read.
  if (PQconsumeInput(pg_) == 0) return give_up(ConnectionError("receive"));
  const bool pipeline = PQpipelineStatus(pg_) != PQ_PIPELINE_OFF;
  if (pipeline || PQisBusy(pg_) != 0) {
    // Without the session's key there is nothing to cancel with: the connection goes.
    if (!cancel_) return give_up(WrapErrorf(ErrConnection(), "pg: cancel: no cancel key"));
    auto [c, cancel] = WithTimeout(ctx, kCancelTimeout);
    Result<void> sent = SendCancel(c, *cancel_);
    cancel();
    if (!sent.ok()) {
      lost_ = true;
      return give_up(WrapErrorf(ErrConnection(), "{}", sent.error().message()));
    }
  }
  auto [c, cancel] = WithTimeout(ctx, kCancelGrace);
  Result<void> drained = Ok();
  WakeGuard wake(wake_fd_, c, nullptr);
  if (pipeline) {
    drained = DrainPipeline(c, nullptr);
  } else {
    while (drained.ok()) {
      drained = AwaitResult(c, nullptr);
      if (!drained.ok()) break;
      PGresult* r = PQgetResult(pg_);
      if (r == nullptr) break;
      const ExecStatusType st = PQresultStatus(r);
      PQclear(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        drained = Errorf("pg: cancel: the statement began a COPY");
      }
    }
  }
  cancel();
  if (!drained.ok()) {
    // The cancelled statement's answer never came (or the connection broke): the server is
    // not answering. A statement that began a COPY says nothing of the server.
    if (PQstatus(pg_) != CONNECTION_OK || Is(drained.error(), ErrDeadlineExceeded()) ||
        Is(drained.error(), ErrConnection())) {
      lost_ = true;
    }
    return give_up(drained.error());
  }
  if (PQstatus(pg_) != CONNECTION_OK) return give_up(ConnectionError("cancel"));
  return Ok();
}

bool Conn::Reusable() const {
  // A caller's SET of a setting that results depend on must not reach the next caller.
  return !broken_ && !cancel_due_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE && SettingsForced();
}

bool Conn::in_error_transaction() const { return PQtransactionStatus(pg_) == PQTRANS_INERROR; }

bool Conn::in_transaction() const {
  const PGTransactionStatusType st = PQtransactionStatus(pg_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::CheckIdle() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  // A terminated backend sends its last error and closes; a few reads reach the end.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(pg_), POLLIN | POLLRDHUP, 0};
    int n = poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) return false;
    if (PQconsumeInput(pg_) == 0) return false;
  }
  return PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

}  // namespace zv::pg
