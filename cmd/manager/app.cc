#include "cmd/manager/app.h"

#include <chrono>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/tokens/tokens.h"
#include "store/driver.h"
#include "store/runtime.h"

namespace zv::manager {

namespace {

constexpr auto kStartupTimeout = std::chrono::seconds(15);
constexpr auto kFirstPullDelay = std::chrono::seconds(10);
constexpr Duration kDefaultNodeTimeout = std::chrono::seconds(10);
constexpr int kDefaultAggregateDays = 3;

Duration NodeTimeout(const config::Config& cfg) {
  return cfg.fanout.node_timeout > Duration::zero() ? cfg.fanout.node_timeout : kDefaultNodeTimeout;
}

// What an import needs of the southbound side: the app's own loop and engine.
class ImportFanout final : public importer::Fanout {
 public:
  explicit ImportFanout(const App& app) : app_(app) {}

  void Run(const Context& ctx) override {
    if (auto r = app_.RunSouthbound(ctx); !r.ok())
      app_.log.Warn("southbound", {{"err", r.error()}});
  }
  const Notification& Started() const override { return app_.engine->Started(); }
  Result<void> Refresh(const Context& ctx) override { return app_.engine->Refresh(ctx); }
  Result<void> Wait(const Context& ctx) override { return app_.engine->Wait(ctx); }

 private:
  const App& app_;
};

}  // namespace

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
  if (cfg.database.driver == "sqlite3") {
    return Error("database.driver sqlite3 is test-only; use postgres");
  }
  if (cfg.database.driver != "postgres") {
    return Errorf("unsupported database.driver {}", Quote(cfg.database.driver));
  }
  pg::PoolOptions pool_opts;
  pool_opts.max_open = 16;
  pool_opts.max_idle = 4;
  pool_opts.max_lifetime = std::chrono::minutes(30);
  auto pool = pg::NewPool(cfg.database.url, pool_opts);
  if (!pool.ok()) return WrapErrorf(pool.error(), "open db: {}", pool.error().message());
  std::shared_ptr<pg::Pool> db(std::move(pool).value());

  auto [start_ctx, cancel] = WithTimeout(ctx, kStartupTimeout);
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  if (auto r = db->Ping(start_ctx); !r.ok()) {
    db->Close();
    return WrapErrorf(r.error(), "ping db: {}", r.error().message());
  }
  store::Client client = store::NewClient({store::Driver(store::NewPgDriver(db))});
  if (auto r = client.Schema.Create(start_ctx); !r.ok()) {
    (void)client.Close();
    return WrapErrorf(r.error(), "migrate schema: {}", r.error().message());
  }
  auto app = std::make_unique<App>(cfg, db, client, logger);

  app->links = std::make_shared<service::Links>(service::NewLinks(app->client, std::nullopt, 0));
  app->tokens = std::make_shared<service::Tokens>(app->client, [] { return Now(); });
  app->nodes = std::make_shared<service::Nodes>(service::NewNodes(app->client));
  app->stats = std::make_shared<service::Stats>(service::NewStats(app->client));

  app->catalog = std::make_unique<fanout::EntCatalog>(app->client);
  fanout::Options fo;
  fo.node_timeout = NodeTimeout(cfg);
  fo.retry_min = std::chrono::seconds(1);
  fo.retry_max = std::chrono::seconds(60);
  app->engine = fanout::New(*app->catalog, nodeclient::Dial, logger, fo);

  aggregate::Options ao;
  ao.days = cfg.fanout.aggregate_days > 0 ? static_cast<int>(cfg.fanout.aggregate_days)
                                          : kDefaultAggregateDays;
  ao.node_timeout = NodeTimeout(cfg);
  app->agg = aggregate::New(app->client, *app->catalog, nodeclient::Dial, logger, ao);

  app->links->SetNotifier(std::make_shared<EngineNotifier>(*app->engine));

  auto handler = NewHandler(*app);
  if (!handler.ok()) {
    (void)app->client.Close();
    return handler.error();
  }
  app->handler = std::move(handler).value();
  return app;
}

Result<void> App::Close() const { return client.Close(); }

void App::Pull(const Context& ctx) const {
  auto r = agg->Pull(ctx);
  if (!r.ok()) {
    log.Warn("aggregate", {{"err", r.error()}});
    return;
  }
  log.Info("aggregated", {{"nodes", r->nodes}, {"failed", r->failed}, {"rows", r->rows}});
}

Result<void> App::RunSouthbound(const Context& ctx) const {
  Result<void> run_result = Ok();
  std::jthread run([&] { run_result = engine->Run(ctx); });
  auto finish = [&]() -> Result<void> {
    run.join();
    return run_result;
  };
  if (!engine->Started().Wait(ctx).ok()) return finish();

  if (auto r = engine->Refresh(ctx); !r.ok()) {
    log.Warn("initial node refresh failed", {{"err", r.error()}});
  }
  engine->Reconcile();

  // Two tickers and a one-shot timer, all counted from now. A ticker keeps at most one
  // pending tick: work that overruns several periods is followed by one tick, then the
  // schedule resumes.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto reconcile_every = cfg.fanout.reconcile_every;
  const auto aggregate_every = cfg.fanout.aggregate_every;
  struct Timer {
    Clock::time_point next;
    Duration period;  // zero for the one-shot timer
    bool armed = true;
  };
  enum { kReconcile, kAggregate, kFirstPull };
  Timer timers[3] = {{start + reconcile_every, reconcile_every},
                     {start + aggregate_every, aggregate_every},
                     {start + kFirstPullDelay, Duration::zero()}};
  std::minstd_rand rng(std::random_device{}());

  while (!ctx.Done()) {
    auto now = Clock::now();
    std::vector<int> due;
    std::optional<Clock::time_point> earliest;
    for (int i = 0; i < 3; ++i) {
      if (!timers[i].armed) continue;
      if (timers[i].next <= now) due.push_back(i);
      if (!earliest || timers[i].next < *earliest) earliest = timers[i].next;
    }
    if (due.empty()) {
      (void)ctx.Sleep(*earliest - now);
      continue;
    }
    int pick = due[std::uniform_int_distribution<size_t>(0, due.size() - 1)(rng)];
    Timer& t = timers[pick];
    if (t.period > Duration::zero()) {
      while (t.next <= now) t.next += t.period;
    } else {
      t.armed = false;
    }
    if (pick == kReconcile) {
      if (auto r = engine->Refresh(ctx); !r.ok()) {
        log.Warn("node refresh", {{"err", r.error()}});
      }
      engine->Reconcile();
    } else {
      Pull(ctx);
    }
  }
  return finish();
}

Result<void> App::BootstrapToken(const Context& ctx, const std::string& name,
                                 std::ostream& out) const {
  Context actx = service::WithActor(ctx, "bootstrap");
  ZV_ASSIGN_OR_RETURN(auto created, tokens->Create(actx, name, tokens::AllScopes()));
  std::string scopes;
  for (const auto& s : created.token.scopes) {
    if (!scopes.empty()) scopes += ",";
    scopes += s;
  }
  log.Info("bootstrap token created",
           {{"id", created.token.id}, {"name", created.token.name}, {"scopes", scopes}});
  out << created.text << '\n';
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
  ImportFanout fan(*this);
  return importer::RunFile(ctx, p, out, client, *links, &fan, log);
}

}  // namespace zv::manager
