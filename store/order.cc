/*
 * Turns column names into ORDER BY terms and aggregate expressions, and hands a query's
 * description through the context. The factories only build closures; columns are checked when a
 * closure runs on a SELECT, because its table is known only then. Errors collect on that SELECT
 * instead of being returned.
 */
#include "store/order.h"

#include <fmt/format.h>

#include "store/errors.h"

namespace zv::store {
namespace {

// Checks `column` against the SELECT's table; records a ValidationError when it fails.
bool Check(sql::Selector& s, const std::string& column) {
  auto r = CheckColumn(s.table(), column);
  if (r.ok()) return true;
  s.AddError(ValidationError::Make(column, Prefixed(r.error().message())));
  return false;
}

OrderOption Order(std::vector<std::string> columns, std::string_view dir) {
  // The closure outlives this call, so it owns its columns and a string copy of the view `dir`.
  return [columns = std::move(columns), dir = std::string(dir)](sql::Selector& s) {
    for (const std::string& c : columns) {
      // The result can be ignored: a bad name is already recorded on the SELECT, which then won't
      // run. Each column gets its own direction, so two columns with DESC give two descending
      // terms.
      Check(s, c);
      s.OrderBy(s.C(c) + " " + dir);
    }
  };
}

AggregateFunc Func(std::string fn, std::string column) {
  return [fn = std::move(fn), column = std::move(column)](sql::Selector& s) -> std::string {
    if (!Check(s, column)) return "";
    return fmt::format("{}({})", fn, s.C(column));
  };
}

const ContextKey<std::shared_ptr<QueryContext>> kQueryContextKey{"store.query"};

}  // namespace

OrderOption Asc(std::vector<std::string> columns) { return Order(std::move(columns), "ASC"); }
OrderOption Desc(std::vector<std::string> columns) { return Order(std::move(columns), "DESC"); }

AggregateFunc Sum(std::string column) { return Func("SUM", std::move(column)); }
AggregateFunc Count(std::string column) { return Func("COUNT", std::move(column)); }
AggregateFunc Max(std::string column) { return Func("MAX", std::move(column)); }
AggregateFunc Min(std::string column) { return Func("MIN", std::move(column)); }

AggregateFunc As(AggregateFunc fn, std::string name) {
  return [fn = std::move(fn), name = std::move(name)](sql::Selector& s) {
    return fmt::format("{} AS {}", fn(s), sql::QuoteIdent(name));
  };
}

std::shared_ptr<QueryContext> QueryFromContext(const Context& ctx) {
  const auto* qc = ctx.Value(kQueryContextKey);
  return qc ? *qc : nullptr;
}

namespace detail {
Context SetContextOp(const Context& ctx, const std::shared_ptr<QueryContext>& qc,
                     std::string_view op) {
  // The first query context set stays in force, and then the Op of `qc` isn't touched either.
  if (ctx.Value(kQueryContextKey) != nullptr) return ctx;
  qc->Op = std::string(op);
  return WithValue(ctx, kQueryContextKey, qc);
}
}  // namespace detail

}  // namespace zv::store
