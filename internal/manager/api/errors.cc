#include "internal/manager/api/errors.h"

#include "internal/manager/service/errors.h"

namespace zv::api::detail {

bool IsClientError(const Error& err) {
  return As<service::ValidationError>(err) != nullptr || Is(err, service::ErrNotFound()) ||
         Is(err, service::ErrCodeExists()) || Is(err, service::ErrRefExists()) ||
         Is(err, service::ErrNodeExists()) || Is(err, service::ErrInvalidToken());
}

void ServiceError(ResponseWriter& w, const Request& req, const Error& err) {
  if (const auto* v = As<service::ValidationError>(err)) {
    WriteError(w, req, 400, "validation_error", "validation: " + v->Field + ": " + v->Msg);
  } else if (Is(err, service::ErrNotFound())) {
    NotFound(w, req, err.message());
  } else if (Is(err, service::ErrCodeExists()) || Is(err, service::ErrRefExists()) ||
             Is(err, service::ErrNodeExists())) {
    Conflict(w, req, err.message());
  } else if (Is(err, service::ErrInvalidToken())) {
    Unauthorized(w, req, err.message());
  } else {
    Internal(w, req);
  }
}

void Fail(const log::Logger& logger, ResponseWriter& w, const Request& req, const Error& err) {
  if (!IsClientError(err)) logger.Error("handler error", {{"err", err}, {"path", req.path}});
  ServiceError(w, req, err);
}

}  // namespace zv::api::detail
