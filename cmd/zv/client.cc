/*
 * Performs one JSON request against a REST API with libcurl and returns either the 2xx reply or an
 * Error. NewClient fixes the base URL, token and time limit; each Send then builds a fresh curl
 * handle and header list, so calls share no connection state. Collect gathers the answer into a
 * Sink under a size limit, and Send afterwards tells an oversized answer, a failed transfer and a
 * non-2xx status apart, in that order. The last becomes an APIError, with its text taken from the
 * JSON error body or, failing that, from ReasonPhrase.
 */
#include "cmd/zv/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/base/version.h"
#include "internal/manager/api/rest/client_marker.h"

namespace zv::cli {
namespace {

// The API's error body as a client reads it.
struct ErrorBody {
  // These start empty, so Send can tell by an empty code that the body held no API error.
  std::string error;
  std::string code;
  std::string request_id;
  std::string timestamp;
};

void ReadFields(ObjectReader& r, ErrorBody& v) {
  r.Field("error", &v.error);
  r.Field("code", &v.code);
  r.Field("request_id", &v.request_id);
  r.Field("timestamp", &v.timestamp);
}

// Frees the handle on each return path of Send.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer has gathered; too_large lets Send know that Collect, not the network, ended
// it.
struct Sink {
  std::string body;
  bool too_large = false;
};

// libcurl calls this once per piece of the body, so the limit applies to the running sum. A piece
// that reaches kMaxAnswerBytes exactly is kept; one byte more and the whole piece is dropped.
// Returning anything but len makes the transfer fail.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxAnswerBytes) {
    sink->too_large = true;
    return 0;  // ends the transfer: more is not read
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

// A 404 without a request id reads "Not Found (404 http_error)"; with one, ", request ID" follows
// the code.
std::string APIError::Text() const {
  if (request_id.empty()) return fmt::format("{} ({} {})", message, status, code);
  return fmt::format("{} ({} {}, request {})", message, status, code, request_id);
}

Error MakeAPIError(APIError e) {
  // The text must be built before e is moved into the detail.
  std::string text = e.Text();
  return Error::WithDetail(std::move(text), std::move(e));
}

// Gives an empty string for a status not listed, such as 599.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The parts are joined as they stand, so a path given to Send must bring its own leading slash.
// The 15 seconds are an upper bound that a context's deadline can shorten.
Client NewClient(std::string_view url, std::string token) {
  return Client(std::string(url) + "/api/v1", std::move(token), std::chrono::seconds(15));
}

// A null in means no JSON body.
Result<Reply> Client::Send(const Context& ctx, std::string_view method, std::string_view path,
                           const boost::json::value* in) {
  ZV_TRY(ctx.Err());
  auto timeout = timeout_;
  if (auto left = ctx.Remaining()) {
    // Rounds up, so 1.2 ms left becomes 2 ms and a fraction of a millisecond does not become 0.
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*left));
  }
  std::string body;
  if (in != nullptr) body = EncodeJSON(*in);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("http client: cannot initialise libcurl");
  CURL* c = curl.get();
  std::string url = base_ + std::string(path);
  // A string_view need not end in a null byte, which libcurl's string options require.
  std::string method_s(method);
  // Zeroed so that an empty buffer later means libcurl wrote no message of its own.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;

  curl_slist* raw = nullptr;
  for (const std::string& h :
       {"Authorization: Bearer " + token_, "X-Requested-With: " + std::string(api::kClientMarker),
        std::string("Accept: application/json"),
        // An empty value removes a header libcurl would add on its own.
        std::string(in != nullptr ? "Content-Type: application/json" : "Content-Type:"),
        std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(raw, h.c_str());
    // A failed append leaves the old list allocated, and no unique_ptr owns it yet.
    if (next == nullptr) {
      curl_slist_free_all(raw);
      return Error("http client: out of memory");
    }
    raw = next;
  }
  // libcurl keeps only a pointer to the list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Any other scheme in the URL, such as file, makes the transfer fail.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl takes 0 as no limit at all, hence the floor of 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::string agent = "zv/" + std::string(kVersion);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (in != nullptr || method == "POST" || method == "PUT" || method == "PATCH") {
    // A body, possibly empty, so that the length is always sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // libcurl does not copy the body, so it must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // POSTFIELDS alone would send POST; this puts PUT or PATCH in its place.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_s.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_s.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Checked before rc, because the abort in Collect also sets rc, to a plain write error that
  // would hide the cause.
  if (sink.too_large) {
    return Errorf("read response body: answer larger than {} bytes", kMaxAnswerBytes);
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error(std::move(msg));
  }

  Reply r{static_cast<int>(status), std::move(sink.body)};
  // Redirects are not followed, so a 301 ends here as an error too.
  if (r.status < 200 || r.status > 299) {
    ErrorBody eb;
    // An answer that is not the API's own, such as a proxy's HTML page, falls through to the
    // generic error: a 502 then reads "Bad Gateway (502 http_error)".
    if (DecodeAnswer(r.body, eb).ok() && !eb.code.empty()) {
      return MakeAPIError({r.status, eb.code, eb.error, eb.request_id});
    }
    return MakeAPIError({r.status, "http_error", std::string(ReasonPhrase(r.status)), ""});
  }
  return r;
}

}  // namespace zv::cli
