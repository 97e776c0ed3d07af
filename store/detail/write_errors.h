#pragma once

// The errors of refused writes: missing required columns, failed validators and the
// database's refusals mapped to the store's errors.

#include <fmt/format.h>

#include <string>

#include "internal/base/result.h"
#include "store/errors.h"
#include "store/graph.h"
#include "store/schema/schema.h"

namespace zv::store {

namespace detail {

// Maps a write's database error: the layer's not-found to the entity's NotFoundError, a
// constraint violation to ConstraintError; anything else unchanged.
template <class E>
Error MapWriteError(const Error& err) {
  if (Is(err, graph::ErrNotFound())) return NotFoundError::Make(E::Decl().label);
  if (IsConstraintViolation(err)) return ConstraintError::Make(err);
  return err;
}

template <class E>
Error MissingRequired(const schema::Field& f) {
  return ValidationError::Make(
      std::string(f.column),
      Prefixed(fmt::format("missing required field \"{}.{}\"", E::Decl().name, f.column)));
}

template <class E>
Error ValidatorFailed(const schema::Field& f, const Error& cause) {
  return ValidationError::Make(
      std::string(f.column),
      PrefixedWrap(cause, fmt::format("validator failed for field \"{}.{}\": {}", E::Decl().name,
                                      f.column, cause.message())));
}

}  // namespace detail

}  // namespace zv::store
