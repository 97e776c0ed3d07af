/*
 * Turns handler results and errors into HTTP answers, and request bodies into decoded values or
 * refusals. Error answers go through WriteError and WriteJSON, reply bodies through WriteReply,
 * and both end in WriteJSONText, which sets the common headers. A refusal travels as the detail of
 * an Error made by Refuse until WriteRefusal writes it out. Helpers that add a header do so before
 * calling the function that writes the status.
 */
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
  WriteJSONText(w, status, EncodeJSON(v));
}

void WriteJSONText(ResponseWriter& w, unsigned status, std::string_view text) {
  // Checked here as well because WriteReply calls this without passing through WriteJSON.
  if (w.written()) return;
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::cache_control, "no-store");
  w.WriteHeader(status);
  w.Write(text);
}

void WriteError(ResponseWriter& w, const Request& req, unsigned status, std::string_view code,
                std::string_view message) {
  // The initializers follow the struct's order, message before code, the reverse of this
  // function's parameters.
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
  // Takes no message from the caller, so the cause of the failure stays out of the answer.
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

Error Refuse(unsigned status, std::string code, std::string message, std::string retry_after) {
  // The message is needed twice, as the Error's text and inside the Refusal, so it is copied
  // before the original is moved.
  std::string text = message;
  return Error::WithDetail(std::move(text), Refusal{status, std::move(code), std::move(message),
                                                    std::move(retry_after)});
}

void WriteRefusal(ResponseWriter& w, const Request& req, const Refusal& r) {
  // Set before the branch below so that both ways of writing the refusal carry it.
  if (!r.retry_after.empty()) w.header().set(http::field::retry_after, r.retry_after);
  if (r.status == 401 && r.code == "unauthorized") return Unauthorized(w, req, r.message);
  WriteError(w, req, r.status, r.code, r.message);
}

Reply JSONTextReply(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

Reply EmptyReply(unsigned status) {
  // The body stays unset, which makes WriteReply send the status alone; an empty string would
  // still count as a body.
  Reply r;
  r.status = status;
  return r;
}

void WriteReply(ResponseWriter& w, const Reply& reply) {
  // insert keeps repeated fields of one name, where set would leave just the last. A Content-Type
  // or Cache-Control given here is replaced in WriteJSONText when there is a body.
  for (const auto& f : reply.header) w.header().insert(f.name_string(), f.value());
  if (reply.body) return WriteJSONText(w, reply.status, *reply.body);
  w.WriteHeader(reply.status);
}

Result<void> ReadBody(const Request& req,
                      const std::function<Result<void>(std::string_view body)>& decode) {
  auto ct = req.header[http::field::content_type];
  // Matching the prefix admits parameters, as in "application/json; charset=utf-8".
  if (!ct.empty() && !std::string_view(ct).starts_with("application/json")) {
    return Refuse(415, "bad_request", "Content-Type must be application/json");
  }
  // Tested before decoding, so an oversized body never reaches `decode`.
  if (req.body_too_large) return Refuse(413, "payload_too_large", "request body exceeds 1 MiB");
  Result<void> r = decode(req.body);
  if (r.ok()) return Ok();
  // These two errors are sent with their own text; other decode failures get the "invalid JSON: "
  // prefix.
  if (Is(r.error(), ErrEmptyBody()) || Is(r.error(), ErrTrailingData())) {
    return Refuse(400, "bad_request", r.error().message());
  }
  return Refuse(400, "bad_request", "invalid JSON: " + r.error().message());
}

}  // namespace detail
}  // namespace zv::api
