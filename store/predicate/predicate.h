#pragma once

// The predicate types of the five entities: each predicate adds one condition to the
// statement under construction (a SELECT, or the WHERE of an UPDATE or DELETE). All
// predicates of a builder must hold. The types are distinct and do not convert into each
// other, so a node predicate cannot reach a query of links; the generic predicates below
// take a column handle and a value of the column's type, so a predicate on a column of
// another entity, or with a value of another type, does not compile.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/detail/field.h"
#include "store/sql.h"
#include "store/value.h"

namespace zv::store {
struct Link;
struct Node;
struct ClickAgg;
struct ApiToken;
struct AuditEvent;
}  // namespace zv::store

namespace zv::store::predicate {

template <class Rec>
class Pred;

namespace detail {
template <class T>
struct IsPred : std::false_type {};
template <class Rec>
struct IsPred<Pred<Rec>> : std::true_type {};
}  // namespace detail

// A condition on rows of the record type Rec.
template <class Rec>
class Pred {
 public:
  using Fn = std::function<void(sql::Selector&)>;
  Pred() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, sql::Selector&> &&
                                              !detail::IsPred<std::decay_t<F>>::value>>
  Pred(F f) : fn_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

  void operator()(sql::Selector& s) const { fn_(s); }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  // The condition itself.
  const Fn& fn() const { return fn_; }

 private:
  Fn fn_;
};

using Link = Pred<store::Link>;
using Node = Pred<store::Node>;
using ClickAgg = Pred<store::ClickAgg>;
using ApiToken = Pred<store::ApiToken>;
using AuditEvent = Pred<store::AuditEvent>;

namespace detail {

// The predicate type of the column F's entity.
template <class F>
using PredOf = Pred<typename F::Record>;

// The bound value of a column value: enumerations bind their text.
template <class T>
Value Bound(T v) {
  if constexpr (IsStringEnum<T>::value) {
    return Value(v.String());
  } else {
    return Value(std::move(v));
  }
}

template <class F>
Value BoundOf(typename F::Type v) {
  return Bound(std::move(v));
}

// The array parameter type of a list of column values.
template <class F>
constexpr sql::ArgType ArrayType() {
  if constexpr (F::kKind == schema::Kind::kInt64) {
    return sql::ArgType::kInt8Array;
  } else {
    static_assert(F::kKind == schema::Kind::kString, "membership of integer or text columns");
    return sql::ArgType::kTextArray;
  }
}

template <class F, class Cmp>
PredOf<F> Compare(F f, typename F::Type v, Cmp cmp) {
  return PredOf<F>([column = std::string(f.column), v = BoundOf<F>(std::move(v)),
                    cmp](sql::Selector& s) { s.Where(cmp(s.table(), column, sql::ArgOf(v))); });
}

}  // namespace detail

// column = v, column <> v, column >= v, column > v, column <= v, column < v.
template <auto P>
detail::PredOf<store::Field<P>> EQ(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::EQ);
}
template <auto P>
detail::PredOf<store::Field<P>> NEQ(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::NEQ);
}
template <auto P>
detail::PredOf<store::Field<P>> GTE(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::GTE);
}
template <auto P>
detail::PredOf<store::Field<P>> GT(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::GT);
}
template <auto P>
detail::PredOf<store::Field<P>> LTE(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::LTE);
}
template <auto P>
detail::PredOf<store::Field<P>> LT(store::Field<P> f, typename store::Field<P>::Type v) {
  return detail::Compare(f, std::move(v), &sql::LT);
}
// Membership, the list bound as one array parameter; an empty list never matches.
template <auto P>
detail::PredOf<store::Field<P>> In(store::Field<P> f,
                                   std::vector<typename store::Field<P>::Type> vs) {
  std::vector<Value> bound;
  bound.reserve(vs.size());
  for (auto& v : vs) bound.push_back(detail::Bound(std::move(v)));
  return detail::PredOf<store::Field<P>>([column = std::string(f.column),
                                          bound = std::move(bound)](sql::Selector& s) {
    s.Where(sql::In(s.table(), column, sql::ArrayArg(bound, detail::ArrayType<store::Field<P>>())));
  });
}
template <auto P>
detail::PredOf<store::Field<P>> IsNull(store::Field<P> f) {
  return detail::PredOf<store::Field<P>>([column = std::string(f.column)](sql::Selector& s) {
    s.Where(sql::IsNull(s.table(), column));
  });
}
template <auto P>
detail::PredOf<store::Field<P>> NotNull(store::Field<P> f) {
  return detail::PredOf<store::Field<P>>([column = std::string(f.column)](sql::Selector& s) {
    s.Where(sql::NotNull(s.table(), column));
  });
}
// Case-insensitive containment of a text column.
template <auto P>
requires std::same_as<typename store::Field<P>::Type, std::string> detail::PredOf<store::Field<P>>
ContainsFold(store::Field<P> f, std::string v) {
  return detail::PredOf<store::Field<P>>(
      [column = std::string(f.column), v = std::move(v)](sql::Selector& s) {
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
