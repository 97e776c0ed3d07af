// The southbound side at scale, against fresh fake node databases and a migrated manager
// database on the server of ZV_TEST_DATABASE_URL:
// - BM_Reconcile: a full reconcile of 100,000 and 1,000,000 links to a fresh node, three
//   ways side by side in each round: one bare INSERT ... SELECT unnest(...) over libpq, the
//   node client's sync (batched upsert and prune in one transaction), and the fan-out engine
//   from a Refresh that adds the node until it is idle (catalog read included); reports the
//   mean of each (bare_s, sync_s, engine_s) and the ratios to the bare insert (target for
//   engine/bare: 1.3 at most).
// - BM_Reconcile3: a forced full reconcile of 3 nodes x 100,000 links by a running engine,
//   into emptied nodes and again into the same nodes now in step, beside three bare inserts of
//   the same rows into 3 emptied nodes at once (a thread and a connection each) and three node
//   client syncs at once (the node's statements without the catalog); reports the means
//   (bare_s, sync_s, engine_s, in_step_s) and bare/sync, bare/engine, bare/in_step (target:
//   0.9 at least; into emptied nodes the node's upsert, a speculative insert per row, costs
//   more than the bare INSERT on the node's server by itself, which bare/sync shows).
// - BM_ChangeLatency: from LinkChanged to the row being visible on each of 3 nodes (a trigger
//   on each node NOTIFYs a listener; one clock), p50, p95 and p99 over 1,000 changes.
// - BM_TwoManagerLatency: from the commit of a change on one manager to the row on each of 3
//   nodes through another manager's change feed, listening and by its poll alone; p50, p95
//   and p99 beside the limit of 5 s.
// - BM_Pull: one pull of 10,000 codes x 3 days of counters and events from one node.
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/fanout_bench.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/aggregate/aggregator.h"
#include "internal/manager/fanout/change_feed.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/pg/pg.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/store.h"

namespace {

using zv::nodeclient::Row;
using zv::testutil::bg;
using zv::testutil::FakeNode;
using zv::testutil::Must;
using Clock = std::chrono::steady_clock;

// Links as a catalog holds them: one in ten expires and has a fallback.
std::vector<Row> MakeRows(int n) {
  std::vector<Row> rows;
  rows.reserve(n);
  const zv::Time expiry = zv::ParseRFC3339("2027-06-01T12:00:00.123456Z").value();
  for (int i = 0; i < n; ++i) {
    Row r;
    r.code = fmt::format("/k{:07}", i);
    r.target_url =
        fmt::format("https://www.example.com/articles/{}/read?utm_source=zv&id={}", i % 977, i);
    if (i % 10 == 0) {
      r.expires_at = expiry;
      r.fallback_url = "https://www.example.com/expired";
    }
    r.tracking = i % 3 == 0 ? "counter" : "full";
    rows.push_back(std::move(r));
  }
  return rows;
}

// The same links in a manager database.
constexpr std::string_view kInsertLinks =
    "INSERT INTO links (create_time, update_time, code, target_url, title, expires_at, "
    "fallback_url, tracking, domain, created_by, source) "
    "SELECT now(), now(), 'k' || lpad(i::text, 7, '0'), "
    "'https://www.example.com/articles/' || (i % 977) || '/read?utm_source=zv&id=' || i, '', "
    "CASE WHEN i % 10 = 0 THEN timestamptz '2027-06-01 12:00:00.123456+00' END, "
    "CASE WHEN i % 10 = 0 THEN 'https://www.example.com/expired' ELSE '' END, "
    "CASE WHEN i % 3 = 0 THEN 'counter' ELSE 'full' END, 'zv.example', 'bench', '' "
    "FROM generate_series(0, $1::int - 1) AS i";

// Fills a fresh manager database with `n` links and gives the planner their statistics, as
// autovacuum soon does on a live catalog (without them a page read by id sorts the table).
bool FillCatalog(benchmark::State& state, zv::testutil::StoreDatabase& mgr, int n) {
  if (mgr.db().pool().Exec(bg(), kInsertLinks, {n}).ok() &&
      mgr.db().pool().Exec(bg(), "ANALYZE links").ok()) {
    return true;
  }
  state.SkipWithError("filling the catalog failed");
  return false;
}

const std::vector<Row>& Rows(int n) {
  static std::map<int, std::vector<Row>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, MakeRows(n)).first;
  return it->second;
}

std::unique_ptr<FakeNode> FreshNode(benchmark::State& state) {
  auto node = FakeNode::New();
  if (!node.ok()) {
    state.SkipWithError(node.error().message().c_str());
    return nullptr;
  }
  return std::move(*node);
}

void SetRate(benchmark::State& state, size_t per_iteration) {
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}

using Seconds = std::chrono::duration<double>;

// The reference insert: the rows as five array literals sent by one plain INSERT over one
// libpq connection (no conflict handling, no prune, no catalog read). The time counts the
// literals' building and the statement.
zv::Result<void> InsertUnnest(PGconn* conn, const std::vector<Row>& rows) {
  std::vector<std::optional<std::string>> cols[5];
  for (auto& c : cols) c.reserve(rows.size());
  for (const Row& r : rows) {
    cols[0].emplace_back(r.code);
    cols[1].emplace_back(r.target_url);
    cols[2].push_back(r.expires_at
                          ? std::optional<std::string>(zv::pg::FormatTimestamptz(*r.expires_at))
                          : std::nullopt);
    cols[3].push_back(r.fallback_url.empty() ? std::nullopt
                                             : std::optional<std::string>(r.fallback_url));
    cols[4].emplace_back(r.tracking);
  }
  std::string lits[5];
  const char* values[5];
  for (int i = 0; i < 5; ++i) {
    lits[i] = zv::pg::ArrayLiteral(cols[i]);
    values[i] = lits[i].c_str();
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn,
                   "INSERT INTO redirections (code, target_url, expires_at, fallback_url, "
                   "tracking) SELECT * FROM unnest($1::text[], $2::text[], "
                   "$3::timestamptz[], $4::text[], $5::text[])",
                   5, nullptr, values, nullptr, nullptr, 0),
      &PQclear);
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    return zv::Error(PQresultErrorMessage(res.get()));
  }
  return zv::Ok();
}

using PGconnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

zv::Result<PGconnPtr> Connect(const FakeNode& node) {
  PGconnPtr conn(PQconnectdb(node.dsn().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return zv::Error("connect failed");
  return conn;
}

// The bare insert into a fresh node.
zv::Result<Seconds> BareUnnest(const std::vector<Row>& rows) {
  ZV_ASSIGN_OR_RETURN(auto node, FakeNode::New());
  ZV_ASSIGN_OR_RETURN(PGconnPtr conn, Connect(*node));
  const auto t0 = Clock::now();
  ZV_TRY(InsertUnnest(conn.get(), rows));
  return Seconds(Clock::now() - t0);
}

// `work(i)` for i in [0, n) at once, a thread each, from one start to the last one's end.
template <class F>
zv::Result<Seconds> AtOnce(size_t n, F work) {
  std::vector<zv::Result<void>> done(n, zv::Ok());
  std::latch start(static_cast<std::ptrdiff_t>(n) + 1);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      done[i] = work(i);
    });
  }
  const auto t0 = Clock::now();
  start.arrive_and_wait();
  threads.clear();
  const Seconds took(Clock::now() - t0);
  for (auto& d : done) ZV_TRY(d);
  return took;
}

zv::nodeclient::SyncOptions BatchedSync() {
  zv::nodeclient::SyncOptions opts;
  opts.batch_rows = 25000;
  opts.step_timeout = std::chrono::seconds(10);
  return opts;
}

// The node client alone: upsert in batches and prune, in one transaction.
zv::Result<Seconds> NodeSync(const std::vector<Row>& rows) {
  ZV_ASSIGN_OR_RETURN(auto node, FakeNode::New());
  ZV_ASSIGN_OR_RETURN(auto conn, zv::nodeclient::Dial(bg(), node->dsn()));
  ZV_TRY(conn->Ping(bg()));
  const auto t0 = Clock::now();
  ZV_TRY(conn->Sync(bg(), rows, true, BatchedSync()));
  const Seconds took(Clock::now() - t0);
  conn->Close();
  return took;
}

// An engine running on a thread of its own for as long as it lives.
class RunningEngine {
 public:
  RunningEngine(zv::fanout::Catalog& cat, zv::log::Logger logger)
      : engine_(zv::fanout::New(cat, zv::nodeclient::Dial, std::move(logger), {})) {
    auto [ctx, cancel] = zv::WithCancel(bg());
    stop_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { (void)engine_->Run(ctx); });
    (void)engine_->Started().Wait(bg());
  }
  ~RunningEngine() {
    stop_();
    thread_.join();
  }
  zv::fanout::Engine& operator*() { return *engine_; }
  zv::fanout::Engine* operator->() { return engine_.get(); }

 private:
  std::unique_ptr<zv::fanout::Engine> engine_;
  zv::CancelFunc stop_;
  std::jthread thread_;
};

zv::log::Logger QuietLogger() {
  return zv::log::Logger(
      zv::log::Options{zv::log::Level::kWarn, zv::log::Format::kText, {}},
      [](std::string_view line) { std::fputs(std::string(line).c_str(), stderr); });
}

// Starts a worker for every node of the catalog and waits for their first reconcile.
bool FirstReconcile(benchmark::State& state, zv::fanout::Engine& engine) {
  if (engine.Refresh(bg()).ok() && engine.Wait(bg()).ok()) return true;
  state.SkipWithError("first reconcile failed");
  return false;
}

// The default engine, from the Refresh that adds a fresh node until its worker is idle
// again: dial, catalog read in pages, batched upsert and prune.
zv::Result<Seconds> EngineReconcile(zv::testutil::StoreDatabase& mgr, zv::fanout::Engine& engine,
                                    int n, int round) {
  ZV_ASSIGN_OR_RETURN(auto node, FakeNode::New());
  const std::string name = fmt::format("n{}", round);
  mgr.AddNode(name, node->dsn());
  const auto t0 = Clock::now();
  ZV_TRY(engine.Refresh(bg()));
  ZV_TRY(engine.Wait(bg()));
  const Seconds took(Clock::now() - t0);
  if (mgr.Health(name) != "ok") return zv::Error("node health: " + mgr.Health(name));
  ZV_ASSIGN_OR_RETURN(auto count, node->db().Query(bg(), "SELECT count(*) FROM redirections"));
  if (count[0].Int64(0).value() != n) return zv::Error("node is not equal to the catalog");
  mgr.RemoveNode(name);
  ZV_TRY(engine.Refresh(bg()));
  return took;
}

// A full reconcile of range(0) links to a fresh node three ways, side by side in each round
// so that the machine's load weighs on all three alike: the bare insert, the node client's
// sync and the engine. Reports each one's mean and the ratios to the bare insert.
void BM_Reconcile(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& rows = Rows(n);
  zv::testutil::StoreDatabase mgr;
  if (!FillCatalog(state, mgr, n)) return;
  zv::fanout::EntCatalog cat(mgr.client());
  RunningEngine engine(cat, QuietLogger());
  Seconds bare{}, sync{}, eng{};
  int round = 0;
  for (auto _ : state) {
    auto b = BareUnnest(rows);
    auto s = NodeSync(rows);
    auto e = EngineReconcile(mgr, *engine, n, round++);
    if (!b.ok() || !s.ok() || !e.ok()) {
      state.SkipWithError((!b.ok()   ? b.error()
                           : !s.ok() ? s.error()
                                     : e.error())
                              .message()
                              .c_str());
      return;
    }
    bare += *b;
    sync += *s;
    eng += *e;
    state.SetIterationTime(e->count());
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare.count() / k;
  state.counters["sync_s"] = sync.count() / k;
  state.counters["engine_s"] = eng.count() / k;
  state.counters["sync/bare"] = sync / bare;
  state.counters["engine/bare"] = eng / bare;
}

// A forced full reconcile (Engine::Reconcile) of range(0) links to 3 nodes whose
// `redirections` were emptied, beside three bare inserts of the same rows into 3 other
// emptied nodes at once (a thread and a connection each) and three node client syncs into
// them emptied again, side by side in each round. The
// engine's workers and connections are made before the first round; each round then forces a
// second reconcile, of the nodes now in step. Reports the means and both ratios.
void BM_Reconcile3(benchmark::State& state) {
  constexpr int kNodes = 3;
  const int n = static_cast<int>(state.range(0));
  const auto& rows = Rows(n);
  zv::testutil::StoreDatabase mgr;
  if (!FillCatalog(state, mgr, n)) return;
  std::vector<std::unique_ptr<FakeNode>> bare_nodes, nodes;
  std::vector<PGconnPtr> conns;
  std::vector<std::unique_ptr<zv::nodeclient::Conn>> clients;
  for (int i = 0; i < kNodes; ++i) {
    bare_nodes.push_back(FreshNode(state));
    nodes.push_back(FreshNode(state));
    if (!bare_nodes.back() || !nodes.back()) return;
    auto conn = Connect(*bare_nodes.back());
    if (!conn.ok()) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    conns.push_back(std::move(*conn));
    auto client = zv::nodeclient::Dial(bg(), bare_nodes.back()->dsn());
    if (!client.ok() || !(*client)->Ping(bg()).ok()) {
      state.SkipWithError("node client failed");
      return;
    }
    clients.push_back(std::move(*client));
    mgr.AddNode(fmt::format("n{}", i), nodes.back()->dsn());
  }
  zv::fanout::EntCatalog cat(mgr.client());
  RunningEngine engine(cat, QuietLogger());
  if (!FirstReconcile(state, *engine)) return;
  auto empty = [&](std::vector<std::unique_ptr<FakeNode>>& all) -> zv::Result<void> {
    for (auto& node : all) ZV_TRY(node->Exec("TRUNCATE redirections"));
    return zv::Ok();
  };
  auto reconcile = [&]() -> zv::Result<Seconds> {
    const auto t0 = Clock::now();
    engine->Reconcile();
    ZV_TRY(engine->Wait(bg()));
    const Seconds took(Clock::now() - t0);
    for (int i = 0; i < kNodes; ++i) {
      const std::string name = fmt::format("n{}", i);
      if (mgr.Health(name) != "ok") return zv::Error("node health: " + mgr.Health(name));
      ZV_ASSIGN_OR_RETURN(auto count,
                          nodes[i]->db().Query(bg(), "SELECT count(*) FROM redirections"));
      if (count[0].Int64(0).value() != n) return zv::Error("node is not equal to the catalog");
    }
    return took;
  };
  Seconds bare{}, sync{}, eng{}, in_step{};
  for (auto _ : state) {
    auto round = [&]() -> zv::Result<void> {
      ZV_TRY(empty(bare_nodes));
      ZV_TRY(empty(nodes));
      ZV_ASSIGN_OR_RETURN(Seconds b, AtOnce(static_cast<size_t>(kNodes), [&](size_t i) {
                            return InsertUnnest(conns[i].get(), rows);
                          }));
      ZV_TRY(empty(bare_nodes));
      ZV_ASSIGN_OR_RETURN(Seconds s,
                          AtOnce(static_cast<size_t>(kNodes), [&](size_t i) -> zv::Result<void> {
                            ZV_TRY(clients[i]->Sync(bg(), rows, true, BatchedSync()));
                            return zv::Ok();
                          }));
      ZV_ASSIGN_OR_RETURN(Seconds e, reconcile());
      ZV_ASSIGN_OR_RETURN(Seconds again, reconcile());
      bare += b;
      sync += s;
      eng += e;
      in_step += again;
      state.SetIterationTime(e.count());
      return zv::Ok();
    };
    if (auto r = round(); !r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare.count() / k;
  state.counters["sync_s"] = sync.count() / k;
  state.counters["engine_s"] = eng.count() / k;
  state.counters["in_step_s"] = in_step.count() / k;
  state.counters["bare/sync"] = bare / sync;
  state.counters["bare/engine"] = bare / eng;
  state.counters["bare/in_step"] = bare / in_step;
}

// The catalog read of a full reconcile alone.
void BM_CatalogAllRows(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zv::testutil::StoreDatabase mgr;
  if (!FillCatalog(state, mgr, n)) return;
  zv::fanout::EntCatalog cat(mgr.client());
  for (auto _ : state) {
    auto rows = cat.AllRows(bg());
    if (!rows.ok() || rows->size() != static_cast<size_t>(n)) {
      state.SkipWithError("read failed");
      return;
    }
  }
  SetRate(state, static_cast<size_t>(n));
}

// Waits for NOTIFY payloads on several connections; gives each arrival's time.
class Listener {
 public:
  explicit Listener(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str()), &PQfinish) {
    PQclear(PQexec(conn_.get(), "LISTEN zv_changed"));
  }
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  // Blocks until a notification with `payload` arrives (at most 10 s); its arrival time.
  std::optional<Clock::time_point> Await(const std::string& payload) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      PQconsumeInput(conn_.get());
      while (PGnotify* n = PQnotifies(conn_.get())) {
        bool match = payload == n->extra;
        PQfreemem(n);
        if (match) return Clock::now();
      }
      pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
      poll(&fd, 1, 100);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// Fake nodes registered in `mgr` whose `redirections` tell a listener of each row written
// ("/code target").
struct NotifyingNodes {
  bool Add(benchmark::State& state, zv::testutil::StoreDatabase& mgr, int n) {
    for (int i = 0; i < n; ++i) {
      nodes.push_back(FreshNode(state));
      if (!nodes.back()) return false;
      (void)nodes.back()->Exec(
          "CREATE FUNCTION notify_changed() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN PERFORM pg_notify('zv_changed', NEW.code || ' ' || NEW.target_url); "
          "RETURN NEW; END $$");
      (void)nodes.back()->Exec(
          "CREATE TRIGGER notify_changed AFTER INSERT OR UPDATE ON redirections "
          "FOR EACH ROW EXECUTE FUNCTION notify_changed()");
      listeners.push_back(std::make_unique<Listener>(nodes.back()->dsn()));
      mgr.AddNode(fmt::format("n{}", i), nodes.back()->dsn());
    }
    return true;
  }
  // Waits for `want` on every node; adds each arrival's milliseconds since `t0` to `ms`.
  bool Arrived(benchmark::State& state, const std::string& want, Clock::time_point t0,
               std::vector<double>& ms) {
    for (auto& l : listeners) {
      auto t1 = l->Await(want);
      if (!t1) {
        state.SkipWithError("change never arrived");
        return false;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
    }
    return true;
  }
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::vector<std::unique_ptr<Listener>> listeners;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The p50, p95 and p99 counters of `ms`; gives the p99.
double SetPercentiles(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  return state.counters["p99_ms"] = Percentile(ms, 0.99);
}

void BM_ChangeLatency(benchmark::State& state) {
  constexpr int kNodes = 3;
  constexpr int kChanges = 1000;
  zv::testutil::StoreDatabase mgr;
  (void)mgr.db().pool().Exec(bg(), kInsertLinks, {kChanges});
  NotifyingNodes nodes;
  if (!nodes.Add(state, mgr, kNodes)) return;
  zv::fanout::EntCatalog cat(mgr.client());
  RunningEngine engine(cat, QuietLogger());
  if (!FirstReconcile(state, *engine)) return;
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kChanges; ++i) {
      const std::string code = fmt::format("k{:07}", i);
      const std::string target = fmt::format("https://changed.example/{}/{}", round, i);
      auto u = mgr.client().Link.Update().Where(zv::store::link::Code(code));
      u.SetTargetURL(target);
      if (!u.Save(bg()).ok()) {
        state.SkipWithError("link update failed");
        return;
      }
      const std::string want = fmt::format("/{} {}", code, target);
      const auto t0 = Clock::now();
      engine->LinkChanged(code);
      if (!nodes.Arrived(state, want, t0, ms)) return;
    }
    ++round;
  }
  SetPercentiles(state, ms);
}

// Two managers on one database: the first commits each change (the link and its audit event
// in one transaction) and announces it, as the link service and its notifier do, but has no
// worker (as if it died before pushing); the second, with its engine and change feed, brings
// it to each of 3 nodes. From the commit to the row on each node, p50, p95 and p99, with the
// feed listening (arg 1) and reading the trail by its one-second poll alone (arg 0, as
// behind a pooler that cannot listen); limit 5 s.
void BM_TwoManagerLatency(benchmark::State& state) {
  constexpr int kNodes = 3;
  const bool listen = state.range(0) == 1;
  const int changes = listen ? 300 : 30;
  zv::testutil::StoreDatabase mgr;
  (void)mgr.db().pool().Exec(bg(), kInsertLinks, {changes});
  NotifyingNodes nodes;
  if (!nodes.Add(state, mgr, kNodes)) return;
  zv::fanout::EntCatalog cat(mgr.client());
  RunningEngine engine(cat, QuietLogger());
  if (!FirstReconcile(state, *engine)) return;
  zv::fanout::FeedOptions fo;
  if (listen) fo.listen_dsn = mgr.db().url();
  zv::fanout::ChangeFeed feed(mgr.client(), *engine, QuietLogger(), fo);
  if (!feed.Begin(bg()).ok()) {
    state.SkipWithError("feed begin failed");
    return;
  }
  auto [ctx, stop] = zv::WithCancel(bg());
  std::jthread feeding([&feed, ctx = ctx] { feed.Run(ctx); });
  // Until the second manager listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < changes; ++i) {
      const std::string code = fmt::format("k{:07}", i);
      const std::string target = fmt::format("https://other.example/{}/{}", round, i);
      auto tx = mgr.db().pool().Begin(bg());
      if (!tx.ok() ||
          !(*tx)
               ->Exec(bg(), "UPDATE links SET target_url = $2 WHERE code = $1", {code, target})
               .ok() ||
          !(*tx)
               ->Exec(bg(),
                      "INSERT INTO audit_events (actor, action, target, create_time) "
                      "VALUES ('bench', 'link.update', $1, now())",
                      {code})
               .ok() ||
          !(*tx)->Commit(bg()).ok()) {
        state.SkipWithError("change failed");
        return;
      }
      const auto t0 = Clock::now();
      (void)mgr.db().pool().Exec(bg(), "SELECT pg_notify($1, 'first')",
                                 {std::string(zv::fanout::kChangeChannel)});
      const std::string want = fmt::format("/{} {}", code, target);
      if (!nodes.Arrived(state, want, t0, ms)) return;
    }
    ++round;
  }
  stop();
  const double p99 = SetPercentiles(state, ms);
  state.SetLabel(fmt::format("{} p99 {:.1f} ms, limit 5000 ms: {}", listen ? "listen" : "poll", p99,
                             p99 <= 5000 ? "ok" : "over"));
}

void BM_Pull(benchmark::State& state) {
  zv::testutil::StoreDatabase mgr;
  auto node = FreshNode(state);
  if (!node) return;
  const zv::Day today = zv::DayOf(zv::Now());
  auto filled = node->Exec(
      "INSERT INTO click_counters (code, day, count) "
      "SELECT '/c' || i, $1::date - d, i + d FROM generate_series(1, 10000) i, "
      "generate_series(0, 2) d",
      {today});
  auto events = node->Exec(
      "INSERT INTO click_events (code, ts, country_code, referrer) "
      "SELECT '/c' || i, $1::timestamptz - make_interval(days => d) + interval '1 minute', "
      "(ARRAY['SE','DE','US'])[1 + i % 3], 'https://ref.example/' || (i % 7) "
      "FROM generate_series(1, 10000) i, generate_series(0, 2) d, generate_series(1, 2) k",
      {zv::Time(today)});
  if (!filled.ok() || !events.ok()) {
    state.SkipWithError("filling the node failed");
    return;
  }
  mgr.AddNode("n", node->dsn());
  zv::fanout::EntCatalog cat(mgr.client());
  auto agg = zv::aggregate::New(mgr.client(), cat, zv::nodeclient::Dial, QuietLogger(), {});
  int rows = 0;
  for (auto _ : state) {
    auto res = agg->Pull(bg());
    if (!res.ok() || res->failed != 0) {
      state.SkipWithError("pull failed");
      return;
    }
    rows = res->rows;
  }
  state.counters["rows"] = rows;
  SetRate(state, static_cast<size_t>(rows));
}

BENCHMARK(BM_Reconcile)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_Reconcile3)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_CatalogAllRows)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_ChangeLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TwoManagerLatency)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ZV_TEST_DATABASE_URL") == nullptr) {
    std::fprintf(stderr, "fanout_bench: ZV_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
