#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/manager/api/authn.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/routes.h"
#include "internal/manager/health/health.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/nodes.h"
#include "internal/manager/service/ports.h"
#include "internal/manager/service/stats.h"
#include "internal/manager/service/tokens.h"

namespace zv::api {

// Everything the manager's HTTP handler is built from. The four services are required; the
// rest may be left empty: Log is then the process's default logger, Southbound absent makes
// node sync answer 503, Auth absent is auth.mode "off", Web absent leaves other paths to the
// router's own 404/405, Ready absent always answers ready, RateLimit absent is 20/s with a
// burst of 60, and PublicScheme empty is "https".
struct Deps {
  std::shared_ptr<const service::Links> Links;
  std::shared_ptr<const service::Tokens> Tokens;
  std::shared_ptr<const service::Stats> Stats;
  std::shared_ptr<const service::Nodes> Nodes;
  std::optional<log::Logger> Log;
  std::shared_ptr<api::Southbound> Southbound;
  std::optional<AuthDeps> Auth;
  Handler Web;
  health::Check Ready;
  const api::RateLimit* RateLimit = nullptr;
  std::string PublicScheme;
  // Addresses and CIDR networks of trusted reverse proxies; empty trusts none.
  std::vector<std::string> TrustedProxies;
};

// The manager's one router (NewRouter): middleware chain, health routes, the REST API under
// /api/v1 and the console behind everything else, each in its lane. A missing service, or a
// trusted-proxy entry that is not an address or network, is a programming error found at
// start-up: it throws std::invalid_argument ("api: Deps.Links, Deps.Tokens, Deps.Stats and
// Deps.Nodes are required"). The router is thread-safe and keeps what it needs alive.
std::shared_ptr<const Router> New(Deps deps);

}  // namespace zv::api
