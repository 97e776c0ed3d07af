#include "internal/manager/api/routes.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "internal/manager/api/handlers.h"
#include "internal/manager/api/http/ip_limiter.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/http/router.h"

namespace zv::api {
namespace {

using H = detail::Handlers;

constexpr APIRoute kRoutes[] = {
    {"POST", "/auth/login", false, std::nullopt, &H::Login},
    {"POST", "/auth/logout", false, std::nullopt, &H::Logout},
    {"GET", "/auth/me", true, std::nullopt, &H::Me},
    {"GET", "/links", true, "links:read", &H::ListLinks},
    {"POST", "/links", true, "links:write", &H::CreateLink},
    {"POST", "/links:bulk", true, "links:write", &H::BulkLinks},
    {"GET", "/links/{code}", true, "links:read", &H::GetLink},
    {"PATCH", "/links/{code}", true, "links:write", &H::UpdateLink},
    {"DELETE", "/links/{code}", true, "links:write", &H::DeleteLink},
    {"POST", "/links/{code}/expire", true, "links:write", &H::ExpireLink},
    {"GET", "/links/{code}/stats", true, "links:read", &H::LinkStats},
    {"GET", "/expand/{code}", true, "links:read", &H::GetLink},
    {"GET", "/stats", true, "links:read", &H::GlobalStats},
    {"GET", "/tokens", true, "tokens:admin", &H::ListTokens},
    {"POST", "/tokens", true, "tokens:admin", &H::CreateToken},
    {"DELETE", "/tokens/{id}", true, "tokens:admin", &H::RevokeToken},
    {"GET", "/nodes", true, "nodes:admin", &H::ListNodes},
    {"POST", "/nodes", true, "nodes:admin", &H::RegisterNode},
    {"GET", "/nodes/{name}", true, "nodes:admin", &H::GetNode},
    {"PATCH", "/nodes/{name}", true, "nodes:admin", &H::UpdateNode},
    {"DELETE", "/nodes/{name}", true, "nodes:admin", &H::DeleteNode},
    {"POST", "/nodes/{name}/sync", true, "nodes:admin", &H::SyncNode},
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

bool WaitsOnlyForTheDatabase(const Request& req) {
  std::string_view p = req.path;
  if (!p.starts_with("/api/v1/")) return false;
  p.remove_prefix(8);
  auto under = [&p](std::string_view top) {
    return p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
  };
  if (under("links") || p == "links:bulk" || under("expand") || p == "stats") return true;
  if (p == "auth/me" || p == "auth/logout") return true;
  if (p == "tokens") return req.method == "GET";
  if (under("tokens")) return req.method == "DELETE";
  return false;
}

Result<Handler> NewRouterHandler(const RouterOptions& opts) {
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
    Handler h = opts.api_handler ? opts.api_handler(r) : nullptr;
    if (!h) {
      throw std::invalid_argument(fmt::format("api: no handler for {} {}", r.method, r.path));
    }
    if (!r.authenticated) {
      api.Handle(r.method, r.path, h);
      continue;
    }
    Router::Group g = api.With(opts.auth.authenticate).With(opts.auth.require_csrf);
    if (r.scope) g = g.With(opts.auth.require_scope(*r.scope));
    g.Handle(r.method, r.path, h);
  }
  root.Mount("/api/v1", b->api);
  if (opts.web) root.Handle("", "/*", opts.web);

  b->handler = root.Build();
  return Handler([b](ResponseWriter& w, Request& req) { b->handler(w, req); });
}

}  // namespace zv::api
