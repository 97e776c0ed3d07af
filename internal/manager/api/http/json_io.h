#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/rest/json.h"

namespace zv::api {

// The body of every API error: the message, the error code, the request id (left out when
// empty) and the time of the answer (UTC, whole seconds).
struct ErrorResponse {
  std::string error;
  std::string code;
  std::string request_id;
  std::string timestamp;
};
boost::json::value ToJSON(const ErrorResponse& e);

namespace detail {

// Writes a result: Content-Type application/json, Cache-Control no-store, the status and the
// value in the API's JSON form. Does nothing when an answer has already begun.
void WriteJSON(ResponseWriter& w, unsigned status, const boost::json::value& v);
// Writes an ErrorResponse with the request's id and the current time.
void WriteError(ResponseWriter& w, const Request& req, unsigned status, std::string_view code,
                std::string_view message);
// 401 "unauthorized" with WWW-Authenticate: Bearer realm="zelvani".
void Unauthorized(ResponseWriter& w, const Request& req, std::string_view message);
void Forbidden(ResponseWriter& w, const Request& req, std::string_view message);
// 500 "internal_error" "internal error".
void Internal(ResponseWriter& w, const Request& req);
void BadRequest(ResponseWriter& w, const Request& req, std::string_view message);
void NotFound(ResponseWriter& w, const Request& req, std::string_view message);
void Conflict(ResponseWriter& w, const Request& req, std::string_view message);

// Checks the Content-Type (missing, empty or beginning "application/json"), then reads the
// request body into `target` through DecodeRecord. True when the target was filled; false
// when the error answer (415, 413, 400) has been written and the handler must stop.
bool DecodeBody(ResponseWriter& w, const Request& req,
                const std::function<Result<void>(std::string_view body)>& decode);
template <typename T>
bool DecodeJSON(ResponseWriter& w, const Request& req, T& target) {
  return DecodeBody(w, req,
                    [&target](std::string_view body) { return DecodeRecord(body, target); });
}

}  // namespace detail
}  // namespace zv::api
