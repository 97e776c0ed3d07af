/*
 * Builds the store's errors and recognises them again. Each Make function joins a text with a
 * typed detail, and the Is functions look for that detail through As, so a test holds however
 * often the error was wrapped. Write failures from the database are classified by
 * IsConstraintViolation, which tries the type, then the error kind, then the text. CheckColumn
 * stands apart: it looks names up in the declared schema and reports a miss as a plain error.
 */
#include "store/errors.h"

#include <fmt/format.h>

#include <map>

#include "internal/base/quote.h"
#include "internal/pg/pg.h"
#include "store/schema/schema.h"

namespace zv::store {

// The field name goes into the detail but not into the text, so a caller that needs it has to
// fetch the detail with As<ValidationError>.
Error ValidationError::Make(std::string name, const Error& cause) {
  return Error::WithDetail(cause.message(), ValidationError{std::move(name)}, &cause);
}

Error NotFoundError::Make(std::string_view label) {
  return Error::WithDetail(fmt::format("{}{} not found", kPrefix, label),
                           NotFoundError{std::string(label)});
}

Error NotSingularError::Make(std::string_view label) {
  return Error::WithDetail(fmt::format("{}{} not singular", kPrefix, label),
                           NotSingularError{std::string(label)});
}

Error ConstraintError::Make(const Error& db_error) {
  return Error::WithDetail(fmt::format("{}constraint failed: {}", kPrefix, db_error.message()),
                           ConstraintError{db_error.message()}, &db_error);
}

bool IsNotFound(const Error& err) { return As<NotFoundError>(err) != nullptr; }
bool IsNotSingular(const Error& err) { return As<NotSingularError>(err) != nullptr; }
bool IsConstraintError(const Error& err) { return As<ConstraintError>(err) != nullptr; }
bool IsValidationError(const Error& err) { return As<ValidationError>(err) != nullptr; }

Error Prefixed(std::string_view text) { return Error(fmt::format("{}{}", kPrefix, text)); }

Error PrefixedWrap(const Error& cause, std::string_view text) {
  return Error::Wrapping(fmt::format("{}{}", kPrefix, text), cause);
}

const Error& ErrTxStarted() {
  static const Error e = Prefixed("cannot start a transaction within a transaction");
  return e;
}

bool IsConstraintViolation(const Error& err) {
  // An error already turned into a ConstraintError counts at once, so the function may be asked
  // before or after that conversion.
  if (IsConstraintError(err)) return true;
  switch (pg::KindOf(err)) {
    case pg::ErrorKind::kUniqueViolation:
    case pg::ErrorKind::kForeignKeyViolation:
    case pg::ErrorKind::kCheckViolation:
      return true;
    default:
      break;
  }
  const std::string& m = err.message();
  return m.find("violates unique constraint") != std::string::npos ||
         m.find("violates foreign key constraint") != std::string::npos ||
         m.find("violates check constraint") != std::string::npos;
}

Result<void> CheckColumn(std::string_view table, std::string_view column) {
  // Built on first use from the declarations; static initialisation is thread-safe.
  static const auto* tables = [] {
    // The keys are views of the table names held by the entities, so these must outlive the map,
    // which is never freed.
    auto* m = new std::map<std::string_view, const schema::Entity*, std::less<>>();
    for (const schema::Entity* e : schema::Entities()) (*m)[e->table] = e;
    return m;
  }();
  auto it = tables->find(table);
  if (it == tables->end()) return Error(fmt::format("unknown table {}", Quote(table)));
  if (it->second->Column(column) == nullptr) {
    return Error(fmt::format("unknown column {} for table {}", Quote(column), Quote(table)));
  }
  return Ok();
}

}  // namespace zv::store
