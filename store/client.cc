/*
 * Gives access to the entities through one shared configuration, either straight on the pool or
 * inside a transaction. NewClient gathers options into a Config, and a transaction takes a copy of
 * that Config with only the driver exchanged, so its entity clients keep the same hook and
 * interceptor registries. Whether a client belongs to a transaction is read from its driver, which
 * is how nesting is refused. Commit and rollback run through chains of hooks built at the moment
 * they are called.
 */
#include "store/client.h"

#include <fmt/format.h>

#include "internal/pg/pg.h"
#include "store/errors.h"

namespace zv::store {

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kCreate:
      return "OpCreate";
    case Op::kUpdate:
      return "OpUpdate";
    case Op::kUpdateOne:
      return "OpUpdateOne";
    case Op::kDelete:
      return "OpDelete";
    case Op::kDeleteOne:
      return "OpDeleteOne";
  }
  return "Op";
}

Option Driver(std::shared_ptr<dialect::Driver> drv) {
  return [drv = std::move(drv)](Config& c) { c.driver = drv; };
}
Option Debug() {
  return [](Config& c) { c.debug = true; };
}
Option Log(LogFunc fn) {
  return [fn = std::move(fn)](Config& c) { c.log = fn; };
}

// The entity clients are built from the member `config`, which is declared first and so is
// initialised before them; the parameter has been moved from by then.
Client::Client(Config c)
    : config(std::move(c)),
      Schema(config.driver),
      ApiToken(config),
      AuditEvent(config),
      ClickAgg(config),
      Link(config),
      Node(config) {}

store::Client NewClient(const std::vector<Option>& opts) {
  Config c;
  c.log = DefaultLog;
  c.hooks = std::make_shared<Hooks>();
  c.inters = std::make_shared<Inters>();
  for (const Option& o : opts) {
    if (o) o(c);
  }
  // Wrapped after all options have run, so Debug, Log and Driver may be given in any order and the
  // wrapper still gets the final driver and log function.
  if (c.debug && c.driver) c.driver = NewDebugDriver(c.driver, c.log);
  return store::Client(std::move(c));
}

Result<std::unique_ptr<store::Tx>> Client::Tx(const Context& ctx) const {
  // BeginTx checks this as well; the check here returns the ErrTxStarted() value itself, which a
  // caller can match, not only its text.
  if (detail::InTransaction(config.driver.get())) return ErrTxStarted();
  return BeginTx(ctx, {});
}

Result<std::unique_ptr<store::Tx>> Client::BeginTx(const Context& ctx,
                                                   const dialect::TxOptions& opts) const {
  if (detail::InTransaction(config.driver.get())) {
    // A value of its own, with the shared text.
    return Error(ErrTxStarted().message());
  }
  auto tx = config.driver->BeginTx(ctx, opts);
  if (!tx.ok()) {
    return PrefixedWrap(tx.error(),
                        fmt::format("starting a transaction: {}", tx.error().message()));
  }
  Config c = config;
  c.driver = std::make_shared<detail::TxDriver>(config.driver, std::move(*tx));
  return std::make_unique<store::Tx>(std::move(c), ctx);
}

store::Client Client::Debug() const {
  // Already logging: wrapping the driver again would log each statement twice.
  if (config.debug) return *this;
  Config c = config;
  c.debug = true;
  c.driver = NewDebugDriver(c.driver, c.log ? c.log : DefaultLog);
  return store::Client(std::move(c));
}

Result<void> Client::Close() const { return config.driver->Close(); }

void Client::Use(const std::vector<Hook>& hooks) {
  ApiToken.Use(hooks);
  AuditEvent.Use(hooks);
  ClickAgg.Use(hooks);
  Link.Use(hooks);
  Node.Use(hooks);
}

void Client::Intercept(const std::vector<InterceptorPtr>& inters) {
  ApiToken.Intercept(inters);
  AuditEvent.Intercept(inters);
  ClickAgg.Intercept(inters);
  Link.Intercept(inters);
  Node.Intercept(inters);
}

// Finds the entity by the dynamic type of the change set, so a new entity needs a line here or its
// mutations end in the error below.
Result<std::any> Client::Mutate(const Context& ctx, Mutation& m) const {
  if (auto* x = dynamic_cast<LinkMutation*>(&m)) return Link.MutateAny(ctx, *x);
  if (auto* x = dynamic_cast<NodeMutation*>(&m)) return Node.MutateAny(ctx, *x);
  if (auto* x = dynamic_cast<ClickAggMutation*>(&m)) return ClickAgg.MutateAny(ctx, *x);
  if (auto* x = dynamic_cast<ApiTokenMutation*>(&m)) return ApiToken.MutateAny(ctx, *x);
  if (auto* x = dynamic_cast<AuditEventMutation*>(&m)) return AuditEvent.MutateAny(ctx, *x);
  return Prefixed(fmt::format("unknown mutation type {}", TypeName(typeid(m))));
}

Tx::Tx(Config c, Context ctx)
    : config(std::move(c)),
      ApiToken(config),
      AuditEvent(config),
      ClickAgg(config),
      Link(config),
      Node(config),
      ctx_(std::move(ctx)) {}

// The cast is unchecked: a Tx must be made on a configuration whose driver is a TxDriver, as
// BeginTx does.
detail::TxDriver& Tx::Driver() const {
  return *static_cast<detail::TxDriver*>(config.driver.get());
}

Result<void> Tx::Commit() {
  detail::TxDriver& drv = Driver();
  CommitterPtr c = std::make_shared<CommitFunc>(
      [&drv](const Context&, store::Tx&) { return drv.tx().Commit(); });
  std::vector<CommitHook> hooks = drv.CommitHooks();
  // Wraps from the last hook to the first: with A and B registered, c becomes B(commit) and then
  // A(B(commit)), so A runs outermost.
  for (size_t i = hooks.size(); i-- > 0;) c = hooks[i](c);
  return c->Commit(ctx_, *this);
}

Result<void> Tx::Rollback() {
  detail::TxDriver& drv = Driver();
  RollbackerPtr r = std::make_shared<RollbackFunc>(
      [&drv](const Context&, store::Tx&) { return drv.tx().Rollback(); });
  std::vector<RollbackHook> hooks = drv.RollbackHooks();
  for (size_t i = hooks.size(); i-- > 0;) r = hooks[i](r);
  return r->Rollback(ctx_, *this);
}

void Tx::OnCommit(CommitHook h) { Driver().OnCommit(std::move(h)); }
std::shared_ptr<const pg::Trailer> Tx::CommitWithNextInsert(std::string_view table,
                                                            std::vector<sql::Statement> after) {
  // A hook of the entity may go on after the insert, which would then come after the COMMIT.
  const bool hooked = (table == apitoken::Table && !ApiToken.Hooks().empty()) ||
                      (table == auditevent::Table && !AuditEvent.Hooks().empty()) ||
                      (table == clickagg::Table && !ClickAgg.Hooks().empty()) ||
                      (table == link::Table && !Link.Hooks().empty()) ||
                      (table == node::Table && !Node.Hooks().empty());
  if (hooked) return nullptr;
  return Driver().CommitWithNext("INSERT INTO " + sql::QuoteIdent(table), std::move(after));
}
void Tx::OnRollback(RollbackHook h) { Driver().OnRollback(std::move(h)); }
Result<int64_t> Tx::CopyFrom(const Context& ctx, std::string_view sql,
                             const pg::CopySource& source) {
  auto n = Driver().tx().CopyFrom(ctx, sql, source);
  // Classified as the failures of the store's own writes are.
  if (!n.ok() && IsConstraintViolation(n.error())) return ConstraintError::Make(n.error());
  return n;
}

store::Client& Tx::Client() {
  // Made on first use, and once even when several threads ask; later calls return the same object,
  // which lives as long as the Tx.
  std::call_once(client_once_, [this] { client_ = std::make_unique<store::Client>(config); });
  return *client_;
}

}  // namespace zv::store
