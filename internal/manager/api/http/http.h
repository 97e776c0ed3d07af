#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace zv::api {

// Where a request's handler chain runs. Each route names its lane (Router::Handle); the
// server reads the lane of the request's route before the chain starts.
enum class Lane {
  // Right on the I/O thread that read the request, neither queued nor counted with the
  // others, so that it answers while every pool is busy: it must never block.
  kInline,
  // On a small pool of its own, neither queued behind nor counted with the others, so that
  // it answers while every worker is busy: it may block, briefly.
  kPriority,
  // As a fiber on the I/O thread that read the request, which the fiber gives to the others
  // while it waits: it must block only through internal/base/fiber.h (as the PostgreSQL
  // layer's and a Context's waits do; fiber::Blocking runs anything else on a worker).
  // Counted and bounded with the workers' requests.
  kFiber,
  // On the worker pool: it may block.
  kWorker,
};

class ResponseWriter;

// One HTTP request as the handlers see it: the request line, the header fields, the body
// (read whole before the handler runs, at most kMaxBodyBytes of it), the client address and
// the request's context. Middleware may replace `ctx` and `remote_addr` before passing the
// request on. Owned by the connection that read it; used by one thread at a time.
struct Request {
  Request() = default;
  // A request whose context starts as `c` (the server gives its I/O thread's).
  explicit Request(Context c) : ctx(std::move(c)) {}

  std::string method;  // as sent; letter case counts
  std::string target;  // the request target: path and query
  std::string path;    // the path of the target, without the query
  boost::beast::http::fields header;
  std::string body;
  // Set when the body was longer than kMaxBodyBytes; `body` then holds its first bytes.
  bool body_too_large = false;
  // "host:port" ("[v6]:port") of the connection's peer, or the address that the real-client
  // step found ("203.0.113.7", without port).
  std::string remote_addr;
  Context ctx = Context::Background();
  // The path parameters of the matched route ("code" of /links/{code}).
  std::map<std::string, std::string, std::less<>> params;
  // The lane of the request's route, set by the router when it matches the request; a
  // request that no router matched runs on the workers.
  Lane lane = Lane::kWorker;
  // The handler that Router::Resolve chose for the request, which that router's handler then
  // runs without matching again; nullptr until then.
  const std::function<void(ResponseWriter&, Request&)>* route = nullptr;

  // The value of a path parameter, empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
};

// The largest request body kept in memory (1 MiB).
inline constexpr size_t kMaxBodyBytes = 1 << 20;

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A step around a handler: given the next one, gives the handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

// A verdict on a request that can only come after its handler answered (a bearer token whose
// check travels with the request's first statement): asked with the request's context once
// the route's steps and handler returned, it gives nothing when the answer stands, or the
// handler that answers in its place.
using DeferredVerdict = std::function<Handler(const Context& ctx)>;

// The answer to one request, collected in memory and sent once the handler chain returns.
// It records the first status written and the number of body bytes; a later status is
// dropped, so an answer that has begun keeps its status. An answer may depend on a
// DeferredVerdict that a step registered (Defer) before it ran the steps within it: the
// router settles it (Settle) when the matched route returns, still inside the router's own
// steps, so that the access record, the deadline and the recovery see the final answer, and
// while the request's context, which the verdict may need, still lives. Not thread-safe.
class ResponseWriter {
 public:
  boost::beast::http::fields& header() { return header_; }
  const boost::beast::http::fields& header() const { return header_; }

  // Sends the status; only the first call counts.
  void WriteHeader(unsigned status);
  // Appends to the body, sending 200 first when no status was sent.
  void Write(std::string_view data);

  // Makes the answer stand only if `verdict` holds: when it gives a handler, what was
  // written after this call (status, body, and the headers as they are now) is taken back
  // and that handler answers instead. One per answer; a second throws std::logic_error.
  void Defer(DeferredVerdict verdict);
  // Asks the deferred verdict, if one is pending, with `req.ctx`, and answers as it says.
  void Settle(Request& req);

  // The status sent, 0 while none was.
  unsigned status() const { return status_; }
  size_t bytes() const { return body_.size(); }
  bool written() const { return status_ != 0; }
  const std::string& body() const { return body_; }

 private:
  struct Deferred {
    DeferredVerdict verdict;
    // The header fields as they were when the verdict was deferred, each name and value
    // behind its length, in their order: one allocation for the whole set, where a copy of
    // the fields would make one for each field of every answer that defers, and only a
    // refusal needs them back.
    std::string header;
  };

  boost::beast::http::fields header_;
  unsigned status_ = 0;
  std::string body_;
  std::optional<Deferred> deferred_;
};

// `h` wrapped in `steps`, the first outermost.
Handler Chain(const std::vector<Middleware>& steps, Handler h);

// Thrown by a handler to drop its answer and close the connection without one; the recovery
// step lets it through and the server answers nothing.
struct AbortResponse {};

}  // namespace zv::api
