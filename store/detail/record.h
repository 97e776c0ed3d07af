#pragma once

// The methods every record shares: selected values, the text and JSON forms, and the
// unwrap of a record read in a transaction.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "store/detail/info.h"
#include "store/value.h"

namespace zv::store::detail {

// Value of a record: what a read selected under a name that is no field.
template <class Rec>
Result<Value> SelectedValue(const Rec& rec, std::string_view name) {
  auto it = rec.select_values.find(name);
  if (it == rec.select_values.end()) return Error(fmt::format("{} value was not selected", name));
  return it->second;
}

// String of a record: "Link(id=1, create_time=..., ...)"; sensitive columns masked, an
// absent optional value leaves its element empty.
std::string RecordString(const EntityInfo& info, const void* rec);
template <class E>
std::string RecordString(const typename E::Record& rec) {
  return RecordString(Info<E>(), &rec);
}

// The JSON form of a record: one key per column, named as the column. Sensitive columns
// are never written; a key whose value is empty (0, "", false, an absent value, an empty
// list) is left out, except required instants, which are always written.
std::string RecordJSON(const EntityInfo& info, const void* rec);
template <class E>
std::string RecordJSON(const typename E::Record& rec) {
  return RecordJSON(Info<E>(), &rec);
}

// The value of a record's column `column`; an error for a name that is no column.
Result<Value> RecordField(const EntityInfo& info, const void* rec, std::string_view column);

// Unwrap of a record read in a transaction: the driver beneath the transaction goes back.
// Throws std::logic_error for a record read outside one.
void RecordUnwrap(const EntityInfo& info, void* rec);
template <class E>
typename E::Record& RecordUnwrap(typename E::Record& rec) {
  RecordUnwrap(Info<E>(), &rec);
  return rec;
}

}  // namespace zv::store::detail
