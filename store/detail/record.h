#pragma once

// The methods every record shares: selected values, the text and JSON forms, and the
// unwrap of a record read in a transaction.

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "store/driver.h"
#include "store/errors.h"
#include "store/schema/schema.h"
#include "store/value.h"

namespace zv::store {

namespace detail {

// Value of a record: what a read selected under a name that is no field.
template <class Rec>
Result<Value> SelectedValue(const Rec& rec, std::string_view name) {
  auto it = rec.select_values.find(name);
  if (it == rec.select_values.end()) return Error(fmt::format("{} value was not selected", name));
  return it->second;
}

// String of a record: "Link(id=1, create_time=..., ...)"; sensitive columns masked, an
// absent optional value leaves its element empty.
template <class E>
std::string RecordString(const typename E::Record& rec) {
  const auto& decl = E::Decl();
  const auto& access = detail::Accessors<E>();
  std::string out = std::string(decl.name) + "(";
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    if (i > 0) out += ", ";
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) {
      out += std::string(f.column) + "=<sensitive>";
      continue;
    }
    Value v = access[i].get(rec);
    if (IsNull(v)) continue;
    out += std::string(f.column) + "=" + FormatValue(v);
  }
  return out + ")";
}

// The JSON form of a record: one key per column, named as the column. Sensitive columns
// are never written; a key whose value is empty (0, "", false, an absent value, an empty
// list) is left out, except required instants, which are always written.
template <class E>
std::string RecordJSON(const typename E::Record& rec) {
  const auto& decl = E::Decl();
  const auto& access = detail::Accessors<E>();
  std::vector<std::pair<std::string_view, Value>> members;
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) continue;
    Value v = access[i].get(rec);
    bool always = f.kind == schema::Kind::kTime && !f.Has(schema::kOptional);
    bool empty = std::visit(
        [](const auto& x) -> bool {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>)
            return true;
          else if constexpr (std::is_same_v<X, bool>)
            return !x;
          else if constexpr (std::is_same_v<X, int64_t> || std::is_same_v<X, double>)
            return x == 0;
          else if constexpr (std::is_same_v<X, Time>)
            return false;
          else if constexpr (std::is_same_v<X, EnumValue>)
            return x.value.empty();
          else
            return x.empty();
        },
        v);
    if (empty && !always) continue;
    members.emplace_back(f.column, std::move(v));
  }
  return EncodeJSONObject(members);
}

// Unwrap of a record read in a transaction: the driver beneath the transaction goes back.
template <class E>
typename E::Record& RecordUnwrap(typename E::Record& rec) {
  auto* tx = dynamic_cast<detail::TxDriver*>(rec.config.driver.get());
  if (tx == nullptr) {
    throw std::logic_error(
        fmt::format("{}{} is not a transactional entity", kPrefix, E::Decl().name));
  }
  rec.config.driver = tx->base();
  return rec;
}

}  // namespace detail

}  // namespace zv::store
