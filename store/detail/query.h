#pragma once

// The read builders: the query of records, and the grouped and selected reads over it.

#include <fmt/format.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/quote.h"
#include "internal/base/result.h"
#include "store/detail/runners.h"
#include "store/detail/scan.h"
#include "store/errors.h"
#include "store/graph.h"
#include "store/order.h"
#include "store/runtime.h"
#include "store/sql.h"

namespace zv::store {

template <class E, class Self>
class SelectorReads;

// The read builder of entity E: predicates, ordering, limit and offset, then one terminal
// operation through the interceptors.
template <class E>
class QueryBuilder : public Query {
 public:
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;
  using Self = typename E::Query;

  QueryBuilder(Config config, std::vector<InterceptorPtr> inters)
      : config_(std::move(config)),
        ctx_(std::make_shared<QueryContext>()),
        inters_(std::move(inters)) {
    ctx_->Type = std::string(E::Decl().name);
  }
  QueryBuilder(const QueryBuilder& o) = default;
  QueryBuilder& operator=(const QueryBuilder& o) = default;

  template <class... P>
  requires(std::is_constructible_v<Predicate, P&&>&&...) Self& Where(P&&... ps) {
    (predicates_.push_back(Predicate(std::forward<P>(ps))), ...);
    return Me();
  }
  Self& Where(const std::vector<Predicate>& ps) {
    predicates_.insert(predicates_.end(), ps.begin(), ps.end());
    return Me();
  }
  // Ordering steps: made from this entity's column handles, or from column names.
  template <class... O>
  requires(OrdersRecord<std::decay_t<O>, Record>::value&&...) Self& Order(O&&... terms) {
    (order_.push_back(OrderOption(std::forward<O>(terms))), ...);
    return Me();
  }
  Self& Limit(int64_t n) {
    ctx_->Limit = n;
    return Me();
  }
  Self& Offset(int64_t n) {
    ctx_->Offset = n;
    return Me();
  }
  Self& Unique(bool u) {
    ctx_->Unique = u;
    return Me();
  }

  Result<Record> First(const Context& ctx) {
    ctx_->Limit = 1;
    ZV_ASSIGN_OR_RETURN(std::vector<Record> l, All(detail::SetContextOp(ctx, ctx_, "First")));
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return std::move(l[0]);
  }
  // The first record, or an empty one when there is none; other errors are thrown.
  Record FirstX(const Context& ctx) {
    auto r = First(ctx);
    if (!r.ok() && IsNotFound(r.error())) return Record{};
    return std::move(r).ValueOrThrow();
  }
  Result<int64_t> FirstID(const Context& ctx) {
    ctx_->Limit = 1;
    ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(detail::SetContextOp(ctx, ctx_, "FirstID")));
    if (ids.empty()) return NotFoundError::Make(E::Decl().label);
    return ids[0];
  }
  int64_t FirstIDX(const Context& ctx) {
    auto r = FirstID(ctx);
    if (!r.ok() && IsNotFound(r.error())) return 0;
    return std::move(r).ValueOrThrow();
  }
  Result<Record> Only(const Context& ctx) {
    ctx_->Limit = 2;
    ZV_ASSIGN_OR_RETURN(std::vector<Record> l, All(detail::SetContextOp(ctx, ctx_, "Only")));
    if (l.size() == 1) return std::move(l[0]);
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return NotSingularError::Make(E::Decl().label);
  }
  Record OnlyX(const Context& ctx) { return Only(ctx).ValueOrThrow(); }
  Result<int64_t> OnlyID(const Context& ctx) {
    ctx_->Limit = 2;
    ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(detail::SetContextOp(ctx, ctx_, "OnlyID")));
    if (ids.size() == 1) return ids[0];
    if (ids.empty()) return NotFoundError::Make(E::Decl().label);
    return NotSingularError::Make(E::Decl().label);
  }
  int64_t OnlyIDX(const Context& ctx) { return OnlyID(ctx).ValueOrThrow(); }
  Result<std::vector<Record>> All(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "All");
    ZV_TRY(PrepareQuery(c));
    auto base = std::make_shared<QuerierFunc>([](const Context& cc, Query& q) -> Result<std::any> {
      auto* typed = dynamic_cast<Self*>(&q);
      if (typed == nullptr)
        return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
      ZV_ASSIGN_OR_RETURN(std::vector<Record> l, typed->SqlAll(cc));
      return std::any(std::move(l));
    });
    return detail::WithInterceptors<std::vector<Record>>(c, *this, base, inters_);
  }
  std::vector<Record> AllX(const Context& ctx) { return All(ctx).ValueOrThrow(); }
  Result<std::vector<int64_t>> IDs(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "IDs");
    ctx_->Fields.push_back("id");
    std::vector<int64_t> ids;
    ZV_TRY(Select().Scan(c, &ids));
    return ids;
  }
  std::vector<int64_t> IDsX(const Context& ctx) { return IDs(ctx).ValueOrThrow(); }
  Result<int64_t> Count(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "Count");
    ZV_TRY(PrepareQuery(c));
    auto base = std::make_shared<QuerierFunc>([](const Context& cc, Query& q) -> Result<std::any> {
      auto* typed = dynamic_cast<Self*>(&q);
      if (typed == nullptr)
        return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
      ZV_ASSIGN_OR_RETURN(int64_t n, typed->SqlCount(cc));
      return std::any(n);
    });
    return detail::WithInterceptors<int64_t>(c, *this, base, inters_);
  }
  int64_t CountX(const Context& ctx) { return Count(ctx).ValueOrThrow(); }
  Result<bool> Exist(const Context& ctx) {
    auto r = FirstID(detail::SetContextOp(ctx, ctx_, "Exist"));
    if (r.ok()) return true;
    if (IsNotFound(r.error())) return false;
    return PrefixedWrap(r.error(), fmt::format("check existence: {}", r.error().message()));
  }
  bool ExistX(const Context& ctx) { return Exist(ctx).ValueOrThrow(); }

  // An independent copy (its own query context and lists).
  Self Clone() const {
    Self c = static_cast<const Self&>(*this);
    c.ctx_ = std::make_shared<QueryContext>(*ctx_);
    return c;
  }

  // Groups by the given columns (replacing the selected ones).
  template <class... S>
  typename E::GroupBy GroupBy(std::string field, S&&... more) {
    ctx_->Fields = {std::move(field), std::string(std::forward<S>(more))...};
    return typename E::GroupBy(Me());
  }
  // Selects the given columns (appended to the selected ones).
  template <class... S>
  typename E::Select Select(S&&... fields) {
    (ctx_->Fields.push_back(std::string(std::forward<S>(fields))), ...);
    return typename E::Select(Me());
  }
  template <class... A>
  typename E::Select Aggregate(A&&... fns) {
    auto s = Select();
    s.Aggregate(std::forward<A>(fns)...);
    return s;
  }

  const std::shared_ptr<QueryContext>& query_context() const { return ctx_; }

  // Engine steps.
  Result<void> PrepareQuery(const Context& ctx) {
    for (const InterceptorPtr& i : inters_) {
      if (!i) return Prefixed(fmt::format("uninitialized interceptor {}", detail::kRuntimeHint));
      if (const auto* t = dynamic_cast<const Traverser*>(i.get())) ZV_TRY(t->Traverse(ctx, *this));
    }
    for (const std::string& f : ctx_->Fields) {
      if (E::Decl().Column(f) == nullptr) {
        return ValidationError::Make(f,
                                     Prefixed(fmt::format("invalid field {} for query", Quote(f))));
      }
    }
    return Ok();
  }
  graph::QuerySpec Spec() const {
    graph::QuerySpec spec{.table = std::string(E::Decl().table)};
    if (ctx_->Fields.empty()) {
      for (const auto& c : E::Decl().columns) spec.columns.emplace_back(c.column);
    } else {
      spec.columns.emplace_back("id");
      for (const std::string& f : ctx_->Fields) {
        if (f != "id") spec.columns.push_back(f);
      }
    }
    spec.unique = ctx_->Unique.value_or(false);
    spec.limit = ctx_->Limit.value_or(0);
    spec.offset = ctx_->Offset.value_or(0);
    if (!predicates_.empty()) {
      spec.predicate = [ps = predicates_](sql::Selector& s) {
        for (const auto& p : ps) p(s);
      };
    }
    if (!order_.empty()) {
      spec.order = [os = order_](sql::Selector& s) {
        for (const auto& o : os) o(s);
      };
    }
    spec.kind_of = detail::KindOf<E>();
    return spec;
  }
  Result<std::vector<Record>> SqlAll(const Context& ctx) {
    graph::QuerySpec spec = Spec();
    std::vector<Record> out;
    spec.assign = [&](const std::vector<std::string>& cols, std::vector<Value>& vals) {
      Record rec{};
      rec.config = config_;
      auto r = detail::AssignValues<E>(rec, cols, vals);
      out.push_back(std::move(rec));
      return r;
    };
    ZV_TRY(graph::SelectRows(ctx, *config_.driver, spec));
    return out;
  }
  Result<int64_t> SqlCount(const Context& ctx) {
    graph::QuerySpec spec = Spec();
    spec.columns = ctx_->Fields;
    if (!ctx_->Fields.empty()) spec.unique = ctx_->Unique.value_or(false);
    return graph::CountRows(ctx, *config_.driver, spec);
  }
  // The SELECT of grouped and selected reads.
  sql::Selector SqlQuery() const {
    sql::Selector s{std::string(E::Decl().table)};
    std::vector<std::string> cols;
    if (ctx_->Fields.empty()) {
      for (const auto& c : E::Decl().columns) cols.push_back(s.C(c.column));
    } else {
      for (const std::string& f : ctx_->Fields) cols.push_back(s.C(f));
    }
    s.SetColumns(std::move(cols));
    s.SetDistinct(ctx_->Unique.value_or(false));
    for (const auto& p : predicates_) p(s);
    for (const auto& o : order_) o(s);
    if (ctx_->Offset) s.SetOffset(*ctx_->Offset);
    if (ctx_->Limit) s.SetLimit(*ctx_->Limit);
    return s;
  }
  // Runs a grouped or selected statement and scans its rows into `target`.
  template <class T>
  Result<void> RunScan(const Context& ctx, const sql::Statement& st, std::vector<T>* target) {
    ZV_ASSIGN_OR_RETURN(pg::Rows rows, config_.driver->Query(ctx, st));
    std::vector<T> out;
    std::vector<std::string> names;
    for (int i = 0; i < rows.size(); ++i) {
      ZV_ASSIGN_OR_RETURN(std::vector<Value> vals,
                          graph::ScanRow(rows, i, detail::KindOf<E>(), &names));
      T t{};
      ZV_TRY(detail::ScanInto(names, vals, &t));
      out.push_back(std::move(t));
    }
    if (target != nullptr) *target = std::move(out);
    return Ok();
  }

 private:
  template <class, class>
  friend class SelectorReads;

  Self& Me() { return static_cast<Self&>(*this); }

  Config config_;
  std::shared_ptr<QueryContext> ctx_;
  std::vector<OrderOption> order_;
  std::vector<InterceptorPtr> inters_;
  std::vector<Predicate> predicates_;
};

// What grouped and selected reads share: the query they read from, the aggregate
// functions, the scan through the query's interceptors and the typed reads of the result.
// Self names its terminal operation (kOp) and builds its statement (SqlScan).
template <class E, class Self>
class SelectorReads {
 public:
  explicit SelectorReads(typename E::Query q) : query_(std::move(q)) {}

  template <class... A>
  Self& Aggregate(A&&... fns) {
    (fns_.push_back(AggregateFunc(std::forward<A>(fns))), ...);
    return Me();
  }
  template <class T>
  Result<void> Scan(const Context& ctx, std::vector<T>* target) {
    Context c = detail::SetContextOp(ctx, query_.ctx_, Self::kOp);
    ZV_TRY(query_.PrepareQuery(c));
    std::function<Result<void>(const Context&, typename E::Query&, std::vector<T>*)> scan =
        [this](const Context& cc, typename E::Query& root, std::vector<T>* t) {
          return Me().SqlScan(cc, root, t);
        };
    return detail::ScanWithInterceptors(c, query_, scan, query_.inters_, target);
  }
  size_t FieldCount() const { return query_.ctx_->Fields.size(); }
  // The query read from.
  typename E::Query& query() { return query_; }

  Result<std::vector<std::string>> Strings(const Context& ctx) {
    return List<std::string>(ctx, "Strings");
  }
  Result<std::vector<int64_t>> Ints(const Context& ctx) { return List<int64_t>(ctx, "Ints"); }
  Result<std::vector<double>> Float64s(const Context& ctx) { return List<double>(ctx, "Float64s"); }
  Result<std::vector<bool>> Bools(const Context& ctx) { return List<bool>(ctx, "Bools"); }
  Result<std::string> String(const Context& ctx) { return One<std::string>(ctx, "Strings"); }
  Result<int64_t> Int(const Context& ctx) { return One<int64_t>(ctx, "Ints"); }
  Result<double> Float64(const Context& ctx) { return One<double>(ctx, "Float64s"); }
  Result<bool> Bool(const Context& ctx) { return One<bool>(ctx, "Bools"); }
  std::vector<std::string> StringsX(const Context& ctx) { return Strings(ctx).ValueOrThrow(); }
  std::vector<int64_t> IntsX(const Context& ctx) { return Ints(ctx).ValueOrThrow(); }
  std::vector<double> Float64sX(const Context& ctx) { return Float64s(ctx).ValueOrThrow(); }
  std::vector<bool> BoolsX(const Context& ctx) { return Bools(ctx).ValueOrThrow(); }
  std::string StringX(const Context& ctx) { return String(ctx).ValueOrThrow(); }
  int64_t IntX(const Context& ctx) { return Int(ctx).ValueOrThrow(); }
  double Float64X(const Context& ctx) { return Float64(ctx).ValueOrThrow(); }
  bool BoolX(const Context& ctx) { return Bool(ctx).ValueOrThrow(); }
  template <class T>
  void ScanX(const Context& ctx, std::vector<T>* target) {
    Scan(ctx, target).ValueOrThrow();
  }

 protected:
  typename E::Query query_;
  std::vector<AggregateFunc> fns_;

 private:
  template <class T>
  Result<std::vector<T>> List(const Context& ctx, std::string_view name) {
    if (FieldCount() > 1) {
      return Prefixed(fmt::format("{} is not achievable when selecting more than 1 field", name));
    }
    std::vector<T> out;
    ZV_TRY(Scan(ctx, &out));
    return out;
  }
  template <class T>
  Result<T> One(const Context& ctx, std::string_view name) {
    ZV_ASSIGN_OR_RETURN(std::vector<T> l, List<T>(ctx, name));
    if (l.size() == 1) return std::move(l[0]);
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return Prefixed(fmt::format("{} returned {} results when one was expected", name, l.size()));
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// A grouped read: GROUP BY the grouped columns with aggregate functions, scanned into the
// caller's list.
template <class E>
class GroupByBuilder : public SelectorReads<E, typename E::GroupBy> {
 public:
  static constexpr std::string_view kOp = "GroupBy";
  using SelectorReads<E, typename E::GroupBy>::SelectorReads;

  template <class T>
  Result<void> SqlScan(const Context& ctx, typename E::Query& root, std::vector<T>* target) {
    sql::Selector s = root.SqlQuery();
    s.SetColumns({});
    std::vector<std::string> aggs;
    for (const auto& fn : this->fns_) aggs.push_back(fn(s));
    std::vector<std::string> group;
    for (const std::string& f : this->query_.query_context()->Fields) group.push_back(s.C(f));
    if (s.columns().empty()) {
      std::vector<std::string> cols = group;
      cols.insert(cols.end(), aggs.begin(), aggs.end());
      s.SetColumns(std::move(cols));
    }
    s.GroupBy(std::move(group));
    ZV_ASSIGN_OR_RETURN(sql::Statement st, s.Build());
    return root.RunScan(ctx, st, target);
  }
};

// A read of chosen columns and aggregate functions, scanned into the caller's list.
template <class E>
class SelectBuilder : public SelectorReads<E, typename E::Select> {
 public:
  static constexpr std::string_view kOp = "Select";
  using SelectorReads<E, typename E::Select>::SelectorReads;

  template <class T>
  Result<void> SqlScan(const Context& ctx, typename E::Query& root, std::vector<T>* target) {
    sql::Selector s = root.SqlQuery();
    std::vector<std::string> aggs;
    for (const auto& fn : this->fns_) aggs.push_back(fn(s));
    if (!aggs.empty()) {
      if (root.query_context()->Fields.empty()) {
        s.SetColumns(std::move(aggs));
      } else {
        for (auto& a : aggs) s.AppendSelect(std::move(a));
      }
    }
    return root.RunScan(ctx, s.BuildUnchecked(), target);
  }
};

}  // namespace zv::store
