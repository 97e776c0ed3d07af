#include <boost/json.hpp>

#include "cmd/manager/app.h"
#include "internal/manager/api/errors.h"
#include "internal/manager/api/routes.h"

namespace zv::manager {

namespace {
constexpr auto kReadyTimeout = std::chrono::seconds(3);
}  // namespace

// The router with the health endpoints; the REST routes answer 503 until their handlers
// are wired in here.
Result<api::Handler> NewHandler(const App& app) {
  api::RouterOptions opts;
  opts.log = app.log;
  opts.trusted_proxies = app.cfg.trusted_proxies;
  opts.live = [](api::ResponseWriter& w, api::Request&) {
    api::detail::WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
  };
  std::shared_ptr<pg::Pool> db = app.db;
  opts.ready = [db](api::ResponseWriter& w, api::Request& req) {
    auto [ctx, cancel] = WithTimeout(req.ctx, kReadyTimeout);
    auto r = db->Ping(ctx);
    cancel();
    if (!r.ok()) {
      api::detail::WriteJSON(
          w, 503, boost::json::object{{"status", "not ready"}, {"error", r.error().message()}});
      return;
    }
    api::detail::WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
  };
  api::Handler unavailable = [](api::ResponseWriter& w, api::Request& req) {
    api::detail::WriteError(w, req, 503, "unavailable", "not available");
  };
  for (const api::APIRoute& r : api::APIRoutes())
    opts.api_handlers[std::string(r.handler)] = unavailable;
  api::Middleware pass = [](api::Handler next) { return next; };
  opts.auth.authenticate = pass;
  opts.auth.require_csrf = pass;
  opts.auth.require_scope = [pass](std::string_view) { return pass; };
  return api::NewRouterHandler(std::move(opts));
}

}  // namespace zv::manager
