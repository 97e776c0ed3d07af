/*
 * Searches the entity descriptions for columns, indexes and tables, and builds the checks that a
 * column's values can be held against. The lookups only read the descriptions. A validator is a
 * closure that holds its limit or permitted values and reports failure through its Result.
 */
#include "store/schema/schema.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace zv::store::schema {

const Field* Entity::Column(std::string_view column) const {
  for (const Field& f : columns) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

std::vector<Index> Entity::AllIndexes() const {
  std::vector<Index> out;
  for (const Field& f : columns) {
    // A unique column code of table links yields the index links_code_key, listed ahead of the
    // declared indexes.
    if (f.Has(kUnique))
      out.push_back({fmt::format("{}_{}_key", table, f.column), {f.column}, true});
  }
  out.insert(out.end(), indexes.begin(), indexes.end());
  return out;
}

std::span<const Entity* const> Entities() {
  static const Entity* const all[] = {&ApiToken(), &AuditEvent(), &ClickAgg(), &Link(), &Node()};
  return all;
}

Validator MinLen(size_t n) {
  return [n](const Value& v) -> Result<void> {
    const auto* s = std::get_if<std::string>(&v);
    // A value that is not text passes. The size counts bytes, not characters.
    if (s != nullptr && s->size() < n) return Error("value is less than the required length");
    return Ok();
  };
}

Validator MaxLen(size_t n) {
  return [n](const Value& v) -> Result<void> {
    const auto* s = std::get_if<std::string>(&v);
    if (s != nullptr && s->size() > n) return Error("value is greater than the required length");
    return Ok();
  };
}

Validator EnumOf(std::string_view pkg, std::string_view column,
                 std::vector<std::string_view> values) {
  // The captured names and values are views, so their text must outlive the validator.
  return [pkg, column, values = std::move(values)](const Value& v) -> Result<void> {
    std::string text;
    if (const auto* e = std::get_if<EnumValue>(&v)) text = e->value;
    if (const auto* s = std::get_if<std::string>(&v)) text = *s;
    for (std::string_view ok : values) {
      if (text == ok) return Ok();
    }
    return Error(fmt::format("{}: invalid enum value for {} field: {}", pkg, column, Quote(text)));
  };
}

}  // namespace zv::store::schema
