#include "internal/manager/api/http/json_io.h"

#include <boost/json/object.hpp>

#include "internal/base/time.h"
#include "internal/manager/api/http/middleware.h"

namespace zv::api {
namespace json = boost::json;

json::value ToJSON(const ErrorResponse& e) {
  json::object o;
  o["error"] = e.error;
  o["code"] = e.code;
  if (!e.request_id.empty()) o["request_id"] = e.request_id;
  o["timestamp"] = e.timestamp;
  return o;
}

namespace detail {
namespace http = boost::beast::http;

void WriteJSON(ResponseWriter& w, unsigned status, const json::value& v) {
  // An answer that has begun is kept whole: a later one would only corrupt it.
  if (w.written()) return;
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::cache_control, "no-store");
  w.WriteHeader(status);
  w.Write(EncodeJSON(v));
}

void WriteError(ResponseWriter& w, const Request& req, unsigned status, std::string_view code,
                std::string_view message) {
  ErrorResponse e{std::string(message), std::string(code), RequestIDFromContext(req.ctx),
                  FormatRFC3339(Now())};
  WriteJSON(w, status, ToJSON(e));
}

void Unauthorized(ResponseWriter& w, const Request& req, std::string_view message) {
  w.header().set(http::field::www_authenticate, "Bearer realm=\"zelvani\"");
  WriteError(w, req, 401, "unauthorized", message);
}

void Forbidden(ResponseWriter& w, const Request& req, std::string_view message) {
  WriteError(w, req, 403, "forbidden", message);
}

void Internal(ResponseWriter& w, const Request& req) {
  WriteError(w, req, 500, "internal_error", "internal error");
}

void BadRequest(ResponseWriter& w, const Request& req, std::string_view message) {
  WriteError(w, req, 400, "bad_request", message);
}

void NotFound(ResponseWriter& w, const Request& req, std::string_view message) {
  WriteError(w, req, 404, "not_found", message);
}

void Conflict(ResponseWriter& w, const Request& req, std::string_view message) {
  WriteError(w, req, 409, "conflict", message);
}

bool DecodeBody(ResponseWriter& w, const Request& req,
                const std::function<Result<void>(std::string_view body)>& decode) {
  auto ct = req.header[http::field::content_type];
  if (!ct.empty() && !std::string_view(ct).starts_with("application/json")) {
    WriteError(w, req, 415, "bad_request", "Content-Type must be application/json");
    return false;
  }
  if (req.body_too_large) {
    WriteError(w, req, 413, "payload_too_large", "request body exceeds 1 MiB");
    return false;
  }
  Result<void> r = decode(req.body);
  if (r.ok()) return true;
  if (Is(r.error(), ErrEmptyBody()) || Is(r.error(), ErrTrailingData())) {
    BadRequest(w, req, r.error().message());
  } else {
    BadRequest(w, req, "invalid JSON: " + r.error().message());
  }
  return false;
}

}  // namespace detail
}  // namespace zv::api
