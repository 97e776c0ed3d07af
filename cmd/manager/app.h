#pragma once

// Everything that start-up builds for one manager process, and the work that runs on it:
// the southbound loop, the one-shot modes and the final close.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/manager/southbound.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/manager/api/http/router.h"
#include "internal/manager/config/config.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/nodes.h"
#include "internal/manager/service/stats.h"
#include "internal/manager/service/tokens.h"
#include "store/client.h"

namespace zv::manager {

// Built once by NewApp and read-only afterwards; its parts are safe for concurrent use.
// Members that others point at (the catalog, the southbound loop) come first so that they
// outlive their users.
struct App {
  App(config::Config c, std::shared_ptr<pg::Pool> pool, store::Client cl, log::Logger logger)
      : cfg(std::move(c)), db(std::move(pool)), client(std::move(cl)), log(std::move(logger)) {}

  config::Config cfg;
  std::shared_ptr<pg::Pool> db;
  store::Client client;
  std::unique_ptr<fanout::EntCatalog> catalog;
  std::shared_ptr<SouthboundLoop> southbound;
  std::shared_ptr<service::Links> links;
  std::shared_ptr<service::Tokens> tokens;
  std::shared_ptr<service::Nodes> nodes;
  std::shared_ptr<service::Stats> stats;
  log::Logger log;
  std::shared_ptr<const api::Router> router;

  // Closes the entity-store client and the pool beneath it.
  Result<void> Close() const;
  // Builds the indexes of the links listing that the database lacks, without blocking its
  // writers (it may take minutes on a large catalog), and logs each outcome. Returns when
  // they are built or ctx ends; the listing answers the same meanwhile.
  void BuildListingIndexes(const Context& ctx) const;
  // Mints an all-scopes token called `name` as actor "bootstrap" and writes its text and a
  // line feed to `out`.
  Result<void> BootstrapToken(const Context& ctx, const std::string& name, std::ostream& out) const;
  // Imports the YOURLS export at `path` (beside a southbound loop of its own unless it is a
  // dry run) and writes the report to `out`. Gives 3 when the export held invalid links,
  // else 0; errors are the import's.
  Result<int> ImportYOURLS(const Context& ctx, const std::string& path, bool as_json,
                           std::ostream& out, bool dry_run, const std::string& tracking,
                           const std::string& node_name, const std::string& actor) const;
};

// The HTTP router of the application: the REST API, the health endpoints and the console,
// each in its lane, over the app's services (which must outlive it).
Result<std::shared_ptr<const api::Router>> NewRouter(const App& app);

// Opens and migrates the database (15 s for both), builds the services, the southbound side
// and the HTTP router. Errors: "database.driver sqlite3 is test-only; use postgres",
// "unsupported database.driver %q", "open db: ...", "ping db: ...", "migrate schema: ...",
// and those of the sign-in set-up.
Result<std::unique_ptr<App>> NewApp(const Context& ctx, const config::Config& cfg,
                                    log::Logger logger);

// A logger on standard error: level "debug", "warn" or "error" exactly, else info; format
// "text" exactly, else JSON.
log::Logger NewLogger(std::string_view level, std::string_view format);

// Serves `router` on `address`, each request in its route's lane, until ctx ends, then shuts down
// within `shutdown_timeout` (30 s): requests in progress finish; at the deadline Serve returns
// whatever still runs. Connections from `trusted_proxies` count toward the per-address cap as the
// clients they forward. Errors: "listen <address>: ...", "trusted proxy ...", the server's failure,
// "shutdown: ...".
Result<void> Serve(const Context& ctx, const std::string& address,
                   std::shared_ptr<const api::Router> router, const log::Logger& logger,
                   std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(30),
                   const std::vector<std::string>& trusted_proxies = {});

// Reads one password (without echo from a terminal, after the prompt "Password: " on
// `prompt`) and writes its argon2id hash and a line feed to `out`. Errors: read failures,
// "password must be at least 8 characters", hashing failures.
Result<void> HashPassword(std::istream& in, bool terminal, std::ostream& out, std::ostream& prompt);

}  // namespace zv::manager
