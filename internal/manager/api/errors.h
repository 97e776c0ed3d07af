#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/json_io.h"

namespace zv::api::detail {

// How an error is answered: the status, the error code and the message shown, whether it
// is the client's doing (not logged) rather than a failure of the manager, and the
// Retry-After to send (none when empty).
struct ErrorAnswer {
  unsigned status;
  std::string_view code;
  std::string message;
  bool client;
  std::string retry_after;
};
// The one table of the errors that handlers give, through any wrapping: a Refusal as it
// stands; a ValidationError 400 validation_error "validation: <field>: <msg>"; ErrNotFound
// 404 not_found, ErrCodeExists, ErrRefExists and ErrNodeExists 409 conflict, ErrInvalidToken
// 401 unauthorized, each with the error's full text; ErrSouthboundUnavailable 503
// not_available "southbound engine not running"; the request's time ran out (its deadline
// passed, or it was cancelled) or the database could not be reached: 503 unavailable
// "service unavailable" with Retry-After 1, so that a balancer tries another manager;
// anything else 500 internal_error "internal error" (never the text). All but the last two
// rows are the client's doing.
ErrorAnswer AnswerFor(const Error& err);
// Whether `err` says that the request's time ran out or that the database could not be
// reached: what AnswerFor answers 503 unavailable unless an earlier row takes it.
bool IsUnavailable(const Error& err);

// Whether `err` is the client's doing by AnswerFor.
bool IsClientError(const Error& err);
// Writes AnswerFor(err) as an ErrorResponse (401 unauthorized through Unauthorized, a
// refusal's Retry-After kept).
void ServiceError(ResponseWriter& w, const Request& req, const Error& err);
// The common failure path of the handlers: logs "handler error" (err, path) at error unless
// the error is a client error, then ServiceError.
void Fail(const log::Logger& logger, ResponseWriter& w, const Request& req, const Error& err);
// Writes a handler's result: the reply, or its error through Fail.
void Respond(const log::Logger& logger, ResponseWriter& w, const Request& req,
             const Result<Reply>& result);

}  // namespace zv::api::detail
