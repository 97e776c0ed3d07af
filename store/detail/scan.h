#pragma once

// From scanned rows to records and scan targets: value conversion, column kinds and
// the copy of a row's values into a record.

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/result.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/graph.h"
#include "store/schema/schema.h"
#include "store/sql.h"
#include "store/value.h"

namespace zv::store {

// One row of a grouped or selected read: its column names and values.
struct ScannedRow {
  std::vector<std::string> columns;
  std::vector<Value> values;
  // The value of the column called `name`, or nullptr.
  const Value* Get(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return &values[i];
    }
    return nullptr;
  }
};

namespace detail {

// Converts one scanned value (typed for columns, text for other names) to T.
template <class T>
Result<void> ConvertScalar(const Value& v, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (IsNull(v)) return Error("converting NULL to string is unsupported");
    *out = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : sql::WireText(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (const auto* i = std::get_if<int64_t>(&v)) return *out = *i, Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s->c_str(), &end, 10);
      if (errno == 0 && end != s->c_str() && *end == '\0') return *out = n, Ok();
    }
    return Error(fmt::format("converting {} to int64 is unsupported", ValueTypeName(v)));
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = std::get_if<double>(&v)) return *out = *d, Ok();
    if (const auto* i = std::get_if<int64_t>(&v)) return *out = double(*i), Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      char* end = nullptr;
      double d = std::strtod(s->c_str(), &end);
      if (end != s->c_str() && *end == '\0') return *out = d, Ok();
    }
    return Error(fmt::format("converting {} to float64 is unsupported", ValueTypeName(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = std::get_if<bool>(&v)) return *out = *b, Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (*s == "t" || *s == "true") return *out = true, Ok();
      if (*s == "f" || *s == "false") return *out = false, Ok();
    }
    return Error(fmt::format("converting {} to bool is unsupported", ValueTypeName(v)));
  } else {
    static_assert(sizeof(T) == 0, "unsupported scan target");
  }
}

// One row into a scan target: a scalar (the first column), a ScannedRow, or a type with
// `Result<void> AssignColumn(std::string_view name, const Value& v)`.
template <class T>
Result<void> ScanInto(const std::vector<std::string>& columns, std::vector<Value>& values, T* out) {
  if constexpr (std::is_same_v<T, ScannedRow>) {
    out->columns = columns;
    out->values = values;
    return Ok();
  } else if constexpr (requires(T t, std::string_view n, const Value& v) {
                         { t.AssignColumn(n, v) } -> std::same_as<Result<void>>;
                       }) {
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      ZV_TRY(out->AssignColumn(columns[i], values[i]));
    }
    return Ok();
  } else {
    if (values.empty()) return Error("sql: no columns to scan");
    return ConvertScalar(values[0], out);
  }
}

// The kind of a column of the entity, for the row scanner.
graph::KindOf KindOf(const schema::Entity& decl);
template <class E>
graph::KindOf KindOf() {
  return KindOf(E::Decl());
}

// The position of `column` in the entity's columns, or -1.
int ColumnIndex(const schema::Entity& decl, std::string_view column);
template <class E>
int ColumnIndex(std::string_view column) {
  return ColumnIndex(E::Decl(), column);
}

// Whether `v` has the type of column `f` (enum values must name the column's enum type).
bool HasKind(const schema::Field& f, const Value& v);
// A scanned value has the type its column's scanner gives (enums scan as text).
bool HasScanKind(const schema::Field& f, const Value& v);

// Moves scanned values into the record (what is moved is left empty); names that are no
// column go to the record's selected values.
Result<void> AssignValues(const EntityInfo& info, void* rec,
                          const std::vector<std::string>& columns, std::vector<Value>& values);
template <class E>
Result<void> AssignValues(typename E::Record& rec, const std::vector<std::string>& columns,
                          std::vector<Value>& values) {
  return AssignValues(Info<E>(), &rec, columns, values);
}

}  // namespace detail

}  // namespace zv::store
