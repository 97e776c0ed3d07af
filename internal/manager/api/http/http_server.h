#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/http/router.h"

namespace zv::api {

struct ServerOptions {
  // From the first byte of a request (the accept, for a connection's first request) to the
  // end of its body.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);
  // From the same moment to the end of the header block.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // From the start of writing the answer to its end, however long the handler took.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // The request line and header fields together; more gets 431 and the connection closed.
  size_t max_header_bytes = 1 << 20;
  // What all connections together may hold of requests not yet handed to their handlers
  // (header blocks, chunk-size lines and trailers, kept bodies) beyond the first 16 KiB of
  // each, a 32nd of it (at least 1.5 MiB) for one client address; a connection that would
  // need more is answered 503 with Retry-After and closed.
  size_t max_buffered_bytes = 32 << 20;
  // Threads that read, parse and write, each with a share of the connections; 0 means one per
  // core.
  size_t io_threads = 0;
  // Threads of the worker lane (Lane::kWorker), so that blocking work never stalls the
  // sockets; they also run what a fiber hands off to block.
  size_t workers = 64;
  // Requests that may wait for a worker while all are busy; the next one is answered 503
  // with Retry-After and its connection closed. Requests of the fiber lane count as the
  // workers' do.
  size_t max_queued = 256;
  // Open connections in all, and from one client address (an IPv6 client by its /64); a
  // connection beyond either is answered 503 with Retry-After and closed before anything of
  // it is read. At the total cap a connection that holds no request in progress (waiting
  // for its first request, reading a header, or kept alive between requests) is closed to
  // make room first: one of the client address that holds the most connections, the one of
  // those that has waited longest. A new connection is refused only when every one is busy
  // with a request.
  size_t max_connections = 512;
  size_t max_connections_per_address = 64;
  // Connections beyond max_connections kept for health probes, at most one per client
  // address: such a connection may ask only for a request of the inline or priority lane
  // (anything else gets 503), and it closes after its answer.
  size_t probe_connections = 16;
  // Reverse proxies whose connections count toward the per-address cap as the client that
  // their latest request's forwarding headers name (ForwardedAddress), not as the proxy.
  TrustedProxies trusted_proxies;
  // Threads of the priority lane (Lane::kPriority).
  size_t priority_workers = 2;
  // A fiber that keeps its I/O thread longer than this in one run (from a resumption to its
  // next wait or its end) blocks where it must wait through internal/base/fiber.h: its first
  // such run is logged, once per request, as the warning "fiber held its I/O thread" with the
  // request's method and path ("route"), how long the run took ("held") and this limit
  // ("limit"). Zero times nothing.
  std::chrono::nanoseconds fiber_hold_limit = std::chrono::milliseconds(20);
  // Where the server's own records go.
  log::Logger log;
};

// "http: Server closed": what Serve gives after Shutdown.
const Error& ErrServerClosed();

// An HTTP/1.1 server over a router: one coroutine per connection on one of the I/O threads
// (the one that calls Serve and io_threads - 1 more), each request's handler chain in the lane
// of its route (see Lane), which the router tells once the request's header is read
// (Router::Resolve); a server over a plain handler runs every request on the workers.
// Keep-alive, the time-outs of ServerOptions, a minimum pace for bodies and answers,
// 100-continue, bodies up to kMaxBodyBytes kept (longer ones are flagged, read on for another
// mebibyte so that the connection can serve on, and beyond that cut off, the connection
// closing after the answer). A request whose client goes away (a reset, or a failed write,
// while its handler runs) has its context cancelled; a client that only closes its sending
// side still gets its answer. Listen, Serve and Shutdown may be called from different
// threads; Serve at most once.
class Server {
 public:
  virtual ~Server() = default;

  // Binds "host:port" (":port" for every address). Errors: "listen <address>: <cause>".
  virtual Result<void> Listen(const std::string& address) = 0;
  // The bound address, "host:port", after Listen.
  virtual std::string Addr() const = 0;
  // Accepts and serves until Shutdown; gives ErrServerClosed() then, or a failure.
  virtual Result<void> Serve() = 0;
  // Stops accepting, closes idle connections, lets requests in progress finish (their
  // connections close after the answer) and waits for every connection to end. When ctx ends
  // first, cancels the handlers' context, closes what is left, makes Serve return and gives
  // ctx's error at once; a handler that ignores the cancellation may then still hold a
  // worker, so the server must not be destroyed (the caller exits instead).
  virtual Result<void> Shutdown(const Context& ctx) = 0;
};

std::unique_ptr<Server> NewServer(std::shared_ptr<const Router> router, ServerOptions opts = {});
std::unique_ptr<Server> NewServer(Handler handler, ServerOptions opts = {});

}  // namespace zv::api
