/*
 * Turns the started application's services and configuration into the manager's HTTP router. The
 * sign-in part is built first, so an unknown mode or a refused list of static users ends the
 * construction with an error before a router exists. Mode "off" is a success with an empty sign-in
 * part, which the router receives as it is. The readiness check pings the application's database
 * pool each time it is called.
 */
#include <memory>
#include <optional>

#include "cmd/manager/app.h"
#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/manager/api/api.h"
#include "internal/manager/api/authn.h"
#include "internal/manager/auth/ldap.h"
#include "internal/manager/auth/login_limiter.h"
#include "internal/manager/auth/session.h"
#include "internal/manager/auth/static.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/ports.h"
#include "internal/pg/pg.h"
#include "web/web.h"

namespace zv::manager {

namespace {

constexpr int kLoginAttemptsPerMinute = 5;

// The sign-in parts of the configured mode; nothing for "off".
Result<std::optional<api::AuthDeps>> BuildAuth(const config::Config& cfg,
                                               const store::Client& client,
                                               const log::Logger& logger) {
  const std::string& mode = cfg.auth.mode;
  // The empty optional travels inside a successful Result, so the caller can tell "off" from an
  // error.
  if (mode == "off") return std::optional<api::AuthDeps>();
  api::AuthDeps deps;
  if (mode == "ldap") {
    deps.Authenticator = std::make_shared<auth::LDAP>(auth::NewLDAP(cfg.auth.ldap, logger));
  } else if (mode == "static") {
    ZV_ASSIGN_OR_RETURN(auth::Static st, auth::NewStatic(cfg.auth.static_users));
    deps.Authenticator = std::make_shared<auth::Static>(std::move(st));
  } else {
    return Errorf("unsupported auth.mode {}", Quote(mode));
  }
  bool secure = !(mode == "static" && config::IsLoopback(cfg.listen));
  deps.Sessions = std::make_shared<auth::SessionManager>(
      auth::NewSessionManager(cfg.auth.session_secret, cfg.auth.session_ttl, secure));
  deps.Limiter = auth::NewLoginLimiter(kLoginAttemptsPerMinute);
  deps.Mode = mode;
  // Sign-in events are written outside any transaction; a failed write does not stop the
  // sign-in.
  deps.Audit = [client, logger](const Context& ctx, std::string_view action,
                                std::string_view target) {
    // This runs long after BuildAuth has returned, hence the captures of client and logger by
    // value.
    if (auto r = service::Audit(ctx, client, action, target); !r.ok()) {
      logger.Warn("audit", {{"action", action}, {"err", r.error()}});
    }
  };
  return std::optional<api::AuthDeps>(std::move(deps));
}

}  // namespace

Result<std::shared_ptr<const api::Router>> NewRouter(const App& app) {
  ZV_ASSIGN_OR_RETURN(std::optional<api::AuthDeps> auth_deps,
                      BuildAuth(app.cfg, app.client, app.log));
  api::Deps deps;
  deps.Links = app.links;
  deps.Tokens = app.tokens;
  deps.Stats = app.stats;
  deps.Nodes = app.nodes;
  deps.Log = app.log;
  deps.Southbound = app.southbound;
  deps.Auth = std::move(auth_deps);
  // The callback holds a reference of its own, so the pool object lives as long as the router can
  // ask for it.
  std::shared_ptr<pg::Pool> db = app.db;
  deps.Ready = [db](const Context& ctx) { return db->Ping(ctx); };
  deps.PublicScheme = app.cfg.public_scheme;
  deps.TrustedProxies = app.cfg.trusted_proxies;
  deps.Web = web::Handler(web::FS());
  return api::New(std::move(deps));
}

}  // namespace zv::manager
