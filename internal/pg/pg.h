#pragma once

// Our layer over libpq: connection strings, a bounded connection pool, statements with bound
// parameters, transactions, and errors classified by SQLSTATE. Every blocking call takes a
// Context; when it ends, the running statement is cancelled and the call returns its error.
// Every connection runs with DateStyle=ISO, TimeZone=UTC and client_encoding=UTF8. The
// parameters, rows and errors are in internal/pg/values.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/pg/conninfo.h"
#include "internal/pg/values.h"

namespace zv::pg {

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
  // What of a check stays the same from one use to the next, which many checks (one per
  // context) may share: only the outcome is a check's own.
  struct Statement {
    std::string sql;
    Params params;
    std::string refused_state;
    Error refused;
  };
  explicit Precheck(std::shared_ptr<const Statement> statement);
  Precheck(std::string sql, Params params, std::string refused_state, Error refused);

  const std::string& sql() const { return statement_->sql; }
  const Params& params() const { return statement_->params; }
  // How the check went, once a run of its statement settled it; nothing before.
  std::optional<Result<void>> outcome() const;
  // Records a run of the check's statement (made by the pool, or by a caller that sends it
  // on its own) and gives what that run says: Ok, `refused`, or the run's failure. The first
  // verdict recorded is the outcome.
  Result<void> Record(const Result<Rows>& run);

 private:
  const std::shared_ptr<const Statement> statement_;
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

// `ctx` with the statements under it counted as those of one client of the pool, `client`
// (an address, say). A client holds at most its share of the pool's connections at once:
// all but an eighth of max_open (at least one) while no other client holds or waits for
// any, so that another client finds one free at once, else an equal part of max_open (at
// least one); its further statements wait, behind its own, while those of other clients go
// ahead. Statements of no client are never held back by a share.
Context WithClient(const Context& ctx, std::string client);

// `ctx` under which transactions begun set their own statement_timeout, `timeout` (whole
// milliseconds; zero for none), in place of the pool's, with SET LOCAL right after the
// BEGIN and in the same round trip. For work that may run longer: migrations, imports.
Context WithStatementTimeout(const Context& ctx, Duration timeout);

// Called with a transaction's context (the one given to Begin) as its COMMIT goes out, on the
// transaction's thread; from then on neither that context nor the caller's stops it, and
// the COMMIT's answer is the outcome. A test seam: none is set in the system.
using CommitObserver = std::function<void(const Context&)>;
// Installs `f` for every transaction of the process; an empty one removes it.
void SetCommitObserver(CommitObserver f);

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

// A transaction on one pooled connection, rolled back by its destructor unless committed.
// When the Context given to Begin ends before Commit, the transaction is rolled back, and
// Commit (and any further Query) fails with that context's error. Not thread-safe; keep it on one
// thread at a time. BEGIN travels with the first statement, in one round trip; a transaction
// that sends none sends no BEGIN either. The check of the context given to Begin, when one is
// still due, travels ahead of that BEGIN: refused, it skips the rest of the round trip, so that
// nothing of the transaction runs, and every statement of it fails with the refusal.
// Once its COMMIT is sent, no context stops it: its answer is awaited (up to a bound of its
// own) and reported; a COMMIT that goes unanswered (no answer in time, a lost connection)
// fails with an error that says the outcome is unknown, which is neither a lost connection
// nor a context's end.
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
  // Gives the connection back to the pool, ending the client's turn: as it is (Release), or
  // through the pool's settling of a statement still running or a transaction left open
  // (Settle).
  void Release();
  void Settle();
  // Runs the pieces as one pipeline, BEGIN first when it was not sent yet; gives the
  // pieces' results only. With `commits` (the last piece is the COMMIT) the round trip is
  // answered whatever becomes of the caller's context and the transaction's.
  std::vector<Result<Rows>> SendWithBegin(const Context& ctx, std::vector<Piece> pieces,
                                          bool commits);
  // The COMMIT goes out now: tells the test seam.
  void Committing();
  // What a failed statement means for the transaction: when the transaction's context ended,
  // the transaction is over and that context's error is what to report; a lost connection
  // goes back to the pool. Returns the error to report.
  Error Failed(const Error& err);
  // Rolls back within the transaction's context and a short deadline of its own; when that
  // context is over, or a statement's cancel is due, leaves the rollback to the pool.
  void Abort();
  // Abort() because the transaction's context ended with `err`; returns err.
  Error EndedBy(Error err);

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  std::optional<std::string> client_;  // whose share the connection counts in
  bool done_ = false;
  // Set when the transaction's context ended it: what Query and Commit report from then on.
  std::optional<Error> ended_;
  const std::string begin_;          // the BEGIN, with its mode
  std::string set_local_;            // sent right after the BEGIN, when not empty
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
  // The server's statement_timeout on the pool's connections (whole milliseconds), a
  // backstop for a statement that no cancel reaches; zero leaves the server's setting. Work
  // that may run longer begins its transactions under WithStatementTimeout.
  Duration statement_timeout = Duration::zero();
  // Whether a statement sent again runs as a named prepared statement of its connection
  // (parsed and planned once). Off, every statement is sent unnamed, as a pooler in
  // transaction mode needs; the pool also turns it off by itself, with a warning, once it
  // sees such a pooler.
  bool prepared_statements = true;
};

// A bounded pool of connections to one database. Thread-safe. At most max_open connections
// exist at once; a caller waits for a free one as long as its Context allows, also when the
// server refuses a further connection while others of the pool are open. A connection
// that broke is closed, never handed out again; one that was lost or went unanswered has the
// pool give up on its server (host and port) as a whole: the idle connections to it are
// closed and those in use close as they come back, so that the next connects start afresh
// (and, with several hosts, may reach the next). An idle connection is checked with a round
// trip before it is handed out when it has been idle for a while or another connection to
// its server is being settled. A caller whose context ends is answered at
// once: the pool settles the connection on a thread of its own (the cancel request, the
// rest of the statement's answer, the rollback of a transaction left open), each step within
// a bound of its own, and closes it instead when a step fails or does not finish.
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
    // Acquisitions that waited for their client's share.
    int64_t held_back = 0;
    // Connections among in_use that the pool settles after a context ended their statement
    // (the cancel, the rest of the answer, a rollback) before it gives them out again.
    int settling = 0;
    bool prepared_statements = true;  // false once the pool runs every statement unnamed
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
