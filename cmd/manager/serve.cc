#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/manager/app.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/manager/api/http/http_server.h"

namespace zv::manager {
namespace {

// A run of a fiber longer than this holds an I/O thread where it should wait (the server logs
// it). Code built with a sanitizer runs several times slower, and on a busy two-core test
// machine its threads wait tens of milliseconds for a core: there the limit is one that only a
// real block, not the build or the load, reaches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kFiberHoldLimit = std::chrono::milliseconds(250);
#else
constexpr auto kFiberHoldLimit = std::chrono::milliseconds(20);
#endif

}  // namespace

Result<void> Serve(const Context& ctx, const std::string& address,
                   std::shared_ptr<const api::Router> router, const log::Logger& logger,
                   std::chrono::nanoseconds shutdown_timeout,
                   const std::vector<std::string>& trusted_proxies) {
  api::ServerOptions opts;
  ZV_ASSIGN_OR_RETURN(opts.trusted_proxies, api::TrustedProxies::Parse(trusted_proxies));
  opts.read_timeout = std::chrono::seconds(15);
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(60);
  opts.max_header_bytes = 1 << 20;
  opts.fiber_hold_limit = kFiberHoldLimit;
  opts.log = logger;
  std::unique_ptr<api::Server> server = api::NewServer(std::move(router), opts);
  ZV_TRY(server->Listen(address));
  logger.Info("serving", {{"addr", server->Addr()}});

  // Written by the serving thread before it notifies, read only after the notification.
  std::optional<Result<void>> served;
  Notification stopped;
  std::jthread serving([&] {
    served = server->Serve();
    stopped.Notify();
  });

  if (stopped.Wait(ctx).ok()) {
    serving.join();
    Result<void> r = std::move(*served);
    if (!r.ok() && Is(r.error(), api::ErrServerClosed())) return Ok();
    return r;
  }

  logger.Info("shutting down", {{"timeout", Duration(shutdown_timeout)}});
  // The process context has ended: the shutdown gets a deadline of its own.
  auto [sctx, cancel] = WithTimeout(Context::Background(), shutdown_timeout);
  Result<void> r = server->Shutdown(sctx);
  cancel();
  // A failed shutdown has closed what was left, so Serve returns either way.
  serving.join();
  if (!r.ok()) {
    // A handler that ignores cancellation may still hold a worker: the server is left as
    // it is (still reachable, so no leak is reported) and the caller exits at once.
    static auto* abandoned = new std::vector<std::unique_ptr<api::Server>>();
    abandoned->push_back(std::move(server));
    return WrapErrorf(r.error(), "shutdown: {}", r.error().message());
  }
  return Ok();
}

}  // namespace zv::manager
