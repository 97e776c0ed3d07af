#pragma once

#include <string>

#include "internal/base/error.h"

namespace zv::service {

// An input error of a service: the input at fault as the API's clients name it ("code",
// "target_url", "scopes") and what is wrong with it ("required"). It travels as the typed
// detail of an Error whose text is "validation: <Field>: <Msg>"; callers find it with
// As<service::ValidationError>(err), also through wrapping. Not the store's own
// ValidationError.
struct ValidationError {
  std::string Field;
  std::string Msg;

  // The error carrying this detail.
  static Error Make(std::string field, std::string msg);
};

// The service's sentinel errors, compared with Is() through any wrapping. The one not-found
// error serves links, nodes and tokens alike; the wrapping text names the node or token.
const Error& ErrNotFound();      // "link not found"
const Error& ErrCodeExists();    // "code already exists"
const Error& ErrRefExists();     // "ref already exists"
const Error& ErrNodeExists();    // "node already exists"
const Error& ErrInvalidToken();  // "invalid or revoked token"

// Whether `err` says that the database could not be reached: no connection could be made
// (refused, the server starting or shutting down), the connection was lost or the server
// ended the session, or the pool is closed.
bool DatabaseUnreachable(const Error& err);

namespace detail {
// `sentinel` wrapped as "<sentinel's text>: <what>".
Error WrapSentinel(const Error& sentinel, std::string_view what);
}  // namespace detail

}  // namespace zv::service
