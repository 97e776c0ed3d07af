#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/json_io.h"
#include "internal/manager/api/http/router.h"

namespace zv::api {
namespace detail {
struct Handlers;
}  // namespace detail

// A handler of the REST API: gives the answer to the request, or the error to answer with.
using APIHandler = Result<detail::Reply> (detail::Handlers::*)(Request& req) const;

// The per-client-address rate limit: tokens added per second and the bucket's capacity.
struct RateLimit {
  double RPS = 20;
  int Burst = 60;
};

// One route of the REST API under /api/v1. Routes without authentication take none of the
// authentication steps; the others take Authenticate, RequireCSRF and, when `scope` is set,
// RequireScope(scope), in this order, before `handler`.
struct APIRoute {
  std::string_view method;
  std::string_view path;
  // kFiber for a handler chain that waits for nothing but the manager's database and the
  // token check's derivations (which go to a worker by themselves): a fiber spares it two
  // hand-offs between threads, and Authenticate lets the database check the token in the
  // round trip of the first statement. kWorker where it blocks otherwise: sign-in (password
  // derivations, a directory), token creation (a derivation), the nodes (which it reaches).
  Lane lane;
  bool authenticated;
  std::optional<std::string_view> scope;
  APIHandler handler;
};

// The REST API's route table.
std::span<const APIRoute> APIRoutes();

// The steps of request authentication, built by the authentication code.
struct AuthSteps {
  Middleware authenticate;
  Middleware require_csrf;
  std::function<Middleware(std::string_view scope)> require_scope;
};

// Everything the router is assembled from. `api_handler` gives the HTTP handler of each
// route of the table. Health and console handlers may be left empty and are then not
// routed; an API route without its handler is a programming error.
struct RouterOptions {
  log::Logger log = log::Default();
  RateLimit rate_limit;
  // Addresses and networks of trusted reverse proxies; empty trusts none.
  std::vector<std::string> trusted_proxies;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  Handler live;   // GET /health and /healthz, inline: it must never block
  Handler ready;  // GET /ready and /readyz, on the priority pool
  Handler web;    // every other path, all methods, on the workers
  std::function<Handler(const APIRoute& route)> api_handler;
  AuthSteps auth;
};

// The manager's router: the eight middleware steps (request id, security headers, real
// client address, access log, recovery, per-address rate limit, deadline, request-id echo),
// then the root routes, the /api/v1 group and the console, each in its lane. Unknown methods
// answer 405, an unknown path under /api/v1 404 "no such route" (on a fiber), a known one
// with another method 405 "method not allowed"; the root answers the same when no console
// handler is given. Fails for a bad trusted-proxy entry; throws std::invalid_argument for a
// missing handler. The router is thread-safe and keeps what it was built from alive.
Result<std::shared_ptr<const Router>> NewRouter(const RouterOptions& opts);

}  // namespace zv::api
