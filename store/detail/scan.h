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

// The kind of a column of entity E, for the row scanner.
template <class E>
graph::KindOf KindOf() {
  return [](std::string_view column) -> std::optional<schema::Kind> {
    if (const schema::Field* f = E::Decl().Column(column)) return f->kind;
    return std::nullopt;
  };
}

template <class E>
int ColumnIndex(std::string_view column) {
  const auto& cols = E::Decl().columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].column == column) return static_cast<int>(i);
  }
  return -1;
}

// Whether `v` has the type of column `f` (enum values must name the column's enum type).
inline bool HasKind(const schema::Field& f, const Value& v) {
  switch (f.kind) {
    case schema::Kind::kInt64:
      return std::holds_alternative<int64_t>(v);
    case schema::Kind::kTime:
      return std::holds_alternative<Time>(v);
    case schema::Kind::kString:
      return std::holds_alternative<std::string>(v);
    case schema::Kind::kBool:
      return std::holds_alternative<bool>(v);
    case schema::Kind::kJSON:
      return std::holds_alternative<std::vector<std::string>>(v);
    case schema::Kind::kEnum: {
      const auto* e = std::get_if<EnumValue>(&v);
      return e != nullptr && e->type == f.enum_type;
    }
  }
  return false;
}

// A scanned value has the type its column's scanner gives (enums scan as text).
inline bool HasScanKind(const schema::Field& f, const Value& v) {
  if (f.kind == schema::Kind::kEnum) return std::holds_alternative<std::string>(v);
  return HasKind(f, v);
}

// Copies scanned values into the record; names that are no column go to
// the record's selected values.
template <class E>
Result<void> AssignValues(typename E::Record& rec, const std::vector<std::string>& columns,
                          const std::vector<Value>& values) {
  if (values.size() < columns.size()) {
    return Error(
        fmt::format("mismatch number of scan values: {} != {}", values.size(), columns.size()));
  }
  const auto& decl = E::Decl();
  const auto& access = detail::Accessors<E>();
  for (size_t i = 0; i < columns.size(); ++i) {
    int idx = ColumnIndex<E>(columns[i]);
    const Value& v = values[i];
    if (idx < 0) {
      rec.select_values[columns[i]] = v;
      continue;
    }
    const schema::Field& f = decl.columns[static_cast<size_t>(idx)];
    if (IsNull(v)) {
      if (idx == 0) access[0].assign(rec, Value(int64_t{0}));
      continue;
    }
    if (!HasScanKind(f, v) || !access[static_cast<size_t>(idx)].assign(rec, v)) {
      return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), f.column));
    }
  }
  return Ok();
}

}  // namespace detail

}  // namespace zv::store
