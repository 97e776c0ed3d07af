#pragma once

// Our layer over libpq: connection strings, a bounded connection pool, statements with bound
// parameters, transactions, and errors classified by SQLSTATE. Every blocking call takes a
// Context; when it ends, the running statement is cancelled and the call returns its error.
// Every connection runs with DateStyle=ISO, TimeZone=UTC and client_encoding=UTF8.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/pg/conninfo.h"

namespace zv::pg {

// PostgreSQL type oids of the types we bind or read.
using Oid = unsigned int;
inline constexpr Oid kBool = 16;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kBoolArray = 1000;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kDateArray = 1182;
inline constexpr Oid kTimestamptzArray = 1185;
inline constexpr Oid kNumeric = 1700;
inline constexpr Oid kUuid = 2950;
inline constexpr Oid kJsonb = 3802;

// One bound parameter: NULL, or a value sent in text form with an optional type oid
// (0 = let the server infer). Arrays are sent as ONE parameter, a text array literal with
// every element quoted and escaped, whatever their length. A NUL byte in a text value is
// refused when the statement is sent ("pg: text parameter contains a NUL byte").
class Param {
 public:
  Param() = default;  // NULL
  static Param Null(Oid type = 0);
  static Param Text(std::string v, Oid type = 0);
  Param(std::string v);       // NOLINT(google-explicit-constructor): text
  Param(std::string_view v);  // NOLINT(google-explicit-constructor)
  Param(const char* v);       // NOLINT(google-explicit-constructor)
  Param(int64_t v);           // NOLINT(google-explicit-constructor): int8
  Param(int v);               // NOLINT(google-explicit-constructor): int4
  Param(bool v);              // NOLINT(google-explicit-constructor): bool
  Param(double v);  // NOLINT(google-explicit-constructor): float8 (NaN and the infinities in
                    // PostgreSQL's words)
  // Other integer types (long long, size_t, ...) as int8; values beyond int8 fail on the
  // server.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Param(T v)  // NOLINT(google-explicit-constructor)
      : Param(std::to_string(v), kInt8, false) {}
  Param(Time t);  // NOLINT(google-explicit-constructor): timestamptz in UTC at microseconds
  Param(Day d);   // NOLINT(google-explicit-constructor): date "2026-12-15"
  // NULL (typed as T would be) when empty.
  template <class T>
  Param(const std::optional<T>& v)  // NOLINT(google-explicit-constructor)
      : Param(v ? Param(*v) : Param::Null(Param(T{}).type())) {}

  static Param TextArray(const std::vector<std::string>& v);
  static Param TextArray(const std::vector<std::optional<std::string>>& v);
  static Param Int64Array(const std::vector<int64_t>& v);
  static Param TimeArray(const std::vector<Time>& v);
  static Param TimeArray(const std::vector<std::optional<Time>>& v);
  static Param DayArray(const std::vector<Day>& v);
  static Param BoolArray(const std::vector<bool>& v);

  bool is_null() const { return null_; }
  Oid type() const { return type_; }
  const std::string& text() const { return text_; }

 private:
  Param(std::string v, Oid type, bool null) : text_(std::move(v)), type_(type), null_(null) {}
  std::string text_;
  Oid type_ = 0;
  bool null_ = true;
};
using Params = std::vector<Param>;

// The text array literal of `elems` ("{"a","b\"c",NULL}"): every element double-quoted with
// '"' and '\' escaped; std::nullopt becomes NULL. The form Param's array factories send.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& elems);
// Parses a one-dimensional array in PostgreSQL's text output form; NULL elements are nullopt.
Result<std::vector<std::optional<std::string>>> ParseArrayLiteral(std::string_view text);

// timestamptz in the form PostgreSQL writes under DateStyle=ISO, TimeZone=UTC
// ("2026-12-15 20:06:17.123456+00"; also accepts "+05:30", "+05:30:00" and no fraction).
Result<Time> ParseTimestamptz(std::string_view text);
// "2026-12-15 20:06:17.123456+00" (always six fraction digits).
std::string FormatTimestamptz(Time t);

// One row of a result; valid while the Rows it came from lives. Columns by index.
class Row {
 public:
  int size() const;
  bool IsNull(int col) const;
  std::string_view Text(int col) const;       // "" for NULL
  Result<std::string> String(int col) const;  // error on NULL
  Result<std::optional<std::string>> OptString(int col) const;
  Result<int64_t> Int64(int col) const;  // int2/int4/int8 text
  Result<std::optional<int64_t>> OptInt64(int col) const;
  Result<double> Float64(int col) const;
  Result<bool> Bool(int col) const;
  Result<zv::Time> Time(int col) const;  // timestamptz
  Result<std::optional<zv::Time>> OptTime(int col) const;
  Result<zv::Day> Day(int col) const;  // date
  Result<std::optional<zv::Day>> OptDay(int col) const;
  // One-dimensional arrays; a NULL array reads as empty, a NULL element is an error.
  Result<std::vector<std::string>> StringArray(int col) const;
  Result<std::vector<int64_t>> Int64Array(int col) const;

  struct Impl;

 private:
  friend class Rows;
  Row(const Impl* impl, int row) : impl_(impl), row_(row) {}
  Result<std::string_view> NonNull(int col) const;
  const Impl* impl_;
  int row_;
};

// A whole result set; copies share it. Statements that return no rows give size() == 0 and
// the count of changed rows in affected().
class Rows {
 public:
  Rows();
  int size() const;
  int columns() const;
  std::string_view ColumnName(int i) const;
  // The index of the column called `name`, or -1.
  int ColumnIndex(std::string_view name) const;
  Row operator[](int i) const { return Row(impl_.get(), i); }
  int64_t affected() const;          // rows changed by INSERT/UPDATE/DELETE
  std::string_view command() const;  // the command tag ("INSERT 0 1", "COMMIT", "ROLLBACK")

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator() = default;
    Row operator*() const { return Row(impl_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    iterator(const Row::Impl* impl, int i) : impl_(impl), i_(i) {}
    const Row::Impl* impl_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(impl_.get(), 0); }
  iterator end() const { return iterator(impl_.get(), size()); }

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<const Row::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Row::Impl> impl_;
};

// The SQLSTATE class of a server error; kConnection also for errors that ended the session
// (class 08, a terminated backend) and for failures to reach the server at all.
enum class ErrorKind {
  kUniqueViolation,
  kForeignKeyViolation,
  kCheckViolation,
  kNotNullViolation,
  kOther,
  kConnection,
};

// Typed detail of every server-side error (reach it with zv::As<pg::ServerError>(err)).
// The error's text is "pg: <primary message> (SQLSTATE xxxxx)"; `detail` (the DETAIL line,
// which may hold the offending values) is not part of the text.
struct ServerError {
  std::string sqlstate;
  std::string message;
  std::string detail;
  std::string constraint;
  std::string table;
  std::string column;
  ErrorKind kind = ErrorKind::kOther;
};

// The sentinel of every failure to reach the server or of a connection lost mid-statement
// (Is(err, ErrConnection())).
const Error& ErrConnection();  // "pg: connection failed"
// Calls on a pool after Close().
const Error& ErrPoolClosed();  // "pg: pool closed"
// Calls on a transaction after Commit or Rollback.
const Error& ErrTxDone();  // "pg: transaction already finished"
// The result of a statement that a pipeline did not run because an earlier one failed.
const Error& ErrSkipped();  // "pg: not run: an earlier statement of its pipeline failed"

ErrorKind KindOf(const Error& err);  // kOther when neither a ServerError nor ErrConnection
bool IsUniqueViolation(const Error& err);
bool IsForeignKeyViolation(const Error& err);
bool IsCheckViolation(const Error& err);
bool IsNotNullViolation(const Error& err);
bool IsConstraintViolation(const Error& err);  // unique, foreign key, check, not-null

// One statement of a pipeline; its text and parameters must outlive the call.
struct Piece {
  std::string_view sql;
  const Params* params = nullptr;  // none when null
};

// Anything that runs statements: the pool (each call on some free connection) or a Tx.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql,
                             const Params& params = {}) = 0;
  // Sends the statements in one round trip on one connection (one pipeline and one sync)
  // and gives each one's result, in order. On the pool they run as one implicit transaction,
  // in a Tx in it; each statement still sees what was committed before it began, as it would
  // alone under READ COMMITTED. The statements after a failed one are not run and give
  // ErrSkipped(); a failure of the whole (no connection, a context that ended) is every
  // statement's result. Prepared statements are used and prepared again as Query does.
  virtual std::vector<Result<Rows>> Pipeline(const Context& ctx,
                                             const std::vector<Piece>& pieces) = 0;
  // The count of changed rows.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
};

// A check that the statements run under a context depend on (that a request's credentials
// still hold), which the pool sends in the same round trip as the first of them instead of
// in one of its own. Its statement must fail with SQLSTATE `refused_state` when the check
// does not hold: the statements behind it in that pipeline are then not run, and the pool
// answers `refused` for them and for every statement after, under that context. A failure
// that is no verdict (a lost connection, a context that ended) settles nothing; the next
// statement sends the check again. In a transaction the check travels ahead of the BEGIN, so
// that nothing of the transaction runs unless it holds. A statement with the check's
// own text runs as the check, alone, with the check's parameters. Shared by the calls under
// one context; thread-safe.
class Precheck {
 public:
  Precheck(std::string sql, Params params, std::string refused_state, Error refused);

  const std::string& sql() const { return sql_; }
  const Params& params() const { return params_; }
  // How the check went, once a run of its statement settled it; nothing before.
  std::optional<Result<void>> outcome() const;
  // Records a run of the check's statement (made by the pool, or by a caller that sends it
  // on its own) and gives what that run says: Ok, `refused`, or the run's failure. The first
  // verdict recorded is the outcome.
  Result<void> Record(const Result<Rows>& run);

 private:
  const std::string sql_;
  const Params params_;
  const std::string refused_state_;
  const Error refused_;
  mutable StdMutex mu_;
  std::optional<Result<void>> outcome_ ZV_GUARDED_BY(mu_);
};

// `ctx` with `check` to be sent before the statements run under it (none: the context's
// statements depend on no check, also when `ctx` carries one).
Context WithPrecheck(const Context& ctx, std::shared_ptr<Precheck> check);
// The check that the context's statements depend on, or null.
std::shared_ptr<Precheck> PrecheckOf(const Context& ctx);

class Conn;
class PoolState;

// Statements sent after the one that a CommitWithNext promise names and before its COMMIT, in
// the same round trip. `results` is set, one per statement, once that statement succeeded and
// they were sent with it; the first of them to fail skips those after it and the COMMIT, and
// leaves the transaction open, to be rolled back.
struct Trailer {
  struct Statement {
    std::string sql;
    Params params;
  };
  std::vector<Statement> statements;
  std::optional<std::vector<Result<Rows>>> results;
};

// Passes one piece of a COPY's data on to the server; fails when the piece cannot go (the
// server has refused the data, the connection failed, a context ended).
using CopySend = std::function<Result<void>(std::string_view piece)>;
// Writes the data of a COPY ... FROM STDIN, in the form its statement names, through `send`,
// a piece at a time (any split of the data will do), and returns once it is all sent. Its
// error, or send's that it passes on, ends the COPY without its rows.
using CopySource = std::function<Result<void>(const CopySend& send)>;

// Appends `v` to `out` as one column of COPY's text form: backslash, tab, line feed and
// carriage return escaped. The caller separates columns with a tab and ends rows with a
// line feed.
void AppendCopyText(std::string& out, std::string_view v);

// A transaction on one pooled connection, rolled back by its destructor unless committed.
// When the Context given to Begin ends before Commit, the transaction is rolled back, and
// Commit (and any further Query) fails with that context's error. Not thread-safe; keep it on one
// thread at a time. BEGIN travels with the first statement, in one round trip; a transaction
// that sends none sends no BEGIN either. The check of the context given to Begin, when one is
// still due, travels ahead of that BEGIN: refused, it skips the rest of the round trip, so that
// nothing of the transaction runs, and every statement of it fails with the refusal.
class Tx final : public Querier {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Ends a CommitWithNext promise: the COMMIT never travels with a pipeline.
  std::vector<Result<Rows>> Pipeline(const Context& ctx, const std::vector<Piece>& pieces) override;
  Result<void> Commit(const Context& ctx);
  Result<void> Rollback(const Context& ctx);
  // Runs `sql`, a COPY ... FROM STDIN, with the data that `source` writes, each piece sent
  // on before the next is written, so that no more than a piece is held; gives the count of
  // rows copied. A failure of the COPY (the server's, the source's, a context that ended)
  // leaves the transaction to be rolled back; a context that ended while a piece was half
  // sent leaves the connection to be closed. Errors are those of Query, the source's, and
  // "pg: statement is not a COPY FROM STDIN".
  Result<int64_t> CopyFrom(const Context& ctx, std::string_view sql, const CopySource& source);

  // The next statement, when its text begins with `prefix`, is sent together with the
  // COMMIT, in one round trip: the caller promises to commit right after it. When it
  // succeeds the transaction is committed at once and Commit only reports how that went;
  // when it fails the COMMIT is not run and the transaction stays open, to be rolled back.
  // Any other next statement runs as usual and ends the promise. The statements of `after`
  // travel between that statement and the COMMIT (see Trailer).
  void CommitWithNext(std::string prefix, std::shared_ptr<Trailer> after = nullptr);

 private:
  friend class Pool;
  Tx(std::shared_ptr<PoolState> pool, std::unique_ptr<Conn> conn, Context ctx,
     std::shared_ptr<Precheck> check, std::string begin);
  void Release();
  // Runs the pieces as one pipeline, BEGIN first when it was not sent yet; gives the
  // pieces' results only.
  std::vector<Result<Rows>> SendWithBegin(const Context& ctx, std::vector<Piece> pieces);
  // What a failed statement means for the transaction: when the transaction's context ended,
  // the transaction is over and that context's error is what to report; a lost connection
  // goes back to the pool. Returns the error to report.
  Error Failed(const Error& err);
  // Rolls back under a short deadline of its own (the caller's context may be over).
  void Abort();
  // Abort() because the transaction's context ended with `err`; returns err.
  Error EndedBy(Error err);

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  bool done_ = false;
  // Set when the transaction's context ended it: what Query and Commit report from then on.
  std::optional<Error> ended_;
  const std::string begin_;          // the BEGIN, with its mode
  bool begun_ = false;               // BEGIN was sent
  std::shared_ptr<Precheck> check_;  // to go ahead of the BEGIN, unless settled before
  std::optional<std::string> commit_with_;
  std::shared_ptr<Trailer> trailer_;
  // The outcome of a COMMIT sent with the last statement, for Commit to report.
  std::optional<Result<void>> committed_;
};

// max_open <= 0 means no limit; max_idle <= 0 keeps no idle connection once load drops.
struct PoolOptions {
  int max_open = 16;
  // What the pool holds idle once load drops. A released connection always goes back to the
  // idle list (or to a waiter); those beyond max_idle are closed by the pool's own thread
  // once they have been unused for surplus_idle_time, so that steady load re-uses its
  // connections instead of opening new ones.
  int max_idle = 4;
  // Zero closes the connections beyond max_idle as they are released.
  Duration surplus_idle_time = std::chrono::seconds(1);
  // Connections older than this are closed instead of being reused; zero means no limit.
  Duration max_lifetime = std::chrono::minutes(30);
  // Idle connections unused for this long are closed by the pool's own thread; zero keeps
  // them until they are reused or expire.
  Duration max_idle_time = Duration::zero();
};

// A bounded pool of connections to one database. Thread-safe. At most max_open connections
// exist at once; a caller waits for a free one as long as its Context allows, also when the
// server refuses a further connection while others of the pool are open. A connection
// that broke, or that a cancelled statement left unclean, is closed, never handed out again.
class Pool final : public Querier {
 public:
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  std::vector<Result<Rows>> Pipeline(const Context& ctx, const std::vector<Piece>& pieces) override;
  // `mode`, when not empty, follows the BEGIN ("ISOLATION LEVEL SERIALIZABLE READ ONLY"). As
  // a transaction's isolation level must be set before any query of it, a due check of `ctx`
  // is then settled on its own before the transaction instead of travelling ahead of its BEGIN.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, std::string_view mode = {});
  Result<void> Ping(const Context& ctx);

  struct Stats {
    int open = 0;
    int idle = 0;
    int in_use = 0;
    int64_t waits = 0;   // acquisitions that had to wait for a free connection
    int64_t opened = 0;  // connections made since the pool was created
  };
  Stats stats() const;
  // Closes the idle connections and refuses further calls; connections in use close when
  // they come back.
  void Close();
  // The redacted connection string, for logs.
  std::string Describe() const;

 private:
  friend Result<std::unique_ptr<Pool>> NewPool(std::string_view conninfo, PoolOptions opts);
  explicit Pool(std::shared_ptr<PoolState> st) : st_(std::move(st)) {}
  std::shared_ptr<PoolState> st_;
  // Closes idle connections past max_idle_time and those beyond max_idle past
  // surplus_idle_time; runs only when either is set.
  std::jthread reaper_;
};

// Parses the connection string (no I/O); the first connection is made on first use.
Result<std::unique_ptr<Pool>> NewPool(std::string_view conninfo, PoolOptions opts = {});

}  // namespace zv::pg
