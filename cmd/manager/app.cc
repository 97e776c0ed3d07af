/*
 * Assembles one manager process from its configuration and runs the one-shot jobs on the result.
 * NewApp goes from the bottom up: pool, ping, schema, then the App with its services, the
 * southbound loop over a fan-out engine, and last the router, which is built from the finished
 * App. The services share the App's client, and the database drivers made here share its pool. A
 * failure at any required stage closes what was opened and returns an error, so a caller never
 * receives a half-built App. The remaining methods need an App that NewApp has completed.
 */
#include "cmd/manager/app.h"

#include <chrono>
#include <ostream>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/pg/pg.h"
#include "store/driver.h"
#include "store/migrate/listing.h"
#include "store/runtime.h"

namespace zv::manager {

namespace {

// One budget shared by the ping, the migration and the text-search step: a ping that takes 5 s
// leaves 10 s for the other two.
constexpr auto kStartupTimeout = std::chrono::seconds(15);
// The server ends any statement of the manager's own that runs longer, a little after the
// 30 s deadline of the request that sent it would have cancelled it: a backstop for a cancel
// that never reached the server. Migrations and imports set their own.
constexpr auto kStatementTimeout = std::chrono::seconds(33);

}  // namespace

// Matching is case-sensitive and unknown values are not reported: "WARN" gives info, and "TEXT"
// gives JSON.
log::Logger NewLogger(std::string_view level, std::string_view format) {
  log::Options opts;
  if (level == "debug") {
    opts.level = log::Level::kDebug;
  } else if (level == "warn") {
    opts.level = log::Level::kWarn;
  } else if (level == "error") {
    opts.level = log::Level::kError;
  } else {
    opts.level = log::Level::kInfo;
  }
  opts.format = format == "text" ? log::Format::kText : log::Format::kJSON;
  return log::Logger(opts);
}

Result<std::unique_ptr<App>> NewApp(const Context& ctx, const config::Config& cfg,
                                    log::Logger logger) {
  // The general check below would refuse this driver too; testing it first gives it a message of
  // its own.
  if (cfg.database.driver == "sqlite3") {
    return Error("database.driver sqlite3 is test-only; use postgres");
  }
  if (cfg.database.driver != "postgres") {
    return Errorf("unsupported database.driver {}", Quote(cfg.database.driver));
  }
  auto pool = pg::NewPool(cfg.database.url,
                          pg::PoolOptions{.statement_timeout = kStatementTimeout,
                                          .prepared_statements = cfg.database.prepared_statements});
  if (!pool.ok()) return WrapErrorf(pool.error(), "open db: {}", pool.error().message());
  std::shared_ptr<pg::Pool> db(std::move(pool).value());

  auto [start_ctx, cancel] = WithTimeout(ctx, kStartupTimeout);
  // Cancels start_ctx on every return path, success included. The parts kept in the App are not
  // given start_ctx, so its end does not stop them.
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  if (auto r = db->Ping(start_ctx); !r.ok()) {
    // No client exists yet, so the pool is closed directly; from the next step on, closing the
    // client does it.
    db->Close();
    return WrapErrorf(r.error(), "ping db: {}", r.error().message());
  }
  store::Client client = store::NewClient({store::Driver(store::NewPgDriver(db))});
  if (auto r = client.Schema.Create(start_ctx); !r.ok()) {
    (void)client.Close();
    return WrapErrorf(r.error(), "migrate schema: {}", r.error().message());
  }
  // The trigram extension gives the text search its indexes; without it the search reads
  // the table and answers the same.
  if (auto r = store::migrate::EnableTextSearch(start_ctx, *store::NewPgDriver(db)); !r.ok()) {
    logger.Warn("text search without indexes", {{"err", r.error()}});
  }
  // From here on the parts are built over app->client rather than the local copy, which ends with
  // this function. The App lives on the heap, so references into it stay valid when the pointer is
  // returned.
  auto app = std::make_unique<App>(cfg, db, client, logger);

  app->links = std::make_shared<service::Links>(service::NewLinks(app->client, std::nullopt, 0));
  app->tokens = std::make_shared<service::Tokens>(app->client, [] { return Now(); });
  app->nodes = std::make_shared<service::Nodes>(service::NewNodes(app->client));
  app->stats = std::make_shared<service::Stats>(service::NewStats(app->client));

  app->catalog = std::make_unique<fanout::EntCatalog>(app->client);
  fanout::Options fo;
  fo.node_timeout = cfg.fanout.node_timeout;
  aggregate::Options ao;
  ao.days = static_cast<int>(cfg.fanout.aggregate_days);
  ao.node_timeout = cfg.fanout.node_timeout;
  SouthboundOptions so;
  so.reconcile_every = cfg.fanout.reconcile_every;
  so.aggregate_every = cfg.fanout.aggregate_every;
  // The feed refers to the engine, so it is built while `engine` still holds it; only afterwards
  // does the loop take ownership of both.
  auto engine = fanout::New(*app->catalog, nodeclient::Dial, logger, fo);
  fanout::FeedOptions feed_opts;
  feed_opts.listen_dsn = cfg.database.url;
  auto feed = std::make_unique<fanout::ChangeFeed>(app->client, *engine, logger, feed_opts);
  app->southbound = std::make_shared<SouthboundLoop>(
      std::move(engine), aggregate::New(app->client, *app->catalog, nodeclient::Dial, logger, ao),
      so, logger, nullptr, std::move(feed));
  // Links was created before the loop existed, so the two are joined here, ahead of the router
  // that exposes the service.
  app->links->SetNotifier(app->southbound);

  auto router = NewRouter(*app);
  if (!router.ok()) {
    (void)app->client.Close();
    return router.error();
  }
  app->router = std::move(router).value();
  return app;
}

Result<void> App::Close() const { return client.Close(); }

void App::BuildListingIndexes(const Context& ctx) const {
  auto r = store::migrate::BuildListingIndexes(
      ctx, *store::NewPgDriver(db), [this](std::string_view name, const Result<void>& outcome) {
        if (outcome.ok()) {
          log.Info("index built", {{"index", name}});
        } else {
          log.Warn("index build", {{"index", name}, {"err", outcome.error()}});
        }
      });
  // An error after ctx has ended is the expected result of stopping, so it is not logged here.
  if (!r.ok() && !ctx.Done()) log.Warn("index build", {{"err", r.error()}});
}

Result<void> App::BootstrapToken(const Context& ctx, const std::string& name,
                                 std::ostream& out) const {
  Context actx = service::WithActor(ctx, "bootstrap");
  ZV_ASSIGN_OR_RETURN(auto created, tokens->Create(actx, name, tokens::AllScopes()));
  // The log gets the id, name and scopes but not the token's text, which goes to `out` alone.
  log.Info(
      "bootstrap token created",
      {{"id", created.token.id}, {"name", created.token.name}, {"scopes", created.token.scopes}});
  out << created.text << '\n';
  // Flushing first makes a failed buffered write show in the stream state tested next. The token
  // has already been created by then, so an error here does not undo it.
  out.flush();
  if (!out) return Error("write token: output failed");
  return Ok();
}

Result<int> App::ImportYOURLS(const Context& ctx, const std::string& path, bool as_json,
                              std::ostream& out, bool dry_run, const std::string& tracking,
                              const std::string& node_name, const std::string& actor) const {
  importer::FileParams p;
  p.path = path;
  p.as_json = as_json;
  p.opts.DryRun = dry_run;
  p.opts.Tracking = tracking;
  p.opts.Node = node_name;
  p.opts.Actor = actor;
  // The links service and the loop are lent, not handed over, so the App must outlive this call.
  return importer::RunFile(ctx, p, out, client, *links, southbound.get(), log);
}

}  // namespace zv::manager
