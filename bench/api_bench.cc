// The REST API's hot paths at 16 and 64 keep-alive connections, against the manager's HTTP
// handler and server built as start-up builds them (pool of 16 open and 4 idle connections,
// auth.mode "off", the per-address limit lifted), on a fresh migrated database on the server
// of ZV_TEST_DATABASE_URL:
// - POST /api/v1/links, GET /api/v1/links/{code} and GET /api/v1/links?limit=50 with one
//   bearer token, each beside pgbench running the statements that one such request sends on
//   the same database with the same number of clients (targets: create 0.7, read 0.5,
//   list 0.5);
// - an authenticated GET /api/v1/auth/me beside GET /healthz (target 0.4), and pgbench
//   running auth/me's one statement (the token's row by id) beside the same /healthz: the
//   most that any server making that one round trip per request could reach ("auth/db");
// - GET /healthz beside a bare Boost.Beast server written here, one io_context per core,
//   that answers every request with the same body (target 0.9);
// - the manager's server with a handler that answers as the bare one, beside it ("server"):
//   what of the /healthz gap is the server's and what the handler chain's; and the same
//   one-line handler on a path that is not answered on the I/O threads ("worker"), beside
//   the server's inline answer: what the hop to a worker and back costs a request.
// The rows beside /healthz run both sides in turns of one second, as the machine may be
// shared. Prints requests per second with p50 and p99 of each, and the ratios beside their
// targets ("ok" or "under"); at 16 connections p99 / p50 beside its limit of 5 ("ok" or
// "over"); the allocations (operator new) that the process made per answer of the route beside
// the clients' own, which the server's chain of steps costs whatever the machine's load ("news");
// and the ceiling that the cores set for auth/me, given its two sides. Flags: -seconds N
// (default 10), -conns N (one count instead of 16 and 64), -only ROUTE[,ROUTE...] (create, read,
// list50, auth/me, /healthz, server, worker), -fibers off (the API's requests on the workers, not
// on the I/O threads' fibers), -io-threads N (the server's I/O threads; default one per core),
// -serve N (only serve, for N seconds, and print the address and token, for a load and a profiler
// of one's own), -prepared off (every statement sent unnamed, as behind a pooler in transaction
// mode, instead of as named prepared statements: what that mode costs). Build Release: cmake
// -DCMAKE_BUILD_TYPE=Release ..., then run bench/api_bench.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_server.h"
#include "internal/manager/api/api.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"

// Allocations through operator new, counted per thread on a slot of its own (so that the
// count costs no contended write) by every thread but the load's clients: what the server
// allocates to answer, which no other load on the machine changes. Slots are claimed once per
// thread and never given back; threads past kNewSlots share them, which fetch_add allows.
namespace news {

constexpr size_t kNewSlots = 256;
struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};
Slot slots[kNewSlots];
std::atomic<size_t> next_slot{0};
thread_local Slot* mine = nullptr;
thread_local bool client = false;  // a thread of the load: not counted

void Count() {
  if (client) return;
  if (mine == nullptr) mine = &slots[next_slot.fetch_add(1) % kNewSlots];
  mine->n.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Total() {
  uint64_t sum = 0;
  for (const Slot& s : slots) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace news

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using zv::Context;
using Clock = std::chrono::steady_clock;
using zv::bench::BareServer;

constexpr int kReadCodes = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double news = 0;  // allocations per answer beside the clients'; 0 when not counted
};

// What load runs saw: the answers of the wanted status, for how long, and the latency of
// every answer.
struct Sample {
  uint64_t good = 0;
  double seconds = 0;
  std::vector<double> lat_ms;
  uint64_t news = 0;  // allocations meanwhile beside the clients'

  void Add(const Sample& s) {
    good += s.good;
    seconds += s.seconds;
    news += s.news;
    lat_ms.insert(lat_ms.end(), s.lat_ms.begin(), s.lat_ms.end());
  }
  Figures Summary() {
    std::sort(lat_ms.begin(), lat_ms.end());
    Figures f;
    f.rps = seconds > 0 ? static_cast<double>(good) / seconds : 0;
    f.news = good > 0 ? static_cast<double>(news) / static_cast<double>(good) : 0;
    if (!lat_ms.empty()) {
      f.p50_ms = lat_ms[lat_ms.size() / 2];
      f.p99_ms = lat_ms[std::min(lat_ms.size() - 1, lat_ms.size() * 99 / 100)];
    }
    return f;
  }
};

// Runs `conns` keep-alive connections for `seconds`. `target(i)` is the request target of a
// connection's i-th request; an empty token sends no Authorization.
Sample Load(const std::string& host, const std::string& port, int conns, int seconds,
            http::verb verb, const std::string& token, const std::string& body, unsigned want,
            const std::function<std::string(uint64_t)>& target) {
  std::atomic<uint64_t> good = 0, bad = 0;
  std::vector<std::vector<double>> lat(conns);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const uint64_t news_before = news::Total();
  {
    std::vector<std::jthread> threads;
    threads.reserve(conns);
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        news::client = true;
        net::io_context ioc;
        tcp::resolver resolver(ioc);
        beast::tcp_stream stream(ioc);
        stream.connect(resolver.resolve(host, port));
        beast::flat_buffer buf;
        for (uint64_t i = c; Clock::now() < until; i += conns) {
          http::request<http::string_body> req{verb, target(i), 11};
          req.set(http::field::host, host);
          if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
          req.keep_alive(true);
          if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = fmt::format(fmt::runtime(body), i, c);
            req.prepare_payload();
          }
          const auto t0 = Clock::now();
          http::write(stream, req);
          http::response<http::string_body> res;
          http::read(stream, buf, res);
          lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (res.result_int() == want) {
            ++good;
          } else if (bad++ == 0) {
            std::fprintf(stderr, "api_bench: %u %s\n", res.result_int(), res.body().c_str());
          }
        }
      });
    }
  }
  if (bad > 0)
    std::fprintf(stderr, "api_bench: %llu unexpected answers\n",
                 static_cast<unsigned long long>(bad.load()));
  Sample s;
  s.good = good;
  s.seconds = seconds;
  s.news = news::Total() - news_before;
  for (auto& v : lat) s.lat_ms.insert(s.lat_ms.end(), v.begin(), v.end());
  return s;
}

// Runs `a` and `b` in turns of one second until each has run `seconds`, so that the rest of
// the machine's load weighs on both alike; gives the figures of each.
std::pair<Figures, Figures> SideBySide(const std::function<Sample(int)>& a,
                                       const std::function<Sample(int)>& b, int seconds) {
  Sample sa, sb;
  for (int i = 0; i < seconds; ++i) {
    sa.Add(a(1));
    sb.Add(b(1));
  }
  return {sa.Summary(), sb.Summary()};
}

// pgbench's transactions (its own rate, times the run's length) and per-transaction latencies
// (from its transaction log) for `script` with `clients` clients, each statement prepared once
// per connection as the manager prepares them (so the baseline parses and plans no more than
// the manager does).
Sample PgSample(const std::string& url, const std::string& script, int clients, int seconds) {
  const std::string file = fmt::format("/tmp/api_bench_{}.sql", getpid());
  const std::string log_dir = fmt::format("/tmp/api_bench_{}_log", getpid());
  std::filesystem::create_directories(log_dir);
  std::ofstream(file) << script;
  const std::string cmd =
      fmt::format("pgbench -n -M prepared -c {} -j {} -T {} -f {} -l --log-prefix={}/tx '{}' 2>&1",
                  clients, std::min(clients, 8), seconds, file, log_dir, url);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("pgbench did not start");
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) out += line;
  pclose(p);
  std::remove(file.c_str());
  // Each line: client, transaction, latency in microseconds, script, epoch, microseconds.
  std::vector<double> lat;
  for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream in(e.path());
    long long client = 0, tx = 0, us = 0;
    std::string rest;
    while (in >> client >> tx >> us && std::getline(in, rest)) {
      lat.push_back(static_cast<double>(us) / 1000.0);
    }
  }
  std::filesystem::remove_all(log_dir);
  size_t at = out.find("tps = ");
  if (at == std::string::npos) Die("pgbench: " + out);
  Sample s;
  s.seconds = seconds;
  s.good = static_cast<uint64_t>(std::atof(out.c_str() + at + 6) * seconds);
  s.lat_ms = std::move(lat);
  return s;
}

Figures PgBench(const std::string& url, const std::string& script, int clients, int seconds) {
  return PgSample(url, script, clients, seconds).Summary();
}

// The ratio of p99 to p50 that a route should stay within at 16 connections.
constexpr double kTailLimit = 5;

// One row: a route's figures, those of what it is measured beside, and their ratio; with a
// goal, whether the ratio meets it; at 16 connections, p99 / p50 against kTailLimit.
void Row(const char* route, int conns, const Figures& a, const char* b_name, const Figures& b,
         double goal = 0) {
  const double ratio = b.rps > 0 ? a.rps / b.rps : 0.0;
  std::string verdict;
  if (goal > 0) verdict = fmt::format("{:>4.2f} {:<5}", goal, ratio >= goal ? "ok" : "under");
  std::string tail;
  if (conns == 16 && a.p50_ms > 0) {
    const double t = a.p99_ms / a.p50_ms;
    tail = fmt::format("{:>5.1f} {}", t, t <= kTailLimit ? "ok" : "over");
  }
  const std::string news = a.news > 0 ? fmt::format("{:.1f}", a.news) : std::string("-");
  std::printf("%-8s %5d %10.0f %8.2f %8.2f   %-8s %10.0f %8.2f %8.2f   %6.2f %-10s %-9s %6s\n",
              route, conns, a.rps, a.p50_ms, a.p99_ms, b_name, b.rps, b.p50_ms, b.p99_ms, ratio,
              verdict.c_str(), tail.c_str(), news.c_str());
  std::fflush(stdout);
}

// A router that runs `h` for every path, the health paths in their lanes as start-up has
// them (liveness inline, readiness on the priority pool), every other path on the workers.
std::shared_ptr<const zv::api::Router> HealthLanes(zv::api::Handler h) {
  using zv::api::Lane;
  return zv::api::testclient::InLanes(std::move(h), {{"/health", Lane::kInline},
                                                     {"/healthz", Lane::kInline},
                                                     {"/ready", Lane::kPriority},
                                                     {"/readyz", Lane::kPriority}});
}

int Run(int argc, char** argv) {
  int seconds = 10;
  std::string only;  // comma-separated routes to run; empty runs all
  std::vector<int> conn_counts = {16, 64};
  bool fibers = true;    // -fibers off: every API request on the workers, as before fibers
  bool prepared = true;  // -prepared off: every statement unnamed
  int serve_seconds = 0;
  int io_threads = 0;  // the server's default: one per core  // serve for a load of one's own (wrk,
                       // perf) instead of measuring
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "-only") only = argv[i + 1];
    if (flag == "-conns") conn_counts = {std::atoi(argv[i + 1])};
    if (flag == "-serve") serve_seconds = std::atoi(argv[i + 1]);
    if (flag == "-fibers") fibers = std::string_view(argv[i + 1]) != "off";
    if (flag == "-prepared") prepared = std::string_view(argv[i + 1]) != "off";
    if (flag == "-io-threads") io_threads = std::atoi(argv[i + 1]);
  }
  auto wanted = [&](std::string_view route) {
    if (only.empty()) return true;
    for (size_t at = 0; at <= only.size();) {
      size_t end = std::min(only.find(',', at), only.size());
      if (std::string_view(only).substr(at, end - at) == route) return true;
      at = end + 1;
    }
    return false;
  };
  if (seconds <= 0) Die("-seconds must be positive");
  const Context ctx = Context::Background();
  auto db = zv::testutil::TestDatabase::Create("apibench");
  if (!db.ok()) Die(db.error().message());
  zv::pg::PoolOptions po;
  po.max_open = 16;
  po.max_idle = 4;
  po.prepared_statements = prepared;
  auto pool_r = (*db)->NewPool(po);
  if (!pool_r.ok()) Die(pool_r.error().message());
  std::shared_ptr<zv::pg::Pool> pool(std::move(pool_r).value());
  zv::store::Client client =
      zv::store::NewClient({zv::store::Driver(zv::store::NewPgDriver(pool))});
  if (auto r = client.Schema.Create(ctx); !r.ok()) Die(r.error().message());

  zv::api::Deps d;
  d.Links = std::make_shared<zv::service::Links>(zv::service::NewLinks(client, std::nullopt, 0));
  auto tokens = std::make_shared<zv::service::Tokens>(client, [] { return zv::Now(); });
  d.Tokens = tokens;
  d.Stats = std::make_shared<zv::service::Stats>(zv::service::NewStats(client));
  d.Nodes = std::make_shared<zv::service::Nodes>(zv::service::NewNodes(client));
  d.Log = zv::log::Logger(zv::log::Options{}, [](std::string_view) {});
  static const zv::api::RateLimit kLifted{1e9, 1000000000};
  d.RateLimit = &kLifted;
  auto made = tokens->Create(ctx, "bench", {"links:read", "links:write"});
  if (!made.ok()) Die(made.error().message());
  const std::string token = made->text;
  // The first use of a text searches the tokens; the runs measure the verified path.
  if (auto r = tokens->Authenticate(ctx, token); !r.ok()) Die(r.error().message());
  for (int i = 0; i < kReadCodes; ++i) {
    zv::service::CreateParams p;
    p.TargetURL = fmt::format("https://www.example.com/read/{}", i);
    p.Code = fmt::format("r{:05}", i);
    if (auto r = d.Links->Create(ctx, p); !r.ok()) Die(r.error().message());
  }

  zv::api::ServerOptions so;
  so.io_threads = static_cast<size_t>(std::max(io_threads, 0));
  // As start-up serves, each request in its route's lane; with -fibers off, a router in front
  // keeps the health paths' lanes and runs the rest on the workers.
  std::shared_ptr<const zv::api::Router> api = zv::api::New(d);
  std::unique_ptr<zv::api::Server> server = zv::api::NewServer(
      fibers ? api
             : HealthLanes([api, h = api->Build()](zv::api::ResponseWriter& w,
                                                   zv::api::Request& r) { h(w, r); }),
      so);
  if (auto r = server->Listen("127.0.0.1:0"); !r.ok()) Die(r.error().message());
  const std::string addr = server->Addr();
  const std::string host = addr.substr(0, addr.rfind(':'));
  const std::string port = addr.substr(addr.rfind(':') + 1);
  std::jthread serving([&] { (void)server->Serve(); });
  BareServer bare;

  // What one request sends: the token's row by id (its text was verified before), then for
  // a create the link and its audit event in one transaction, BEGIN to COMMIT in one
  // pipeline; for a read the link by code; for a list the count and the first page, in one
  // pipeline; all of them prepared statements, as the manager sends them. pgbench sends the
  // token's read on its own; the manager sends its check of the token (a row count, not the
  // row) in the round trip of the request's first statement.
  const std::string auth_sql = fmt::format(
      "SELECT id, create_time, update_time, name, hash, scopes, last_used, revoked_at, lookup_key "
      "FROM api_tokens WHERE id = {};\n",
      made->token.id);
  const std::string create_sql =
      "\\set n random(1, 1000000000000)\n" + auth_sql +
      "\\startpipeline\n"
      "BEGIN;\n"
      "INSERT INTO links (create_time, update_time, code, target_url, tracking, domain, "
      "created_by) VALUES (now(), now(), 'p' || :n, 'https://www.example.com/p/' || :n, "
      "'full', 'zv.link', 'bench') RETURNING *;\n"
      "INSERT INTO audit_events (actor, action, target, create_time) VALUES ('bench', "
      "'link.create', 'p' || :n, now()) RETURNING *;\n"
      "COMMIT;\n"
      "\\endpipeline\n";
  const std::string read_sql = fmt::format(
      "\\set n random(0, {})\n{}SELECT * FROM links WHERE code = 'r' || lpad(:n::text, 5, '0');\n",
      kReadCodes - 1, auth_sql);
  const std::string list_sql = auth_sql +
                               "\\startpipeline\n"
                               "SELECT count(*) FROM links;\n"
                               "SELECT * FROM links ORDER BY create_time DESC, id DESC LIMIT 50;\n"
                               "\\endpipeline\n";
  auto path = [](std::string p) { return [p = std::move(p)](uint64_t) { return p; }; };

  // The same server with a handler that answers as the bare one does: the /healthz row's gap
  // splits into what the server costs and what the handler chain does.
  std::unique_ptr<zv::api::Server> plain =
      zv::api::NewServer(HealthLanes([](zv::api::ResponseWriter& w, zv::api::Request&) {
                           w.header().set("Content-Type", "application/json");
                           w.Write(R"({"status":"ok"})");
                         }),
                         so);
  if (auto r = plain->Listen("127.0.0.1:0"); !r.ok()) Die(r.error().message());
  const std::string plain_port = plain->Addr().substr(plain->Addr().rfind(':') + 1);
  std::jthread plain_serving([&] { (void)plain->Serve(); });

  if (serve_seconds > 0) {
    std::printf("serving http://%s for %d s; token %s\n", addr.c_str(), serve_seconds,
                token.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
    conn_counts.clear();
  }
  std::printf("statements: %s\n", prepared ? "named (prepared)" : "unnamed");
  std::printf("%-8s %5s %10s %8s %8s   %-8s %10s %8s %8s   %6s %-10s %-9s %6s\n", "route", "conns",
              "rps", "p50_ms", "p99_ms", "beside", "rps/tps", "p50_ms", "p99_ms", "ratio", "goal",
              "p99/p50", "news");
  for (int conns : conn_counts) {
    if (wanted("create")) {
      Figures create =
          Load(host, port, conns, seconds, http::verb::post, token,
               R"({{"targetURL":"https://www.example.com/c/{}/{}"}})", 201, path("/api/v1/links"))
              .Summary();
      Row("create", conns, create, "pgbench", PgBench((*db)->url(), create_sql, conns, seconds),
          0.7);
    }
    if (wanted("read")) {
      Figures read =
          Load(host, port, conns, seconds, http::verb::get, token, "", 200, [](uint64_t i) {
            return fmt::format("/api/v1/links/r{:05}", i % kReadCodes);
          }).Summary();
      Row("read", conns, read, "pgbench", PgBench((*db)->url(), read_sql, conns, seconds), 0.5);
    }
    if (wanted("list50")) {
      Figures list = Load(host, port, conns, seconds, http::verb::get, token, "", 200,
                          path("/api/v1/links?limit=50"))
                         .Summary();
      Row("list50", conns, list, "pgbench", PgBench((*db)->url(), list_sql, conns, seconds), 0.5);
    }
    auto health = [&](int secs) {
      return Load(host, port, conns, secs, http::verb::get, "", "", 200, path("/healthz"));
    };
    auto beast = [&](int secs) {
      return Load(host, bare.port(), conns, secs, http::verb::get, "", "", 200, path("/healthz"));
    };
    if (wanted("auth/me")) {
      auto me = [&](int secs) {
        return Load(host, port, conns, secs, http::verb::get, token, "", 200,
                    path("/api/v1/auth/me"));
      };
      auto [m, h] = SideBySide(me, health, seconds);
      Row("auth/me", conns, m, "/healthz", h, 0.4);
      auto db_only = [&](int secs) { return PgSample((*db)->url(), auth_sql, conns, secs); };
      auto [a, h2] = SideBySide(db_only, health, seconds);
      Row("auth/db", conns, a, "/healthz", h2);
      // Where the cores bound both /healthz and pgbench, a request that makes the one's
      // exchange and the other's round trip costs at least the sum of their costs, so it can
      // reach at most 1 / (1 / healthz + 1 / auth/db) requests per second.
      if (a.rps > 0 && h2.rps > 0) {
        const double ceiling = 1 / (1 / a.rps + 1 / h2.rps);
        if (ceiling >= m.rps) {
          std::printf(
              "auth/me  %5d ceiling on these cores %.0f req/s: %.2f of /healthz; auth/me "
              "reaches %.2f of it\n",
              conns, ceiling, ceiling / h2.rps, m.rps / ceiling);
        } else {
          // pgbench was not bound by the cores here, so its figure bounds nothing.
          std::printf(
              "auth/me  %5d no ceiling: pgbench made fewer round trips than auth/me "
              "answered requests\n",
              conns);
        }
        std::fflush(stdout);
      }
    }
    if (wanted("/healthz")) {
      auto [h, b] = SideBySide(health, beast, seconds);
      Row("/healthz", conns, h, "beast", b, 0.9);
    }
    if (wanted("server")) {
      auto server_only = [&](int secs) {
        return Load(host, plain_port, conns, secs, http::verb::get, "", "", 200, path("/healthz"));
      };
      auto [p, b] = SideBySide(server_only, beast, seconds);
      Row("server", conns, p, "beast", b);
    }
    if (wanted("worker")) {
      auto on_worker = [&](int secs) {
        return Load(host, plain_port, conns, secs, http::verb::get, "", "", 200, path("/w"));
      };
      auto inline_answer = [&](int secs) {
        return Load(host, plain_port, conns, secs, http::verb::get, "", "", 200, path("/healthz"));
      };
      auto [w, i] = SideBySide(on_worker, inline_answer, seconds);
      Row("worker", conns, w, "inline", i);
    }
  }

  (void)plain->Shutdown(ctx);
  plain_serving.join();
  (void)server->Shutdown(ctx);
  serving.join();
  (void)client.Close();
  (void)(*db)->Drop();
  return 0;
}

}  // namespace

// A failure that throws (the benchmark uses throwing helpers) is reported, not left to
// terminate the process.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench: %s\n", e.what());
    return 1;
  }
}

// Every allocation of the process goes through these, so that news::Count sees it; the sized
// and aligned forms that are not replaced here call these or free(3) as the library's do.
void* operator new(size_t n) {
  news::Count();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
