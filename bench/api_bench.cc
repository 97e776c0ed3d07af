// Requests per second of POST /api/v1/links and GET /api/v1/links/{code} with one bearer
// token, at 16 and 64 keep-alive connections, against the manager's HTTP handler and server
// built as start-up builds them (pool of 16 open and 4 idle connections, auth.mode "off",
// the per-address limit lifted), on a fresh migrated database on the server of
// ZV_TEST_DATABASE_URL; beside pgbench running the statements that one such request sends
// on the same database with the same number of clients. Prints each pair and the ratio
// (targets: create 0.7, read 0.6). Flags: -seconds N (default 10).
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/api_bench.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/api/api.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using zv::Context;
using Clock = std::chrono::steady_clock;

constexpr int kReadCodes = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `conns` keep-alive connections for `seconds`; gives answers of the wanted status per
// second. `target(i)` is the request target of a connection's i-th request.
double Load(const std::string& host, const std::string& port, int conns, int seconds,
            http::verb verb, const std::string& token, const std::string& body, unsigned want,
            const std::function<std::string(uint64_t)>& target) {
  std::atomic<uint64_t> good = 0, bad = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        net::io_context ioc;
        tcp::resolver resolver(ioc);
        beast::tcp_stream stream(ioc);
        stream.connect(resolver.resolve(host, port));
        beast::flat_buffer buf;
        for (uint64_t i = c; Clock::now() < until; i += conns) {
          http::request<http::string_body> req{verb, target(i), 11};
          req.set(http::field::host, host);
          req.set(http::field::authorization, "Bearer " + token);
          req.keep_alive(true);
          if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = fmt::format(fmt::runtime(body), i, c);
            req.prepare_payload();
          }
          http::write(stream, req);
          http::response<http::string_body> res;
          http::read(stream, buf, res);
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
  return static_cast<double>(good) / seconds;
}

// pgbench's transactions per second for `script` with `clients` clients.
double PgBench(const std::string& url, const std::string& script, int clients, int seconds) {
  const std::string file = fmt::format("/tmp/api_bench_{}.sql", getpid());
  std::ofstream(file) << script;
  const std::string cmd = fmt::format("pgbench -n -c {} -j {} -T {} -f {} '{}' 2>&1", clients,
                                      std::min(clients, 8), seconds, file, url);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("pgbench did not start");
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) out += line;
  pclose(p);
  std::remove(file.c_str());
  size_t at = out.find("tps = ");
  if (at == std::string::npos) Die("pgbench: " + out);
  return std::atof(out.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-seconds") seconds = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0) Die("-seconds must be positive");
  const Context ctx = Context::Background();
  auto db = zv::testutil::TestDatabase::Create("apibench");
  if (!db.ok()) Die(db.error().message());
  zv::pg::PoolOptions po;
  po.max_open = 16;
  po.max_idle = 4;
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
  for (int i = 0; i < kReadCodes; ++i) {
    zv::service::CreateParams p;
    p.TargetURL = fmt::format("https://www.example.com/read/{}", i);
    p.Code = fmt::format("r{:05}", i);
    if (auto r = d.Links->Create(ctx, p); !r.ok()) Die(r.error().message());
  }

  std::unique_ptr<zv::api::Server> server = zv::api::NewServer(zv::api::New(d));
  if (auto r = server->Listen("127.0.0.1:0"); !r.ok()) Die(r.error().message());
  const std::string addr = server->Addr();
  const std::string host = addr.substr(0, addr.rfind(':'));
  const std::string port = addr.substr(addr.rfind(':') + 1);
  std::jthread serving([&] { (void)server->Serve(); });

  // What one request sends: the token's row by id (its text was verified before), then for
  // a create the existence check of a drawn code and the link and its audit event in one
  // transaction; for a read the link by code.
  const std::string auth_sql = fmt::format(
      "SELECT id, create_time, update_time, name, hash, scopes, last_used, revoked_at "
      "FROM api_tokens WHERE id = {};\n",
      made->token.id);
  const std::string create_sql =
      "\\set n random(1, 1000000000000)\n" + auth_sql +
      "SELECT EXISTS (SELECT 1 FROM links WHERE code = 'p' || :n);\n"
      "BEGIN;\n"
      "INSERT INTO links (create_time, update_time, code, target_url, tracking, domain, "
      "created_by) VALUES (now(), now(), 'p' || :n, 'https://www.example.com/p/' || :n, "
      "'full', 'zv.link', 'bench') RETURNING *;\n"
      "INSERT INTO audit_events (actor, action, target, create_time) VALUES ('bench', "
      "'link.create', 'p' || :n, now()) RETURNING *;\n"
      "COMMIT;\n";
  const std::string read_sql = fmt::format(
      "\\set n random(0, {})\n{}SELECT * FROM links WHERE code = 'r' || lpad(:n::text, 5, '0');\n",
      kReadCodes - 1, auth_sql);

  std::printf("%-6s %5s %12s %12s %7s\n", "route", "conns", "http_rps", "pgbench_tps", "ratio");
  for (int conns : {16, 64}) {
    double create = Load(host, port, conns, seconds, http::verb::post, token,
                         R"({{"targetURL":"https://www.example.com/c/{}/{}"}})", 201,
                         [](uint64_t) { return std::string("/api/v1/links"); });
    double create_pg = PgBench((*db)->url(), create_sql, conns, seconds);
    std::printf("%-6s %5d %12.0f %12.0f %7.2f\n", "create", conns, create, create_pg,
                create / create_pg);
    double read = Load(host, port, conns, seconds, http::verb::get, token, "", 200, [](uint64_t i) {
      return fmt::format("/api/v1/links/r{:05}", i % kReadCodes);
    });
    double read_pg = PgBench((*db)->url(), read_sql, conns, seconds);
    std::printf("%-6s %5d %12.0f %12.0f %7.2f\n", "read", conns, read, read_pg, read / read_pg);
    std::fflush(stdout);
  }

  (void)server->Shutdown(ctx);
  serving.join();
  (void)client.Close();
  (void)(*db)->Drop();
  return 0;
}
