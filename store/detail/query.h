#pragma once

// The read builders: the query of records, and the grouped and selected reads over it.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/info.h"
#include "store/detail/runners.h"
#include "store/detail/scan.h"
#include "store/graph.h"
#include "store/order.h"
#include "store/runtime.h"
#include "store/sql.h"

namespace zv::store {

namespace detail {

// Takes the column names and values of one scanned row.
using RowSink = std::function<Result<void>(const std::vector<std::string>&, std::vector<Value>&)>;

// The read of an entity on its runtime description: predicates, ordering, limit and
// offset, then one terminal operation through the interceptors. Records come as
// std::any: one record, or a std::vector of them.
class QueryCore : public Query {
 public:
  QueryCore(const EntityInfo& info, Config config, std::vector<InterceptorPtr> inters);

  const EntityInfo& info() const { return *info_; }
  // A copy with the dynamic type of the query (the façade's).
  virtual std::unique_ptr<QueryCore> CloneQuery() const = 0;

  void AddPredicate(PredFn p) { predicates_.push_back(std::move(p)); }
  void AddOrder(OrderOption o) { order_.push_back(std::move(o)); }
  void SetLimit(int64_t n) { ctx_->Limit = n; }
  void SetOffset(int64_t n) { ctx_->Offset = n; }
  void SetUnique(bool u) { ctx_->Unique = u; }
  // The query gets a query context of its own (a copy of the shared one).
  void DetachContext() { ctx_ = std::make_shared<QueryContext>(*ctx_); }

  Result<std::any> FirstAny(const Context& ctx);
  Result<int64_t> FirstID(const Context& ctx);
  Result<std::any> OnlyAny(const Context& ctx);
  Result<int64_t> OnlyID(const Context& ctx);
  Result<std::any> AllAny(const Context& ctx);
  // AllAny, and in *total Count's number of the records the query matches regardless of
  // limit and offset. Both statements go to the driver together, in one round trip; a query
  // with interceptors runs Count and then All through them instead, as two reads.
  Result<std::any> AllCountedAny(const Context& ctx, int64_t* total);
  // AllAny, and in *total the number that `total` reads (one row of one integer), sent in
  // the same round trip; with interceptors, `total` runs first and All through them.
  Result<std::any> AllTotalledAny(const Context& ctx, const sql::Statement& total, int64_t* n);
  Result<std::vector<int64_t>> IDs(const Context& ctx);
  Result<int64_t> Count(const Context& ctx);
  int64_t CountX(const Context& ctx) { return Count(ctx).ValueOrThrow(); }
  Result<bool> Exist(const Context& ctx);

  const std::shared_ptr<QueryContext>& query_context() const { return ctx_; }
  const std::vector<InterceptorPtr>& inters() const { return inters_; }

  // Engine steps.
  Result<void> PrepareQuery(const Context& ctx);
  // The read of this query; its predicate and order steps refer to this query, so the
  // description is to be run before the query changes or goes.
  graph::QuerySpec Spec() const;
  // The QuerySpec of SqlCount's statement.
  graph::QuerySpec CountSpec() const;
  // Spec(), its rows appended to `out` (a list of info().new_list) as records.
  graph::QuerySpec ListSpec(std::any& out);
  Result<std::any> SqlAll(const Context& ctx);
  Result<int64_t> SqlCount(const Context& ctx);
  // The SELECT of grouped and selected reads.
  sql::Selector SqlQuery() const;
  // Runs a grouped or selected statement and hands each row to `sink`.
  Result<void> ScanRows(const Context& ctx, const sql::Statement& st, const RowSink& sink);

 private:
  const EntityInfo* info_;
  Config config_;
  std::shared_ptr<QueryContext> ctx_;
  std::vector<OrderOption> order_;
  std::vector<InterceptorPtr> inters_;
  std::vector<PredFn> predicates_;
};

// Runs a grouped or selected statement and scans its rows into `target`.
template <class T>
Result<void> RunScan(const Context& ctx, QueryCore& root, const sql::Statement& st,
                     std::vector<T>* target) {
  std::vector<T> out;
  RowSink sink = [&out](const std::vector<std::string>& names,
                        std::vector<Value>& vals) -> Result<void> {
    T t{};
    ZV_TRY(ScanInto(names, vals, &t));
    out.push_back(std::move(t));
    return Ok();
  };
  ZV_TRY(root.ScanRows(ctx, st, sink));
  if (target != nullptr) *target = std::move(out);
  return Ok();
}

// What grouped and selected reads share: the query they read from, the aggregate
// functions, the scan through the query's interceptors and the typed reads of the result.
class SelectorCore {
 public:
  enum class Kind { kGroupBy, kSelect };
  SelectorCore(std::unique_ptr<QueryCore> q, Kind kind) : query_(std::move(q)), kind_(kind) {}
  SelectorCore(const SelectorCore& o)
      : query_(o.query_->CloneQuery()), fns_(o.fns_), kind_(o.kind_) {}
  SelectorCore& operator=(const SelectorCore& o) {
    if (this != &o) {
      query_ = o.query_->CloneQuery();
      fns_ = o.fns_;
      kind_ = o.kind_;
    }
    return *this;
  }
  SelectorCore(SelectorCore&&) noexcept = default;
  SelectorCore& operator=(SelectorCore&&) noexcept = default;

  void AddAggregate(AggregateFunc fn) { fns_.push_back(std::move(fn)); }
  size_t FieldCount() const { return query_->query_context()->Fields.size(); }

  // The rows scanned into `target` (a scalar, a ScannedRow or a type with AssignColumn).
  template <class T>
  Result<void> Scan(const Context& ctx, std::vector<T>* target);
  // The statement of the read over `root` (the query the interceptors hand on).
  Result<sql::Statement> Statement(QueryCore& root) const;

  Result<std::vector<std::string>> Strings(const Context& ctx);
  Result<std::vector<int64_t>> Ints(const Context& ctx);
  Result<std::vector<double>> Float64s(const Context& ctx);
  Result<std::vector<bool>> Bools(const Context& ctx);
  Result<std::string> String(const Context& ctx);
  Result<int64_t> Int(const Context& ctx);
  Result<double> Float64(const Context& ctx);
  Result<bool> Bool(const Context& ctx);

 protected:
  QueryCore& root_query() const { return *query_; }

 private:
  std::string_view Op() const { return kind_ == Kind::kGroupBy ? "GroupBy" : "Select"; }
  template <class T>
  Result<std::vector<T>> List(const Context& ctx, std::string_view name);
  template <class T>
  Result<T> One(const Context& ctx, std::string_view name);

  std::unique_ptr<QueryCore> query_;
  std::vector<AggregateFunc> fns_;
  Kind kind_;
};

template <class T>
Result<void> SelectorCore::Scan(const Context& ctx, std::vector<T>* target) {
  Context c = SetContextOp(ctx, query_->query_context(), Op());
  ZV_TRY(query_->PrepareQuery(c));
  // The read's own step: a list an interceptor returns replaces what the caller receives.
  auto base = std::make_shared<QuerierFunc>([&](const Context& cc, Query& q) -> Result<std::any> {
    auto* typed = dynamic_cast<QueryCore*>(&q);
    if (typed == nullptr || &typed->info() != &query_->info()) {
      return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
    }
    ZV_ASSIGN_OR_RETURN(sql::Statement st, Statement(*typed));
    ZV_TRY(RunScan(cc, *typed, st, target));
    if (target == nullptr) return std::any();
    return std::any(*target);
  });
  QuerierPtr qr = Wrap(base, query_->inters());
  ZV_ASSIGN_OR_RETURN(std::any v, qr->Query(c, *query_));
  if (target == nullptr || !v.has_value()) return Ok();
  if (auto* p = std::any_cast<std::vector<T>*>(&v)) {
    if (*p != nullptr && *p != target) *target = **p;
  } else if (auto* l = std::any_cast<std::vector<T>>(&v)) {
    *target = std::move(*l);
  }
  return Ok();
}

}  // namespace detail

// A page of records and the number of all the records its query matches.
template <class R>
struct Counted {
  std::vector<R> records;
  int64_t total = 0;
};

// The read builder of entity E.
template <class E>
class QueryBuilder : public detail::QueryCore {
 public:
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;
  using Self = typename E::Query;

  QueryBuilder(Config config, std::vector<InterceptorPtr> inters)
      : QueryCore(detail::Info<E>(), std::move(config), std::move(inters)) {}
  QueryBuilder(const QueryBuilder& o) = default;
  QueryBuilder& operator=(const QueryBuilder& o) = default;

  std::unique_ptr<detail::QueryCore> CloneQuery() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }

  template <class... P>
  requires(std::is_constructible_v<Predicate, P&&>&&...) Self& Where(P&&... ps) {
    (AddPredicate(Predicate(std::forward<P>(ps)).fn()), ...);
    return Me();
  }
  Self& Where(const std::vector<Predicate>& ps) {
    for (const Predicate& p : ps) AddPredicate(p.fn());
    return Me();
  }
  // Ordering steps: made from this entity's column handles, or from column names.
  template <class... O>
  requires(OrdersRecord<std::decay_t<O>, Record>::value&&...) Self& Order(O&&... terms) {
    (AddOrder(OrderOption(std::forward<O>(terms))), ...);
    return Me();
  }
  Self& Limit(int64_t n) {
    SetLimit(n);
    return Me();
  }
  Self& Offset(int64_t n) {
    SetOffset(n);
    return Me();
  }
  Self& Unique(bool u) {
    SetUnique(u);
    return Me();
  }

  Result<Record> First(const Context& ctx) { return detail::Take<Record>(FirstAny(ctx)); }
  Result<Record> Only(const Context& ctx) { return detail::Take<Record>(OnlyAny(ctx)); }
  Result<std::vector<Record>> All(const Context& ctx) {
    return detail::Take<std::vector<Record>>(AllAny(ctx));
  }
  std::vector<Record> AllX(const Context& ctx) { return All(ctx).ValueOrThrow(); }
  // All, with Count's number of the records the query matches regardless of limit and
  // offset; both statements travel together.
  Result<Counted<Record>> AllCounted(const Context& ctx) {
    Counted<Record> out;
    ZV_ASSIGN_OR_RETURN(out.records,
                        detail::Take<std::vector<Record>>(AllCountedAny(ctx, &out.total)));
    return out;
  }
  // All, with the number of matching records read by `total` in place of counting them: for
  // a query whose matches the database counts by other means (the caller answers for the
  // two agreeing). Both statements travel together.
  Result<Counted<Record>> AllCountedBy(const Context& ctx, const sql::Statement& total) {
    Counted<Record> out;
    ZV_ASSIGN_OR_RETURN(out.records,
                        detail::Take<std::vector<Record>>(AllTotalledAny(ctx, total, &out.total)));
    return out;
  }

  // An independent copy (its own query context and lists).
  Self Clone() const {
    Self c = static_cast<const Self&>(*this);
    c.DetachContext();
    return c;
  }

  // Groups by the given columns (replacing the selected ones).
  template <class... S>
  typename E::GroupBy GroupBy(std::string field, S&&... more) {
    query_context()->Fields = {std::move(field), std::string(std::forward<S>(more))...};
    return typename E::GroupBy(Me());
  }
  // Selects the given columns (appended to the selected ones).
  template <class... S>
  typename E::Select Select(S&&... fields) {
    (query_context()->Fields.push_back(std::string(std::forward<S>(fields))), ...);
    return typename E::Select(Me());
  }
  template <class... A>
  typename E::Select Aggregate(A&&... fns) {
    auto s = Select();
    s.Aggregate(std::forward<A>(fns)...);
    return s;
  }

 private:
  Self& Me() { return static_cast<Self&>(*this); }
};

// The typed side of grouped and selected reads of entity E.
template <class E, class Self>
class SelectorReads : public detail::SelectorCore {
 public:
  SelectorReads(typename E::Query q, Kind kind)
      : SelectorCore(std::make_unique<typename E::Query>(std::move(q)), kind) {}

  template <class... A>
  Self& Aggregate(A&&... fns) {
    (AddAggregate(AggregateFunc(std::forward<A>(fns))), ...);
    return static_cast<Self&>(*this);
  }
  // The query read from.
  typename E::Query& query() { return static_cast<typename E::Query&>(root_query()); }
};

// A grouped read: GROUP BY the grouped columns with aggregate functions, scanned into the
// caller's list.
template <class E>
class GroupByBuilder : public SelectorReads<E, typename E::GroupBy> {
 public:
  static constexpr std::string_view kOp = "GroupBy";
  explicit GroupByBuilder(typename E::Query q)
      : SelectorReads<E, typename E::GroupBy>(std::move(q), detail::SelectorCore::Kind::kGroupBy) {}
};

// A read of chosen columns and aggregate functions, scanned into the caller's list.
template <class E>
class SelectBuilder : public SelectorReads<E, typename E::Select> {
 public:
  static constexpr std::string_view kOp = "Select";
  explicit SelectBuilder(typename E::Query q)
      : SelectorReads<E, typename E::Select>(std::move(q), detail::SelectorCore::Kind::kSelect) {}
};

}  // namespace zv::store
