#pragma once

// The errors of refused writes: missing required columns, failed validators and the
// database's refusals mapped to the store's errors.

#include "internal/base/result.h"
#include "store/schema/schema.h"

namespace zv::store::detail {

// Maps a write's database error: the layer's not-found to the entity's NotFoundError, a
// constraint violation to ConstraintError; anything else unchanged.
Error MapWriteError(const schema::Entity& decl, const Error& err);
Error MissingRequired(const schema::Entity& decl, const schema::Field& f);
Error ValidatorFailed(const schema::Entity& decl, const schema::Field& f, const Error& cause);

}  // namespace zv::store::detail
