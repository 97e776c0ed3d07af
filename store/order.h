#pragma once

// Ordering and aggregate terms shared by every entity's queries, and the query context
// that every query carries. Each term checks its columns against the SELECT's table; a bad
// name is recorded on the SELECT, which then refuses to run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "store/sql.h"

namespace zv::store {

// A step that adds ORDER BY terms to the SELECT under construction.
using OrderOption = std::function<void(sql::Selector&)>;
// Gives the text of one selected aggregate expression over the SELECT under construction.
using AggregateFunc = std::function<std::string(sql::Selector&)>;

OrderOption Asc(std::vector<std::string> columns);
OrderOption Desc(std::vector<std::string> columns);
template <class... S>
OrderOption Asc(S&&... columns) {
  return Asc(std::vector<std::string>{std::string(std::forward<S>(columns))...});
}
template <class... S>
OrderOption Desc(S&&... columns) {
  return Desc(std::vector<std::string>{std::string(std::forward<S>(columns))...});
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
