/*
 * Turns the errors that handlers return into HTTP answers. AnswerFor picks the answer by testing
 * rows in order, the first match winning, and the writing functions build on its verdict: Respond
 * writes a success itself and hands an error to Fail, which decides on logging before ServiceError
 * writes it.
 */
#include "internal/manager/api/errors.h"

#include "internal/manager/service/errors.h"
#include "internal/manager/service/ports.h"

namespace zv::api::detail {

ErrorAnswer AnswerFor(const Error& err) {
  // The code of a Refusal is a view into the object held by err, so the answer must not outlive
  // err.
  if (const auto* r = As<Refusal>(err)) {
    return {r->status, r->code, r->message, true, r->retry_after};
  }
  if (const auto* v = As<service::ValidationError>(err)) {
    return {400, "validation_error", "validation: " + v->Field + ": " + v->Msg, true, ""};
  }
  struct Known {
    const Error& (*sentinel)();
    unsigned status;
    std::string_view code;
  };
  static constexpr Known kKnown[] = {
      {service::ErrNotFound, 404, "not_found"},        {service::ErrCodeExists, 409, "conflict"},
      {service::ErrRefExists, 409, "conflict"},        {service::ErrNodeExists, 409, "conflict"},
      {service::ErrInvalidToken, 401, "unauthorized"},
  };
  for (const Known& k : kKnown) {
    if (Is(err, k.sentinel())) return {k.status, k.code, err.message(), true, ""};
  }
  if (Is(err, ErrSouthboundUnavailable())) {
    return {503, "not_available", "southbound engine not running", true, ""};
  }
  // An error that matches both a row above and a timeout keeps the earlier answer, such as 404
  // instead of 503.
  if (IsUnavailable(err)) return {503, "unavailable", "service unavailable", false, "1"};
  return {500, "internal_error", "internal error", false, ""};
}

bool IsUnavailable(const Error& err) {
  return Is(err, ErrDeadlineExceeded()) || Is(err, ErrCanceled()) ||
         service::DatabaseUnreachable(err);
}

bool IsClientError(const Error& err) { return AnswerFor(err).client; }

void ServiceError(ResponseWriter& w, const Request& req, const Error& err) {
  ErrorAnswer a = AnswerFor(err);
  WriteRefusal(w, req, Refusal{a.status, std::string(a.code), std::move(a.message), a.retry_after});
}

void Fail(const log::Logger& logger, ResponseWriter& w, const Request& req, const Error& err) {
  // A Refusal counts as the client's doing whatever its status, so even one with 500 is not logged
  // here.
  if (!IsClientError(err)) logger.Error("handler error", {{"err", err}, {"path", req.path}});
  ServiceError(w, req, err);
}

void Respond(const log::Logger& logger, ResponseWriter& w, const Request& req,
             const Result<Reply>& result) {
  if (result.ok()) return WriteReply(w, *result);
  Fail(logger, w, req, result.error());
}

}  // namespace zv::api::detail
