/*
 * Turns the manager's dependencies into a router by putting the services into one shared handler
 * object, filling in the router options around it and reporting both a missing service and a
 * refused option as std::invalid_argument.
 */
#include "internal/manager/api/api.h"

#include <stdexcept>

#include "internal/manager/api/errors.h"
#include "internal/manager/api/handlers.h"

namespace zv::api {

std::shared_ptr<const Router> New(Deps deps) {
  if (!deps.Links || !deps.Tokens || !deps.Stats || !deps.Nodes) {
    throw std::invalid_argument(
        "api: Deps.Links, Deps.Tokens, Deps.Stats and Deps.Nodes are required");
  }
  auto s = std::make_shared<detail::Handlers>(
      detail::Handlers{deps.Links, deps.Tokens, deps.Stats, deps.Nodes, deps.Southbound, deps.Auth,
                       deps.Log ? *deps.Log : log::Default(),
                       deps.PublicScheme.empty() ? std::string("https") : deps.PublicScheme});

  RouterOptions o;
  o.log = s->log;
  if (deps.RateLimit != nullptr) o.rate_limit = *deps.RateLimit;
  o.trusted_proxies = deps.TrustedProxies;
  o.live = health::Live;
  o.ready = health::Ready(deps.Ready, s->log);
  o.web = deps.Web;
  // A route names a member function of Handlers; the closure calls it on s and gives its result to
  // Respond. Capturing s by value keeps the handlers alive for as long as a route can be called.
  o.api_handler = [s](const APIRoute& r) -> Handler {
    return [s, m = r.handler](ResponseWriter& w, Request& req) {
      detail::Respond(s->log, w, req, ((*s).*m)(req));
    };
  };
  // Without Auth there is no session manager, which leaves bearer tokens as the way in.
  o.auth.authenticate = Authenticate(deps.Tokens, deps.Auth ? deps.Auth->Sessions : nullptr);
  o.auth.require_csrf = RequireCSRF;
  o.auth.require_scope = [](std::string_view scope) { return RequireScope(std::string(scope)); };

  Result<std::shared_ptr<const Router>> r = NewRouter(o);
  if (!r.ok()) throw std::invalid_argument("api: " + r.error().message());
  return std::move(r).value();
}

}  // namespace zv::api
