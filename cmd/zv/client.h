#pragma once

// The HTTP client of zv: one request per call to the manager's REST API under /api/v1, over
// libcurl, with the API token as bearer and the client marker on every request.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace zv::cli {

// A failed API call, the typed detail of the Error that Do returns for a status outside
// 200..299. code is the API's error code, or "http_error" for an answer that is not the
// API's error body (message is then the status's reason phrase).
struct APIError {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;

  // "link not found: abc (404 not_found, request r-17)"; without an id
  // "link not found: abc (404 not_found)".
  std::string Text() const;
};

// An Error whose text is e.Text() and whose detail is e.
Error MakeAPIError(APIError e);

// The standard reason phrase of an HTTP status ("Bad Gateway"), empty for unknown ones.
std::string_view ReasonPhrase(int status);

// What a successful call got: the status (200..299) and the raw body.
struct Reply {
  int status = 0;
  std::string body;
};

// The largest answer read; a longer one is an error.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

// Sends requests to base (the configured URL followed by "/api/v1"). Each request is bounded
// by the client's time-out (connection, headers and body together) and by the context's
// deadline, whichever ends first. Not thread-safe; one request at a time.
class Client {
 public:
  Client(std::string base, std::string token, std::chrono::milliseconds timeout)
      : base_(std::move(base)), token_(std::move(token)), timeout_(timeout) {}

  // Sends method to base + path (path begins with "/" and may carry a query), with `in`
  // as the JSON body when given, and reads the answer. Errors: a transport failure with
  // libcurl's own message; an answer larger than kMaxAnswerBytes; a status outside
  // 200..299 as an APIError (see MakeAPIError); on success, when `out` is given,
  // "decode response: empty answer" for an empty body other than a 204's, and
  // "decode response: <fault>" when the body does not decode into it (keys it does not know
  // are ignored).
  template <typename Out = std::nullptr_t>
  Result<Reply> Do(const Context& ctx, std::string_view method, std::string_view path,
                   const boost::json::value* in, Out* out = nullptr) {
    ZV_ASSIGN_OR_RETURN(Reply r, Send(ctx, method, path, in));
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      // Only a 204 may come without the record; any other success needs its body.
      if (out != nullptr && r.body.empty() && r.status != 204) {
        return Error("decode response: empty answer");
      }
      if (out != nullptr && !r.body.empty()) {
        if (Result<void> d = DecodeAnswer(r.body, *out); !d.ok()) {
          return WrapErrorf(d.error(), "decode response: {}", d.error().message());
        }
      }
    }
    return r;
  }

  const std::string& base() const { return base_; }

 private:
  Result<Reply> Send(const Context& ctx, std::string_view method, std::string_view path,
                     const boost::json::value* in);

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// A client of the manager at `url` with the given API token and a 15 s time-out per request.
Client NewClient(std::string_view url, std::string token);

}  // namespace zv::cli
