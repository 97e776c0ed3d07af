#include "internal/manager/api/api.h"

#include <stdexcept>

#include "internal/manager/api/server.h"

namespace zv::api {

Handler New(Deps deps) {
  if (!deps.Links || !deps.Tokens || !deps.Stats || !deps.Nodes) {
    throw std::invalid_argument(
        "api: Deps.Links, Deps.Tokens, Deps.Stats and Deps.Nodes are required");
  }
  auto s = std::make_shared<detail::Server>(detail::Server{
      deps.Links, deps.Tokens, deps.Stats, deps.Nodes, deps.Southbound, deps.Auth,
      deps.Log ? *deps.Log : log::Default(),
      deps.PublicScheme.empty() ? std::string("https") : deps.PublicScheme});

  RouterOptions o;
  o.log = s->log;
  if (deps.RateLimit != nullptr) o.rate_limit = *deps.RateLimit;
  o.trusted_proxies = deps.TrustedProxies;
  o.live = health::Live;
  o.ready = health::Ready(deps.Ready, s->log);
  o.web = deps.Web;
  using Method = void (detail::Server::*)(ResponseWriter&, Request&) const;
  const std::pair<std::string_view, Method> handlers[] = {
      {"login", &detail::Server::Login},
      {"logout", &detail::Server::Logout},
      {"me", &detail::Server::Me},
      {"listLinks", &detail::Server::ListLinks},
      {"createLink", &detail::Server::CreateLink},
      {"bulkLinks", &detail::Server::BulkLinks},
      {"getLink", &detail::Server::GetLink},
      {"updateLink", &detail::Server::UpdateLink},
      {"deleteLink", &detail::Server::DeleteLink},
      {"expireLink", &detail::Server::ExpireLink},
      {"linkStats", &detail::Server::LinkStats},
      {"globalStats", &detail::Server::GlobalStats},
      {"listTokens", &detail::Server::ListTokens},
      {"createToken", &detail::Server::CreateToken},
      {"revokeToken", &detail::Server::RevokeToken},
      {"listNodes", &detail::Server::ListNodes},
      {"registerNode", &detail::Server::RegisterNode},
      {"getNode", &detail::Server::GetNode},
      {"updateNode", &detail::Server::UpdateNode},
      {"deleteNode", &detail::Server::DeleteNode},
      {"syncNode", &detail::Server::SyncNode},
  };
  for (const auto& [name, m] : handlers) {
    o.api_handlers[std::string(name)] = [s, m](ResponseWriter& w, Request& req) {
      ((*s).*m)(w, req);
    };
  }
  o.auth.authenticate =
      Authenticate(deps.Tokens, deps.Auth ? deps.Auth->Sessions : nullptr);
  o.auth.require_csrf = RequireCSRF;
  o.auth.require_scope = [](std::string_view scope) { return RequireScope(std::string(scope)); };

  Result<Handler> h = NewRouterHandler(std::move(o));
  if (!h.ok()) throw std::invalid_argument("api: " + h.error().message());
  return std::move(h).value();
}

}  // namespace zv::api
