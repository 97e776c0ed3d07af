#pragma once

// The predicate types of the five entities: each predicate adds one condition to the
// statement under construction (a SELECT, or the WHERE of an UPDATE or DELETE). All
// predicates of a builder must hold. The types are distinct, so a node predicate cannot
// reach a query of links.

#include <functional>
#include <type_traits>
#include <utility>

#include "store/sql.h"

namespace zv::store::predicate {

template <class Tag>
class Pred {
 public:
  using Fn = std::function<void(sql::Selector&)>;
  Pred() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, sql::Selector&> &&
                                              !std::is_same_v<std::decay_t<F>, Pred>>>
  Pred(F f) : fn_(std::move(f)) {}  // NOLINT

  void operator()(sql::Selector& s) const { fn_(s); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

using Link = Pred<struct LinkTag>;
using Node = Pred<struct NodeTag>;
using ClickAgg = Pred<struct ClickAggTag>;
using ApiToken = Pred<struct ApiTokenTag>;
using AuditEvent = Pred<struct AuditEventTag>;

}  // namespace zv::store::predicate

namespace zv::store::predicate {

// Generic predicates over one column of the statement's table, for the entity
// directories' named predicates (link::Code is EQ<Link>("code", v)).
template <class P>
P EQ(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::EQ(s.table(), column, sql::ArgOf(v)));
  });
}
template <class P>
P NEQ(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::NEQ(s.table(), column, sql::ArgOf(v)));
  });
}
template <class P>
P GTE(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::GTE(s.table(), column, sql::ArgOf(v)));
  });
}
template <class P>
P GT(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::GT(s.table(), column, sql::ArgOf(v)));
  });
}
template <class P>
P LTE(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::LTE(s.table(), column, sql::ArgOf(v)));
  });
}
template <class P>
P LT(std::string column, Value v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::LT(s.table(), column, sql::ArgOf(v)));
  });
}
// Membership, the list bound as one array parameter; an empty list never matches.
template <class P>
P In(std::string column, std::vector<Value> vs, sql::ArgType array_type) {
  return P([column = std::move(column), vs = std::move(vs), array_type](sql::Selector& s) {
    s.Where(sql::In(s.table(), column, sql::ArrayArg(vs, array_type)));
  });
}
template <class P>
P IsNull(std::string column) {
  return P(
      [column = std::move(column)](sql::Selector& s) { s.Where(sql::IsNull(s.table(), column)); });
}
template <class P>
P NotNull(std::string column) {
  return P(
      [column = std::move(column)](sql::Selector& s) { s.Where(sql::NotNull(s.table(), column)); });
}
template <class P>
P ContainsFold(std::string column, std::string v) {
  return P([column = std::move(column), v = std::move(v)](sql::Selector& s) {
    s.Where(sql::ContainsFold(s.table(), column, v));
  });
}
// The conditions the members add, joined with OR: nothing for none, the one unchanged.
template <class P>
P Or(std::vector<P> ps) {
  return P([ps = std::move(ps)](sql::Selector& s) {
    sql::Selector inner(s.table());
    for (const P& p : ps) p(inner);
    if (inner.conds().empty()) return;
    s.Where(sql::Or(inner.conds()));
  });
}
template <class P>
P And(std::vector<P> ps) {
  return P([ps = std::move(ps)](sql::Selector& s) {
    sql::Selector inner(s.table());
    for (const P& p : ps) p(inner);
    if (inner.conds().empty()) return;
    s.Where(sql::And(inner.conds()));
  });
}
template <class P>
P Not(P p) {
  return P([p = std::move(p)](sql::Selector& s) {
    sql::Selector inner(s.table());
    p(inner);
    if (sql::Cond c = inner.WhereCond()) s.Where(sql::Not(c));
  });
}

}  // namespace zv::store::predicate
