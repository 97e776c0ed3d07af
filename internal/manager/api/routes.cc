#include "internal/manager/api/routes.h"

#include <memory>
#include <stdexcept>

#include "internal/manager/api/errors.h"
#include "internal/manager/api/http/ip_limiter.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/http/router.h"

namespace zv::api {
namespace {

constexpr APIRoute kRoutes[] = {
    {"POST", "/auth/login", false, std::nullopt, "login"},
    {"POST", "/auth/logout", false, std::nullopt, "logout"},
    {"GET", "/auth/me", true, std::nullopt, "me"},
    {"GET", "/links", true, "links:read", "listLinks"},
    {"POST", "/links", true, "links:write", "createLink"},
    {"POST", "/links:bulk", true, "links:write", "bulkLinks"},
    {"GET", "/links/{code}", true, "links:read", "getLink"},
    {"PATCH", "/links/{code}", true, "links:write", "updateLink"},
    {"DELETE", "/links/{code}", true, "links:write", "deleteLink"},
    {"POST", "/links/{code}/expire", true, "links:write", "expireLink"},
    {"GET", "/links/{code}/stats", true, "links:read", "linkStats"},
    {"GET", "/expand/{code}", true, "links:read", "getLink"},
    {"GET", "/stats", true, "links:read", "globalStats"},
    {"GET", "/tokens", true, "tokens:admin", "listTokens"},
    {"POST", "/tokens", true, "tokens:admin", "createToken"},
    {"DELETE", "/tokens/{id}", true, "tokens:admin", "revokeToken"},
    {"GET", "/nodes", true, "nodes:admin", "listNodes"},
    {"POST", "/nodes", true, "nodes:admin", "registerNode"},
    {"GET", "/nodes/{name}", true, "nodes:admin", "getNode"},
    {"PATCH", "/nodes/{name}", true, "nodes:admin", "updateNode"},
    {"DELETE", "/nodes/{name}", true, "nodes:admin", "deleteNode"},
    {"POST", "/nodes/{name}/sync", true, "nodes:admin", "syncNode"},
};

// What the built handler keeps alive.
struct Built {
  Router root;
  std::shared_ptr<Router> api = std::make_shared<Router>();
  std::unique_ptr<IPLimiter> limiter;
  Handler handler;
};

}  // namespace

std::span<const APIRoute> APIRoutes() { return kRoutes; }

Result<Handler> NewRouterHandler(RouterOptions opts) {
  ZV_ASSIGN_OR_RETURN(TrustedProxies proxies, TrustedProxies::Parse(opts.trusted_proxies));
  auto b = std::make_shared<Built>();
  b->limiter = NewIPLimiter(opts.rate_limit.RPS, opts.rate_limit.Burst);

  Router& root = b->root;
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
  if (opts.live) {
    root.Handle("GET", "/health", opts.live);
    root.Handle("GET", "/healthz", opts.live);
  }
  if (opts.ready) {
    root.Handle("GET", "/ready", opts.ready);
    root.Handle("GET", "/readyz", opts.ready);
  }

  Router& api = *b->api;
  api.NotFound(not_found);
  api.MethodNotAllowed(wrong_method);
  for (const APIRoute& r : kRoutes) {
    auto h = opts.api_handlers.find(r.handler);
    if (h == opts.api_handlers.end() || !h->second) {
      throw std::invalid_argument("api: no handler " + std::string(r.handler));
    }
    if (!r.authenticated) {
      api.Handle(r.method, r.path, h->second);
      continue;
    }
    Router::Group g = api.With(opts.auth.authenticate).With(opts.auth.require_csrf);
    if (r.scope) g = g.With(opts.auth.require_scope(*r.scope));
    g.Handle(r.method, r.path, h->second);
  }
  root.Mount("/api/v1", b->api);
  if (opts.web) root.Handle("", "/*", opts.web);

  b->handler = root.Build();
  return Handler([b](ResponseWriter& w, Request& req) { b->handler(w, req); });
}

}  // namespace zv::api
