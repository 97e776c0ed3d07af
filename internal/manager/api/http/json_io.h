#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"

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
// WriteJSON of a value already in the API's JSON form (EncodeJSON's text).
void WriteJSONText(ResponseWriter& w, unsigned status, std::string_view text);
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

// A request refused as it stands, carried as the detail of an Error (reached with
// As<Refusal>): the answer's status, error code and message, and Retry-After when set.
struct Refusal {
  unsigned status;
  std::string code;
  std::string message;
  std::string retry_after;
};
// The error whose text is `message` and whose detail is the refusal.
Error Refuse(unsigned status, std::string code, std::string message, std::string retry_after = "");
// Writes the refusal as an ErrorResponse; 401 "unauthorized" goes through Unauthorized.
void WriteRefusal(ResponseWriter& w, const Request& req, const Refusal& r);

// A handler's answer: the status, a JSON body in the API's form (none for an empty answer)
// and header fields to set on it.
struct Reply {
  unsigned status = 200;
  std::optional<std::string> body;
  boost::beast::http::fields header;
};
// A reply whose body is in the API's JSON form (EncodeJSON's text, or JSONText's).
Reply JSONTextReply(unsigned status, std::string text);
Reply EmptyReply(unsigned status);
// Writes the reply: the header fields, then the JSON body through WriteJSONText, or the
// status.
void WriteReply(ResponseWriter& w, const Reply& reply);

// Checks the Content-Type (missing, empty or beginning "application/json"), then hands the
// request body to `decode`. Refuses with 415, 413 or 400.
Result<void> ReadBody(const Request& req,
                      const std::function<Result<void>(std::string_view body)>& decode);
// Reads the request body into `target` through DecodeRecord, as ReadBody.
template <typename T>
Result<void> ReadJSON(const Request& req, T& target) {
  return ReadBody(req, [&target](std::string_view body) { return DecodeRecord(body, target); });
}
// ReadJSON that writes the refusal itself: true when the target was filled; false when the
// error answer has been written and the handler must stop.
template <typename T>
bool DecodeJSON(ResponseWriter& w, const Request& req, T& target) {
  Result<void> r = ReadJSON(req, target);
  if (!r.ok()) WriteRefusal(w, req, *As<Refusal>(r.error()));
  return r.ok();
}

}  // namespace detail
}  // namespace zv::api
