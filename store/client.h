#pragma once

// The entry point of the entity store: Client holds the store configuration, the schema
// migrator and one per-entity client for each of the five entities; Tx is one database
// transaction with the same per-entity clients. Include this header to use the store.

#include <any>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/api_token.h"
#include "store/audit_event.h"
#include "store/click_agg.h"
#include "store/driver.h"
#include "store/link.h"
#include "store/migrate/migrate.h"
#include "store/node.h"
#include "store/runtime.h"

namespace zv::store {

// The store handle, shared by every thread once made. Copies share the driver and the
// hook and interceptor registries.
class Client {
 public:
  // A client on the configuration as it is (NewClient applies the options).
  explicit Client(Config config);

  Config config;
  migrate::Schema Schema;
  ApiTokenClient ApiToken;
  AuditEventClient AuditEvent;
  ClickAggClient ClickAgg;
  LinkClient Link;
  NodeClient Node;

  // Begins a transaction; refused with ErrTxStarted() on a client of a transaction.
  Result<std::unique_ptr<store::Tx>> Tx(const Context& ctx) const;
  Result<std::unique_ptr<store::Tx>> BeginTx(const Context& ctx,
                                             const dialect::TxOptions& opts) const;
  // A client whose driver logs every statement (this client when it already does).
  store::Client Debug() const;
  // Closes the driver, and so the database pool.
  Result<void> Close() const;
  // Appends hooks (interceptors) to the lists of all five entities.
  void Use(const std::vector<Hook>& hooks);
  void Intercept(const std::vector<InterceptorPtr>& inters);
  // Runs a change set through the client of its entity: a record for a create or an update
  // of one row, a count (int64_t) otherwise.
  Result<std::any> Mutate(const Context& ctx, Mutation& m) const;
};

// A client over the options (Driver, Debug, Log). It makes no connection.
store::Client NewClient(const std::vector<Option>& opts);

// One database transaction with the five per-entity clients bound to it. Used by the
// thread that began it; OnCommit and OnRollback may be called from any thread.
class Tx {
 public:
  Tx(Config config, Context ctx);

  Config config;
  ApiTokenClient ApiToken;
  AuditEventClient AuditEvent;
  ClickAggClient ClickAgg;
  LinkClient Link;
  NodeClient Node;

  // Commits through the commit hooks (the first registered outermost).
  Result<void> Commit();
  Result<void> Rollback();
  void OnCommit(CommitHook h);
  void OnRollback(RollbackHook h);
  // Lets the next statement, when it is an insert into `table`, travel with the COMMIT in one
  // round trip: the caller commits right after that insert and registers no commit hook in
  // between. When the insert succeeds the transaction is already committed, and Commit
  // reports how that went; when it fails the transaction stays open to be rolled back. With
  // commit hooks registered, or hooks of the entity of `table` (which may go on after its
  // insert), it does nothing. The statements of `after` travel between the
  // insert and the COMMIT; gives where their results will be (pg::Trailer: unset while they
  // were not sent), or null when the promise is not taken. They commit whenever the insert
  // succeeds, so give them only to an insert that writes its row or fails (no conflict
  // clause that skips it).
  std::shared_ptr<const pg::Trailer> CommitWithNextInsert(std::string_view table,
                                                          std::vector<sql::Statement> after = {});
  // Runs `sql`, a COPY ... FROM STDIN, in the transaction with the data that `source` writes
  // (pg::Tx::CopyFrom); the count of rows copied. It passes no hook of any entity: copy only
  // into tables whose entity has none. A failure leaves the transaction to be rolled back.
  // Errors: the driver's ("store: COPY is not supported by this driver" from one without it),
  // a constraint's violation as a ConstraintError, as from the entities' writes.
  Result<int64_t> CopyFrom(const Context& ctx, std::string_view sql, const pg::CopySource& source);
  // A Client on the transaction's configuration, made once.
  store::Client& Client();

 private:
  detail::TxDriver& Driver() const;

  std::once_flag client_once_;
  std::unique_ptr<store::Client> client_;
  Context ctx_;
};

}  // namespace zv::store
