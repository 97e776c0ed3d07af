#pragma once

// The database driver beneath the store: statements in, rows and counts out, transactions.
// The system's driver runs on the PostgreSQL pool (dialect "postgres"); a transaction's
// driver runs on its open transaction; a debug driver logs each statement before passing
// it on.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/pg/values.h"
#include "store/sql.h"

namespace zv::pg {
class Pool;
struct Trailer;
}  // namespace zv::pg

namespace zv::store {

class Tx;

namespace dialect {

inline constexpr std::string_view kPostgres = "postgres";

// Options of a transaction, passed to the server as they are.
struct TxOptions {
  std::string isolation;  // "", "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE"
  bool read_only = false;
};

class Transaction;

// Runs statements. Implementations are thread-safe unless they say otherwise.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string_view Dialect() const = 0;
  virtual Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) = 0;
  // The number of rows the statement changed.
  virtual Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) = 0;
  // Runs the statements as pg::Querier::Pipeline does: in one round trip where the driver
  // can (the PostgreSQL drivers send one pipeline on one connection, a transaction's on its
  // own), each one's rows or error in order, pg::ErrSkipped() for those after a failed one.
  // This default runs them one after another.
  virtual std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                                      const std::vector<sql::Statement>& sts);
  virtual Result<std::unique_ptr<Transaction>> BeginTx(const Context& ctx,
                                                       const TxOptions& opts) = 0;
  Result<std::unique_ptr<Transaction>> Tx(const Context& ctx) { return BeginTx(ctx, TxOptions{}); }
  virtual Result<void> Close() = 0;
};

// A transaction of a driver: a driver that also commits and rolls back. Used by one thread.
class Transaction : public Driver {
 public:
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
  // The next statement, when its text begins with `prefix`, may travel with the COMMIT, in one
  // round trip, and `after` between them (pg::Tx::CommitWithNext); the caller commits right
  // after it. Gives where the results of `after` will be; null from a transaction that
  // cannot do so, which ignores the promise.
  // NOLINTBEGIN(performance-unnecessary-value-param): the overrides keep them
  virtual std::shared_ptr<const pg::Trailer> CommitWithNext(std::string prefix,
                                                            std::vector<sql::Statement> after) {
    (void)prefix;
    (void)after;
    return nullptr;
  }
  // NOLINTEND(performance-unnecessary-value-param)
  // Runs `sql`, a COPY ... FROM STDIN, with the data that `source` writes (pg::Tx::CopyFrom);
  // the count of rows copied. This default refuses it: "store: COPY is not supported by this
  // driver".
  virtual Result<int64_t> CopyFrom(const Context& ctx, std::string_view sql,
                                   const pg::CopySource& source);
};

// The parameters of a statement as the PostgreSQL layer sends them.
pg::Params ToParams(const std::vector<sql::Arg>& args);

}  // namespace dialect

// The system's driver over a PostgreSQL pool. Close closes the pool.
std::shared_ptr<dialect::Driver> NewPgDriver(std::shared_ptr<pg::Pool> pool);

using LogFunc = std::function<void(const std::vector<std::string>& values)>;
// A driver that logs every statement and its arguments through `log` and passes it on.
std::shared_ptr<dialect::Driver> NewDebugDriver(std::shared_ptr<dialect::Driver> drv, LogFunc log);
// Writes the values separated by blanks, with date and time, as one line on standard error.
void DefaultLog(const std::vector<std::string>& values);

// One step of a transaction's commit: the database commit, or a hook wrapped around it.
class Committer {
 public:
  virtual ~Committer() = default;
  virtual Result<void> Commit(const Context& ctx, Tx& tx) const = 0;
};
// A function serving as a Committer.
class CommitFunc final : public Committer {
 public:
  explicit CommitFunc(std::function<Result<void>(const Context&, Tx&)> f) : f_(std::move(f)) {}
  Result<void> Commit(const Context& ctx, Tx& tx) const override { return f_(ctx, tx); }

 private:
  std::function<Result<void>(const Context&, Tx&)> f_;
};
using CommitterPtr = std::shared_ptr<const Committer>;
// Takes the next step and returns a step that wraps it.
using CommitHook = std::function<CommitterPtr(CommitterPtr)>;

class Rollbacker {
 public:
  virtual ~Rollbacker() = default;
  virtual Result<void> Rollback(const Context& ctx, Tx& tx) const = 0;
};
class RollbackFunc final : public Rollbacker {
 public:
  explicit RollbackFunc(std::function<Result<void>(const Context&, Tx&)> f) : f_(std::move(f)) {}
  Result<void> Rollback(const Context& ctx, Tx& tx) const override { return f_(ctx, tx); }

 private:
  std::function<Result<void>(const Context&, Tx&)> f_;
};
using RollbackerPtr = std::shared_ptr<const Rollbacker>;
using RollbackHook = std::function<RollbackerPtr(RollbackerPtr)>;

namespace detail {

// The driver of a store transaction: the open transaction and its commit and rollback
// hook lists. A write that asks it for a transaction of its own gets one whose commit and
// rollback do nothing, so the write stays in the outer transaction; only Tx::Commit and
// Tx::Rollback end it. `mu` guards the two hook lists only.
class TxDriver final : public dialect::Driver {
 public:
  TxDriver(std::shared_ptr<dialect::Driver> drv, std::unique_ptr<dialect::Transaction> tx)
      : drv_(std::move(drv)), tx_(std::move(tx)) {}

  std::string_view Dialect() const override { return drv_->Dialect(); }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    return tx_->Query(ctx, st);
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    return tx_->Exec(ctx, st);
  }
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    return tx_->QueryPipeline(ctx, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override;
  Result<void> Close() override { return Ok(); }

  const std::shared_ptr<dialect::Driver>& base() const { return drv_; }
  dialect::Transaction& tx() { return *tx_; }

  void OnCommit(CommitHook h);
  void OnRollback(RollbackHook h);
  // Passes the promise on unless commit hooks are registered (they must see the commit).
  std::shared_ptr<const pg::Trailer> CommitWithNext(std::string prefix,
                                                    std::vector<sql::Statement> after);
  std::vector<CommitHook> CommitHooks();
  std::vector<RollbackHook> RollbackHooks();

 private:
  std::shared_ptr<dialect::Driver> drv_;
  std::unique_ptr<dialect::Transaction> tx_;
  StdMutex mu_;
  std::vector<CommitHook> on_commit_ ZV_GUARDED_BY(mu_);
  std::vector<RollbackHook> on_rollback_ ZV_GUARDED_BY(mu_);
};

// Whether `drv` runs in a store transaction: it is a transaction's driver, or a logging
// driver over one.
bool InTransaction(const dialect::Driver* drv);

}  // namespace detail
}  // namespace zv::store
