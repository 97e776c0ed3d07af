#pragma once

// The store's errors. Texts the store makes itself begin with kPrefix ("store: "). Callers
// test errors by type, through wrapping: As<NotFoundError>(err), IsNotFound(err),
// IsConstraintError(err), As<ValidationError>(err).

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace zv::store {

inline constexpr std::string_view kPrefix = "store: ";

// A field or column failed a check before any statement ran. The text is the cause's text.
struct ValidationError {
  std::string Name;  // the column at fault: "code"
  static Error Make(std::string name, const Error& cause);
};

// No row matched where one was required: "store: link not found".
struct NotFoundError {
  std::string label;
  static Error Make(std::string_view label);
};

// More than one row matched where exactly one was required: "store: link not singular".
struct NotSingularError {
  std::string label;
  static Error Make(std::string_view label);
};

// The database refused a write because of a constraint. The text is "store: constraint
// failed: " and the database error's text (which never carries the server's DETAIL line).
struct ConstraintError {
  std::string msg;
  static Error Make(const Error& db_error);
};

bool IsNotFound(const Error& err);
bool IsNotSingular(const Error& err);
bool IsConstraintError(const Error& err);
bool IsValidationError(const Error& err);
inline bool IsNotFound(const Result<void>& r) { return !r.ok() && IsNotFound(r.error()); }

// A plain error whose text begins with the store's prefix.
Error Prefixed(std::string_view text);
Error PrefixedWrap(const Error& cause, std::string_view text);

// The refusal of a nested transaction: one shared value, comparable with Is().
const Error& ErrTxStarted();

// Whether a write's error is a constraint violation: recognised by SQLSTATE (unique,
// foreign key, check), or by the server's English text as a fallback.
bool IsConstraintViolation(const Error& err);

// No error when `column` is a column of `table` (one of the five tables),
// else "unknown table %q" or "unknown column %q for table %q" (no prefix).
Result<void> CheckColumn(std::string_view table, std::string_view column);

}  // namespace zv::store
