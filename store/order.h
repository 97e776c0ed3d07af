#pragma once

// Ordering and aggregate terms shared by every entity's queries, and the query context
// that every query carries. Each term checks its columns against the SELECT's table; a bad
// name is recorded on the SELECT, which then refuses to run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "store/detail/field.h"
#include "store/sql.h"

namespace zv::store {

// A step that adds ORDER BY terms to the SELECT under construction.
using OrderOption = std::function<void(sql::Selector&)>;
// Gives the text of one selected aggregate expression over the SELECT under construction.
using AggregateFunc = std::function<std::string(sql::Selector&)>;

OrderOption Asc(std::vector<std::string> columns);
OrderOption Desc(std::vector<std::string> columns);
template <class... S>
requires(std::is_constructible_v<std::string, S&&>&&...) OrderOption Asc(S&&... columns) {
  return Asc(std::vector<std::string>{std::string(std::forward<S>(columns))...});
}
template <class... S>
requires(std::is_constructible_v<std::string, S&&>&&...) OrderOption Desc(S&&... columns) {
  return Desc(std::vector<std::string>{std::string(std::forward<S>(columns))...});
}

// An ordering step over columns of the record type Rec, made from column handles; a query
// of another entity does not take it.
template <class Rec>
struct OrderOf {
  using Record = Rec;
  OrderOption fn;
  operator OrderOption() const { return fn; }  // NOLINT(google-explicit-constructor)
};
// Whether an ordering step O may order rows of Rec: steps from column names always may.
template <class O, class Rec>
struct OrdersRecord : std::true_type {};
template <class R, class Rec>
struct OrdersRecord<OrderOf<R>, Rec> : std::is_same<R, Rec> {};

// Asc(LinkEntity::kCode, LinkEntity::kID): the columns of one entity, in order.
template <auto P, auto... Q>
requires(std::same_as<typename Field<Q>::Record, typename Field<P>::Record>&&...)
    OrderOf<typename Field<P>::Record> Asc(Field<P> first, Field<Q>... more) {
  return {Asc(std::vector<std::string>{std::string(first.column), std::string(more.column)...})};
}
template <auto P, auto... Q>
requires(std::same_as<typename Field<Q>::Record, typename Field<P>::Record>&&...)
    OrderOf<typename Field<P>::Record> Desc(Field<P> first, Field<Q>... more) {
  return {Desc(std::vector<std::string>{std::string(first.column), std::string(more.column)...})};
}

// SUM of the column; `As` names an aggregate's result column.
AggregateFunc Sum(std::string column);
AggregateFunc Count(std::string column);
AggregateFunc Max(std::string column);
AggregateFunc Min(std::string column);
AggregateFunc As(AggregateFunc fn, std::string name);

// What a query carries for interceptors: the terminal operation's name, the entity type
// and the query's options.
struct QueryContext {
  std::string Op;
  std::string Type;
  std::optional<bool> Unique;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
  std::vector<std::string> Fields;
};

// The query context a context carries, or nullptr.
std::shared_ptr<QueryContext> QueryFromContext(const Context& ctx);

namespace detail {
// When `ctx` already carries a query context it is returned unchanged;
// otherwise `qc`'s Op becomes `op` and a context carrying `qc` is returned.
Context SetContextOp(const Context& ctx, const std::shared_ptr<QueryContext>& qc,
                     std::string_view op);
}  // namespace detail

}  // namespace zv::store
