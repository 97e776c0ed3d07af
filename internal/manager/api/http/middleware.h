#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"

namespace zv::api {

// The request's id, or empty before the request-id step has run.
std::string RequestIDFromContext(const Context& ctx);

// Takes X-Request-Id as the request's id, as it stands, when it is 1 to 200 bytes of UTF-8
// without control characters; otherwise makes one: a prefix
// fixed at process start ("<host>/<ten letters or digits>"), "-", and a process-wide sequence
// number of at least six digits. The id goes into the request's context.
Middleware RequestID();
// The id that RequestID makes next (advances the sequence); for tests.
std::string NextRequestID();

// Sets the five security headers, replacing any value, before the next step runs.
Middleware SecurityHeaders();

// The reverse proxies whose forwarding headers count, from addresses and CIDR networks.
// Thread-safe to read after construction.
class TrustedProxies {
 public:
  // Fails with "trusted proxy %q: not an IP address or CIDR network".
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);
  // Whether `ip` (an address without port) lies in one of the networks.
  bool Contains(std::string_view ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<IPNetwork> nets_;
};

// The client's entry of an X-Forwarded-For value: the right-most that is no trusted proxy
// (blanks around it trimmed), or the left-most when every entry is one.
std::string_view ForwardedClient(std::string_view header, const TrustedProxies& proxies);

// The client address that the forwarding headers of a request from a trusted proxy name:
// with X-Forwarded-For present (all its lines as one list), its ForwardedClient entry;
// otherwise True-Client-IP, else X-Real-IP. Nothing when the value that decides is no IP
// address. The caller has checked that the connection comes from a trusted proxy.
std::optional<std::string> ForwardedAddress(const boost::beast::http::fields& header,
                                            const TrustedProxies& proxies);

// For a connection from a trusted proxy, the ForwardedAddress of the request, when there is
// one, replaces the client address. Requests from elsewhere keep their connection's address.
Middleware RealIP(TrustedProxies proxies);

// The host part of "host:port" or "[v6]:port"; the whole text when it has no port.
std::string_view HostOf(std::string_view address);

// Logs one "request" record at info after the next step returns: method, path, status (0
// when nothing was written), bytes, dur_ms, ip, req_id.
Middleware AccessLog(log::Logger logger);

// Turns an exception that escapes the next step into a "panic" record at error (err, path,
// req_id) and a 500 "internal error" answer. AbortResponse passes through unanswered.
Middleware Recovery(log::Logger logger);

// Gives the request's context a deadline `timeout` from now; when the next step returns
// after the deadline without having written anything, answers 504 with an empty body.
Middleware Deadline(std::chrono::nanoseconds timeout);

// Sets X-Request-Id to the request's id.
Middleware RequestIDEcho();

}  // namespace zv::api
