#include "internal/manager/api/http/middleware.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/manager/api/http/json_io.h"

namespace zv::api {
namespace http = boost::beast::http;

namespace {

const ContextKey<std::string> kRequestIDKey{"request id"};

std::string MakePrefix() {
  char host[256] = {};
  std::string name = "localhost";
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
  // The standard Base64 alphabet without "+" and "/".
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out = name + "/";
  for (int i = 0; i < 10; ++i) out += kAlphabet[pick(rd)];
  return out;
}

const std::string& Prefix() {
  static const std::string p = MakePrefix();
  return p;
}

std::atomic<uint64_t> request_seq{0};

constexpr size_t kMaxRequestIDBytes = 200;

// The request id that `ctx` holds, empty when none; valid while `ctx` is.
std::string_view RequestIDOf(const Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? std::string_view(*id) : std::string_view();
}

// Whether a client's id can be echoed as it stands: it goes into a header, the log and
// JSON bodies, so it must be short UTF-8 text without control characters.
bool UsableRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes || !ValidUTF8(id)) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view ForwardedClient(std::string_view header, const TrustedProxies& proxies) {
  // Proxies append the address they received from; only the entries that trusted proxies
  // wrote can be believed, so the walk goes from the right and stops at the first that no
  // trusted proxy sent. When every entry is a trusted proxy, the left-most is the client.
  std::string_view entry;
  while (true) {
    size_t comma = header.rfind(',');
    entry = TrimBlanks(comma == std::string_view::npos ? header : header.substr(comma + 1));
    if (comma == std::string_view::npos || !proxies.Contains(entry)) return entry;
    header = header.substr(0, comma);
  }
}

std::string RequestIDFromContext(const Context& ctx) { return std::string(RequestIDOf(ctx)); }

std::string NextRequestID() {
  const uint64_t n = request_seq.fetch_add(1) + 1;
  // "<prefix>-" and the number in at least six digits, put together by hand: every request
  // without an id of its own makes one.
  char digits[20];
  const size_t len =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  const std::string& prefix = Prefix();
  std::string id;
  id.reserve(prefix.size() + 1 + std::max<size_t>(len, 6));
  id += prefix;
  id += '-';
  if (len < 6) id.append(6 - len, '0');
  id.append(digits, len);
  return id;
}

Middleware RequestID() {
  Prefix();  // fixed at start, not on the first request
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string id(req.header["X-Request-Id"]);
      if (!UsableRequestID(id)) id = NextRequestID();
      req.ctx = WithValue(req.ctx, kRequestIDKey, std::move(id));
      next(w, req);
    };
  };
}

Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) {
      auto& h = w.header();
      h.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
      h.set("X-Content-Type-Options", "nosniff");
      h.set("Referrer-Policy", "strict-origin-when-cross-origin");
      h.set("X-Frame-Options", "DENY");
      h.set("Cross-Origin-Opener-Policy", "same-origin");
      next(w, req);
    };
  };
}

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& e : entries) {
    std::optional<IPNetwork> net = ParseNetwork(e);
    if (!net) return Errorf("trusted proxy {}: not an IP address or CIDR network", Quote(e));
    out.nets_.push_back(*net);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  std::optional<IPAddress> a = ParseIP(ip);
  if (!a) return false;
  for (const IPNetwork& n : nets_) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

std::string_view HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() &&
        address[close + 1] == ':') {
      return address.substr(1, close - 1);
    }
    return address;
  }
  size_t colon = address.rfind(':');
  // More than one colon without brackets: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

std::optional<std::string> ForwardedAddress(const http::fields& header,
                                            const TrustedProxies& proxies) {
  std::string value;
  bool forwarded = false;
  // Proxies may add a line of their own rather than extend the client's: the lines make
  // one list, in order.
  auto [first, last] = header.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    if (forwarded) value += ',';
    value += it->value();
    forwarded = true;
  }
  if (forwarded) {
    // A client can send any of the three; only the chain that the proxies extend tells
    // which entry they received, so without it the others are taken as the proxy's own.
    value = std::string(ForwardedClient(value, proxies));
  } else {
    for (std::string_view name : {"True-Client-IP", "X-Real-IP"}) {
      if (auto it = header.find(name); it != header.end()) {
        value = std::string(it->value());
        break;
      }
    }
  }
  if (value.empty() || !ParseIP(value)) return std::nullopt;
  return value;
}

Middleware RealIP(TrustedProxies proxies) {
  return [proxies = std::move(proxies)](Handler next) -> Handler {
    return [proxies, next = std::move(next)](ResponseWriter& w, Request& req) {
      if (!proxies.empty() && proxies.Contains(HostOf(req.remote_addr))) {
        if (auto client = ForwardedAddress(req.header, proxies)) req.remote_addr = *client;
      }
      next(w, req);
    };
  };
}

Middleware AccessLog(log::Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& req) {
      auto start = std::chrono::steady_clock::now();
      // The record is written also when a later step throws AbortResponse.
      struct Record {
        const log::Logger& logger;
        const ResponseWriter& w;
        const Request& req;
        std::chrono::steady_clock::time_point start;
        ~Record() {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
          // Every request writes one: its texts are borrowed from the request, not copied.
          logger.Info("request", {{"method", std::string_view(req.method)},
                                  {"path", std::string_view(req.path)},
                                  {"status", static_cast<int64_t>(w.status())},
                                  {"bytes", static_cast<int64_t>(w.bytes())},
                                  {"dur_ms", static_cast<int64_t>(ms)},
                                  {"ip", std::string_view(req.remote_addr)},
                                  {"req_id", RequestIDOf(req.ctx)}});
        }
      } record{logger, w, req, start};
      next(w, req);
    };
  };
}

Middleware Recovery(log::Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string what;
      try {
        next(w, req);
        return;
      } catch (const AbortResponse&) {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger.Error("panic",
                   {{"err", what}, {"path", req.path}, {"req_id", RequestIDFromContext(req.ctx)}});
      detail::Internal(w, req);  // dropped when the handler had begun its answer
    };
  };
}

Middleware Deadline(std::chrono::nanoseconds timeout) {
  return [timeout](Handler next) -> Handler {
    return [timeout, next = std::move(next)](ResponseWriter& w, Request& req) {
      Context parent = req.ctx;
      auto [ctx, cancel] = WithTimeout(parent, timeout);
      req.ctx = ctx;
      next(w, req);
      Result<void> err = ctx.Err();
      if (!err.ok() && Is(err.error(), ErrDeadlineExceeded()) && !w.written()) {
        w.WriteHeader(504);
      }
      cancel();
    };
  };
}

Middleware RequestIDEcho() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) {
      // Borrowed from the context, which outlives the call: the header takes its own copy.
      std::string_view id = RequestIDOf(req.ctx);
      if (!id.empty()) w.header().set("X-Request-Id", id);
      next(w, req);
    };
  };
}

}  // namespace zv::api
