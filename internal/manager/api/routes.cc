/*
 * Builds the manager's HTTP router from one compile-time table of API routes. A request passes the
 * root's middleware, then goes to a health route, to the API router mounted under /api/v1, or to
 * the console handler. Inside the API router each route gets its own chain: the client marking
 * first, then, where the table asks for it, authentication, the CSRF check and a scope check, then
 * the handler. Routers and rate limiter live in one shared block, which the returned pointer keeps
 * alive.
 */
#include "internal/manager/api/routes.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "internal/base/netaddr.h"
#include "internal/manager/api/handlers.h"
#include "internal/manager/api/http/ip_limiter.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/http/router.h"
#include "internal/manager/service/actor.h"

namespace zv::api {
namespace {

using H = detail::Handlers;
constexpr Lane kFiber = Lane::kFiber;
constexpr Lane kWorker = Lane::kWorker;

// A row gives method, path below the mount point, lane, whether sign-in is needed, the scope and
// the handler. A scope of nullopt on an authenticated row, as for /auth/me, means that any
// signed-in caller may use it. Two paths may share one handler, as /expand/{code} and
// /links/{code} do.
constexpr APIRoute kRoutes[] = {
    {"POST", "/auth/login", kWorker, false, std::nullopt, &H::Login},
    {"POST", "/auth/logout", kFiber, false, std::nullopt, &H::Logout},
    {"GET", "/auth/me", kFiber, true, std::nullopt, &H::Me},
    {"GET", "/links", kFiber, true, "links:read", &H::ListLinks},
    {"POST", "/links", kFiber, true, "links:write", &H::CreateLink},
    {"POST", "/links:bulk", kFiber, true, "links:write", &H::BulkLinks},
    {"GET", "/links/{code}", kFiber, true, "links:read", &H::GetLink},
    {"PATCH", "/links/{code}", kFiber, true, "links:write", &H::UpdateLink},
    {"DELETE", "/links/{code}", kFiber, true, "links:write", &H::DeleteLink},
    {"POST", "/links/{code}/expire", kFiber, true, "links:write", &H::ExpireLink},
    {"GET", "/links/{code}/stats", kFiber, true, "links:read", &H::LinkStats},
    {"GET", "/expand/{code}", kFiber, true, "links:read", &H::GetLink},
    {"GET", "/stats", kFiber, true, "links:read", &H::GlobalStats},
    {"GET", "/tokens", kFiber, true, "tokens:admin", &H::ListTokens},
    {"POST", "/tokens", kWorker, true, "tokens:admin", &H::CreateToken},
    {"DELETE", "/tokens/{id}", kFiber, true, "tokens:admin", &H::RevokeToken},
    {"GET", "/nodes", kWorker, true, "nodes:admin", &H::ListNodes},
    {"POST", "/nodes", kWorker, true, "nodes:admin", &H::RegisterNode},
    {"GET", "/nodes/{name}", kWorker, true, "nodes:admin", &H::GetNode},
    {"PATCH", "/nodes/{name}", kWorker, true, "nodes:admin", &H::UpdateNode},
    {"DELETE", "/nodes/{name}", kWorker, true, "nodes:admin", &H::DeleteNode},
    {"POST", "/nodes/{name}/sync", kWorker, true, "nodes:admin", &H::SyncNode},
};

// The database work of an API request counts as its client's, by address: one client cannot
// take every pooled connection while others wait.
Handler ByClient(Handler next) {
  // The context is replaced before next runs, so the authentication steps further in already count
  // as this client's work.
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    req.ctx = service::WithClient(req.ctx, ClientKey(HostOf(req.remote_addr)));
    next(w, req);
  };
}

// What the router keeps alive.
struct Built {
  Router root;
  std::shared_ptr<Router> api = std::make_shared<Router>();
  std::unique_ptr<IPLimiter> limiter;
};

}  // namespace

// The span points into static storage, so callers may keep it as long as the program runs.
std::span<const APIRoute> APIRoutes() { return kRoutes; }

Result<std::shared_ptr<const Router>> NewRouter(const RouterOptions& opts) {
  // Parsed before anything is built: a bad entry returns its error from here and leaves nothing to
  // undo.
  ZV_ASSIGN_OR_RETURN(TrustedProxies proxies, TrustedProxies::Parse(opts.trusted_proxies));
  auto b = std::make_shared<Built>();
  b->limiter = NewIPLimiter(opts.rate_limit.RPS, opts.rate_limit.Burst);

  Router& root = b->root;
  // The order matters: RealIP comes before the access log and the limiter, which would otherwise
  // see a proxy's address in place of the client's.
  root.Use(RequestID());
  root.Use(SecurityHeaders());
  root.Use(RealIP(std::move(proxies)));
  root.Use(AccessLog(opts.log));
  root.Use(Recovery(opts.log));
  root.Use(b->limiter->Step());
  root.Use(Deadline(opts.request_timeout));
  root.Use(RequestIDEcho());
  root.RefuseUnknownMethods();

  Handler not_found = [](ResponseWriter& w, Request& req) {
    detail::WriteError(w, req, 404, "not_found", "no such route");
  };
  Handler wrong_method = [](ResponseWriter& w, Request& req) {
    detail::WriteError(w, req, 405, "method_not_allowed", "method not allowed");
  };
  root.NotFound(not_found);
  root.MethodNotAllowed(wrong_method);
  // Health and readiness answer even while every worker is busy: liveness right on the I/O
  // threads, readiness (which pings the database) on a pool of its own.
  if (opts.live) {
    root.Handle("GET", "/health", Lane::kInline, opts.live);
    root.Handle("GET", "/healthz", Lane::kInline, opts.live);
  }
  if (opts.ready) {
    root.Handle("GET", "/ready", Lane::kPriority, opts.ready);
    root.Handle("GET", "/readyz", Lane::kPriority, opts.ready);
  }

  Router& api = *b->api;
  api.NotFound(not_found);
  api.MethodNotAllowed(wrong_method);
  for (const APIRoute& r : kRoutes) {
    // An unset api_handler and one that returns an empty handler both end in the throw below, so a
    // gap in the wiring shows at start and not at the first request.
    Handler h = opts.api_handler ? opts.api_handler(r) : nullptr;
    if (!h) {
      throw std::invalid_argument(fmt::format("api: no handler for {} {}", r.method, r.path));
    }
    if (!r.authenticated) {
      api.With(ByClient).Handle(r.method, r.path, r.lane, h);
      continue;
    }
    // For GET /links the chain is ByClient, authenticate, require_csrf,
    // require_scope("links:read"), handler.
    Router::Group g = api.With(ByClient).With(opts.auth.authenticate).With(opts.auth.require_csrf);
    if (r.scope) g = g.With(opts.auth.require_scope(*r.scope));
    g.Handle(r.method, r.path, r.lane, h);
  }
  // A path that no API route names is answered at once: a fiber spares it the hand-offs.
  root.Mount("/api/v1", Lane::kFiber, b->api);
  // The empty method stands for all methods; the console takes what neither the root routes nor
  // the mount claim.
  if (opts.web) root.Handle("", "/*", Lane::kWorker, opts.web);
  // An aliasing shared_ptr: it points at the root router but shares ownership of the whole Built
  // block, so the API router and limiter live as long as the caller holds it.
  return std::shared_ptr<const Router>(b, &b->root);
}

}  // namespace zv::api
