#pragma once

#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/json_io.h"

namespace zv::api::detail {

// Whether `err` is, or wraps, a client error of the services: a ValidationError, or one of
// ErrNotFound, ErrCodeExists, ErrRefExists, ErrNodeExists, ErrInvalidToken.
bool IsClientError(const Error& err);
// Answers a service error: 400 validation_error, 404 not_found, 409 conflict (with the
// error's full text), 401 through Unauthorized, else 500 "internal error" (never the text).
void ServiceError(ResponseWriter& w, const Request& req, const Error& err);
// The common failure path of the handlers: logs "handler error" (err, path) at error unless
// the error is a client error, then ServiceError.
void Fail(const log::Logger& logger, ResponseWriter& w, const Request& req, const Error& err);

}  // namespace zv::api::detail
