#include "store/driver.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "internal/pg/pg.h"

namespace zv::store {
namespace dialect {

// Gives one parameter per argument, in the same order, so that positions in the statement's text
// still match. Every value travels as text together with its type's oid, and a null keeps its oid
// too.
pg::Params ToParams(const std::vector<sql::Arg>& args) {
  pg::Params out;
  out.reserve(args.size());
  for (const sql::Arg& a : args) {
    using sql::ArgType;
    // The switch has no default, so a type outside the listed ones falls through to 0, which
    // PostgreSQL takes as an unspecified type to be inferred from the statement.
    auto oid = [&]() -> pg::Oid {
      switch (a.type) {
        case ArgType::kText:
          return pg::kText;
        case ArgType::kInt8:
          return pg::kInt8;
        case ArgType::kBool:
          return pg::kBool;
        case ArgType::kFloat8:
          return pg::kFloat8;
        case ArgType::kTimestamptz:
          return pg::kTimestamptz;
        case ArgType::kJsonb:
          return pg::kJsonb;
        case ArgType::kTextArray:
          return pg::kTextArray;
        case ArgType::kInt8Array:
          return pg::kInt8Array;
        case ArgType::kTimestamptzArray:
          return pg::kTimestamptzArray;
        case ArgType::kBoolArray:
          return pg::kBoolArray;
        case ArgType::kFloat8Array:
          return 1022;
      }
      return 0;
    }();
    // Array arguments are read from `elems` and scalars from `value`. An array is thus never sent
    // as a null itself: with no elements it still becomes a literal, and only its elements can be
    // null.
    switch (a.type) {
      case ArgType::kTextArray:
      case ArgType::kInt8Array:
      case ArgType::kTimestamptzArray:
      case ArgType::kBoolArray:
      case ArgType::kFloat8Array: {
        std::vector<std::optional<std::string>> elems;
        elems.reserve(a.elems.size());
        for (const Value& v : a.elems) {
          if (IsNull(v)) {
            // A null element stays distinct from an empty string: it is passed on as nullopt
            // rather than as text.
            elems.emplace_back(std::nullopt);
          } else {
            elems.emplace_back(sql::WireText(v));
          }
        }
        out.push_back(pg::Param::Text(pg::ArrayLiteral(elems), oid));
        break;
      }
      default:
        if (IsNull(a.value)) {
          out.push_back(pg::Param::Null(oid));
        } else {
          out.push_back(pg::Param::Text(sql::WireText(a.value), oid));
        }
    }
  }
  return out;
}

std::vector<Result<pg::Rows>> Driver::QueryPipeline(const Context& ctx,
                                                    const std::vector<sql::Statement>& sts) {
  std::vector<Result<pg::Rows>> out;
  out.reserve(sts.size());
  for (const sql::Statement& st : sts) {
    // Looking at the last result alone is enough, because a skipped statement also counts as
    // failed and passes the state on. If the second of four statements fails, the results are
    // rows, its error, skipped, skipped.
    const bool failed = !out.empty() && !out.back().ok();
    out.push_back(failed ? Result<pg::Rows>(pg::ErrSkipped()) : Query(ctx, st));
  }
  return out;
}

Result<int64_t> Transaction::CopyFrom(const Context&, std::string_view, const pg::CopySource&) {
  return Error("store: COPY is not supported by this driver");
}

}  // namespace dialect

namespace {

// Runs the statements as one pipeline on `q` (a pool or a transaction).
std::vector<Result<pg::Rows>> RunPipeline(const Context& ctx, pg::Querier& q,
                                          const std::vector<sql::Statement>& sts) {
  std::vector<pg::Params> params;
  // This reserve is needed for correctness, not just speed: each piece keeps a pointer to an
  // element of `params`, and growth beyond the capacity would move the elements and leave the
  // earlier pointers dangling.
  params.reserve(sts.size());
  std::vector<pg::Piece> pieces;
  pieces.reserve(sts.size());
  for (const sql::Statement& st : sts) {
    params.push_back(dialect::ToParams(st.args));
    pieces.push_back({st.sql, &params.back()});
  }
  return q.Pipeline(ctx, pieces);
}

// Runs statements on one open PostgreSQL transaction, which it owns. Commit and Rollback take no
// context, so they use the one stored when the transaction began, while each statement uses the
// context of its own call.
class PgTx final : public dialect::Transaction {
 public:
  explicit PgTx(std::unique_ptr<pg::Tx> tx, Context ctx)
      : tx_(std::move(tx)), ctx_(std::move(ctx)) {}
  std::string_view Dialect() const override { return dialect::kPostgres; }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    return tx_->Query(ctx, st.sql, dialect::ToParams(st.args));
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    return tx_->Exec(ctx, st.sql, dialect::ToParams(st.args));
  }
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    return RunPipeline(ctx, *tx_, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context&,
                                                        const dialect::TxOptions&) override {
    return Error("pg: nested transactions are not supported");
  }
  // Closing does not end the transaction; Commit or Rollback does that.
  Result<void> Close() override { return Ok(); }
  Result<void> Commit() override { return tx_->Commit(ctx_); }
  Result<void> Rollback() override { return tx_->Rollback(ctx_); }
  Result<int64_t> CopyFrom(const Context& ctx, std::string_view sql,
                           const pg::CopySource& source) override {
    return tx_->CopyFrom(ctx, sql, source);
  }
  std::shared_ptr<const pg::Trailer> CommitWithNext(std::string prefix,
                                                    std::vector<sql::Statement> after) override {
    // Stays null when `after` is empty. The promise about the next statement is still passed on
    // then, so a null result here does not mean that it was ignored.
    std::shared_ptr<pg::Trailer> t;
    if (!after.empty()) {
      t = std::make_shared<pg::Trailer>();
      for (sql::Statement& st : after) {
        // The trailer takes over the text and holds converted parameters, since these statements
        // are sent only after this call has returned. It is shared between the transaction and the
        // caller, who looks for the results in it.
        t->statements.push_back({std::move(st.sql), dialect::ToParams(st.args)});
      }
    }
    tx_->CommitWithNext(std::move(prefix), t);
    return t;
  }

 private:
  std::unique_ptr<pg::Tx> tx_;
  Context ctx_;
};

class PgDriver final : public dialect::Driver {
 public:
  explicit PgDriver(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  std::string_view Dialect() const override { return dialect::kPostgres; }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    return pool_->Query(ctx, st.sql, dialect::ToParams(st.args));
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    return pool_->Exec(ctx, st.sql, dialect::ToParams(st.args));
  }
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    return RunPipeline(ctx, *pool_, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override {
    // Collects the transaction's mode as text. SERIALIZABLE with read_only gives "ISOLATION LEVEL
    // SERIALIZABLE READ ONLY", read_only alone gives "READ ONLY", and default options leave it
    // empty.
    std::string mode;
    if (!opts.isolation.empty()) {
      static constexpr std::string_view kLevels[] = {"READ UNCOMMITTED", "READ COMMITTED",
                                                     "REPEATABLE READ", "SERIALIZABLE"};
      bool known = false;
      // The level becomes part of the mode text, so only an exact match is let through;
      // "serializable" in lower case is refused before a transaction is begun.
      for (std::string_view l : kLevels) known = known || l == opts.isolation;
      if (!known) return Error(fmt::format("unknown isolation level {}", opts.isolation));
      mode = "ISOLATION LEVEL " + opts.isolation;
    }
    if (opts.read_only) mode += mode.empty() ? "READ ONLY" : " READ ONLY";
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<pg::Tx> tx, pool_->Begin(ctx, mode));
    // The context given here is kept for the later commit or rollback, so its state at that time
    // matters as well.
    return std::unique_ptr<dialect::Transaction>(std::make_unique<PgTx>(std::move(tx), ctx));
  }
  Result<void> Close() override {
    // The pool is shared, so this closes it for its other holders too.
    pool_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

// Renders a statement for the log with its arguments in order; one without arguments ends in
// "args=[]".
std::string FormatStatement(const sql::Statement& st) {
  std::string args;
  for (size_t i = 0; i < st.args.size(); ++i) {
    if (i > 0) args += ", ";
    args += sql::LogArg(st.args[i]);
  }
  return fmt::format("query={} args=[{}]", st.sql, args);
}

// Logs each call before passing it on, so a statement that fails is logged as well. It also
// remembers the statements promised through CommitWithNext and logs them after the statement they
// travelled with.
class DebugTx final : public dialect::Transaction {
 public:
  DebugTx(std::unique_ptr<dialect::Transaction> tx, LogFunc log)
      : tx_(std::move(tx)), log_(std::move(log)) {}
  std::string_view Dialect() const override { return tx_->Dialect(); }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    log_({"driver.Tx.Query:", FormatStatement(st)});
    auto rows = tx_->Query(ctx, st);
    LogTrailer();
    return rows;
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    log_({"driver.Tx.Exec:", FormatStatement(st)});
    auto n = tx_->Exec(ctx, st);
    LogTrailer();
    return n;
  }
  // Each statement is logged as a query of its own: the pipeline changes only how they travel.
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    for (const sql::Statement& st : sts) log_({"driver.Tx.Query:", FormatStatement(st)});
    // The promise concerned the next statement only. Dropping it here keeps a later Query or Exec
    // from logging those statements as if they had travelled with it.
    trailer_.reset();
    return tx_->QueryPipeline(ctx, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override {
    return tx_->BeginTx(ctx, opts);
  }
  Result<void> Close() override { return tx_->Close(); }
  Result<void> Commit() override {
    log_({"driver.Tx.Commit"});
    return tx_->Commit();
  }
  Result<void> Rollback() override {
    log_({"driver.Tx.Rollback"});
    return tx_->Rollback();
  }
  Result<int64_t> CopyFrom(const Context& ctx, std::string_view sql,
                           const pg::CopySource& source) override {
    log_({"driver.Tx.CopyFrom:", fmt::format("query={}", sql)});
    trailer_.reset();
    return tx_->CopyFrom(ctx, sql, source);
  }
  std::shared_ptr<const pg::Trailer> CommitWithNext(std::string prefix,
                                                    std::vector<sql::Statement> after) override {
    // The copy has to be made before the next line moves `after` into the wrapped transaction.
    trailing_ = after;
    trailer_ = tx_->CommitWithNext(std::move(prefix), std::move(after));
    return trailer_;
  }

 private:
  // The statements that travelled after the one just sent, once they were sent.
  void LogTrailer() {
    // Taking the trailer out of the member makes the promise count for one statement, so its
    // followers are logged at most once.
    std::shared_ptr<const pg::Trailer> sent = std::exchange(trailer_, nullptr);
    // There is nothing to log without a trailer, or when it holds no results because its
    // statements were not sent.
    if (!sent || !sent->results) return;
    for (const sql::Statement& st : trailing_) log_({"driver.Tx.Query:", FormatStatement(st)});
  }

  std::unique_ptr<dialect::Transaction> tx_;
  LogFunc log_;
  // Has meaning only while `trailer_` is set; the next CommitWithNext overwrites it.
  std::vector<sql::Statement> trailing_;
  std::shared_ptr<const pg::Trailer> trailer_;
};

// Logs at the level of the driver and wraps the transactions it begins in DebugTx with the same
// log function, so that their statements are logged too.
class DebugDriver final : public dialect::Driver {
 public:
  DebugDriver(std::shared_ptr<dialect::Driver> drv, LogFunc log)
      : drv_(std::move(drv)), log_(std::move(log)) {}
  std::string_view Dialect() const override { return drv_->Dialect(); }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    log_({"driver.Query:", FormatStatement(st)});
    return drv_->Query(ctx, st);
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    log_({"driver.Exec:", FormatStatement(st)});
    return drv_->Exec(ctx, st);
  }
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    for (const sql::Statement& st : sts) log_({"driver.Query:", FormatStatement(st)});
    return drv_->QueryPipeline(ctx, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override {
    log_({"driver.BeginTx"});
    // When beginning fails, the error is returned from here, after the attempt has been logged.
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<dialect::Transaction> tx, drv_->BeginTx(ctx, opts));
    return std::unique_ptr<dialect::Transaction>(std::make_unique<DebugTx>(std::move(tx), log_));
  }
  Result<void> Close() override { return drv_->Close(); }

  // Lets InTransaction look beneath the logging layer.
  const dialect::Driver* base() const { return drv_.get(); }

 private:
  std::shared_ptr<dialect::Driver> drv_;
  LogFunc log_;
};

// What a write that runs in a transaction of its own gets inside a store transaction.
class NopTx final : public dialect::Transaction {
 public:
  // The driver is borrowed, not owned, and must outlive this object.
  explicit NopTx(dialect::Driver* drv) : drv_(drv) {}
  std::string_view Dialect() const override { return drv_->Dialect(); }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    return drv_->Query(ctx, st);
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    return drv_->Exec(ctx, st);
  }
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    return drv_->QueryPipeline(ctx, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override {
    // Over a TxDriver this gives another NopTx, so writes can nest to any depth within the one
    // open transaction.
    return drv_->BeginTx(ctx, opts);
  }
  Result<void> Close() override { return Ok(); }
  Result<void> Commit() override { return Ok(); }
  // Nothing is undone here: statements already run remain part of the outer transaction until that
  // one ends.
  Result<void> Rollback() override { return Ok(); }

 private:
  dialect::Driver* drv_;
};

}  // namespace

std::shared_ptr<dialect::Driver> NewPgDriver(std::shared_ptr<pg::Pool> pool) {
  return std::make_shared<PgDriver>(std::move(pool));
}

std::shared_ptr<dialect::Driver> NewDebugDriver(std::shared_ptr<dialect::Driver> drv, LogFunc log) {
  return std::make_shared<DebugDriver>(std::move(drv), std::move(log));
}

void DefaultLog(const std::vector<std::string>& values) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local struct, so threads logging at once do not share a buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The whole line is built first and written with one call, which keeps its parts together when
  // several threads log.
  std::string line = stamp;
  for (const std::string& v : values) line += " " + v;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

namespace detail {

// The options are ignored, because the outer transaction is already open with its own isolation
// and access mode.
Result<std::unique_ptr<dialect::Transaction>> TxDriver::BeginTx(const Context&,
                                                                const dialect::TxOptions&) {
  return std::unique_ptr<dialect::Transaction>(std::make_unique<NopTx>(this));
}

std::shared_ptr<const pg::Trailer> TxDriver::CommitWithNext(std::string prefix,
                                                            std::vector<sql::Statement> after) {
  {
    // The lock covers only the look at the hook list and is released before the transaction is
    // called. With a hook registered, the transaction never hears of the promise, and the null
    // tells the caller that no statements will travel along.
    MutexLock lock(mu_);
    if (!on_commit_.empty()) return nullptr;
  }
  return tx_->CommitWithNext(std::move(prefix), std::move(after));
}

void TxDriver::OnCommit(CommitHook h) {
  MutexLock lock(mu_);
  on_commit_.push_back(std::move(h));
}
void TxDriver::OnRollback(RollbackHook h) {
  MutexLock lock(mu_);
  on_rollback_.push_back(std::move(h));
}
// Returns a copy in order of registration, so the caller can run the hooks without holding the
// lock, and a hook may register another without deadlock.
std::vector<CommitHook> TxDriver::CommitHooks() {
  MutexLock lock(mu_);
  return on_commit_;
}
std::vector<RollbackHook> TxDriver::RollbackHooks() {
  MutexLock lock(mu_);
  return on_rollback_;
}

// Unwraps logging drivers one by one until it meets a TxDriver or a driver of another kind. A
// DebugDriver over a TxDriver gives true on the second pass; a plain pool driver, or null, gives
// false.
bool InTransaction(const dialect::Driver* drv) {
  while (drv != nullptr) {
    if (dynamic_cast<const TxDriver*>(drv) != nullptr) return true;
    const auto* logging = dynamic_cast<const DebugDriver*>(drv);
    drv = logging != nullptr ? logging->base() : nullptr;
  }
  return false;
}

}  // namespace detail
}  // namespace zv::store
