// The catalog's reads as it grows, on the server of ZV_TEST_DATABASE_URL: for each size (by
// default 10,000 and 1,000,000 links; -sizes 10000,1000000,10000000 adds ten million, which
// takes some minutes to load), a fresh migrated database is loaded straight by SQL (every
// tenth link with four click aggregate rows over the last year, one in ten links with an
// expiry, one title in fifty with the word "sprocket", one in two thousand with "qzx"), the
// listing indexes are built as a running manager builds them, and the REST API is served
// over it. Each answer is timed over HTTP on one keep-alive connection with a remembered
// token: the median of -runs N (default 5) after one warm-up. Prints one row per answer with
// its milliseconds at each size, the growth from the smallest size to the largest, and the
// limit that the largest size is held to when it is ten million links ("ok" or "over"):
// every unfiltered page (each order, page 1 and page 400) at most 20 ms and 3 times its cost
// at 10,000; a rare 3-character search 50 ms; a search matching 2 % of the links 300 ms;
// the global statistics of 30 and 365 days 100 ms. -keep leaves the databases (their names
// are printed); -database NAME times such a database again, of the one size given by -sizes,
// without loading it.
//
// Beside the figures it prints the machine (processors, memory, load average while timing)
// and the server's settings that decide them. A catalog of ten million links is 1.7 GB of
// table: a deployment of that size gives PostgreSQL a shared_buffers that holds it (a quarter
// of the memory is the usual start), whereas the default of 128 MB has every search read its
// pages from the operating system's cache again, at a few times the cost. Give the server of
// ZV_TEST_DATABASE_URL such a setting for figures of that size (ZV_PG_OPTIONS='-c
// shared_buffers=4GB' for scripts/lib.sh's zv_start_postgres, or ALTER SYSTEM and a restart).
// Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run bench/scale_bench.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/api/api.h"
#include "internal/manager/api/http/http_server.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/pg/conninfo.h"
#include "internal/testutil/http_client.h"
#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/migrate/listing.h"

namespace {

using zv::Context;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(zv::Result<T> r, const char* what) {
  if (!r.ok()) Die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(r).value();
}
void Must(const zv::Result<void>& r, const char* what) {
  if (!r.ok()) Die(fmt::format("{}: {}", what, r.error().message()));
}

// The links 1..n, newest last, and the click aggregates of every tenth of them.
std::vector<std::string> LoadSQL(int64_t n) {
  return {
      fmt::format(
          "INSERT INTO links (create_time, update_time, code, target_url, title, expires_at, "
          "tracking, domain, created_by, source) "
          "SELECT t, t, 'k' || to_hex(g), 'https://www.example.com/articles/' || g || "
          "'?utm_source=news', CASE WHEN g % 50 = 0 THEN 'Spring sprocket sale ' || g "
          "WHEN g % 2000 = 7 THEN 'Rare qzx item ' || g ELSE 'Article about topic ' || (g % 997) "
          "END, CASE WHEN g % 10 = 0 THEN t + interval '90 days' END, 'full', 'zv.link', "
          "'bench', 'bench' FROM generate_series(1, {0}) g, "
          "LATERAL (SELECT now() - ({0} - g) * interval '30 seconds' AS t) x",
          n),
      fmt::format(
          "INSERT INTO click_aggs (code, day, node, source, country, referrer, count, "
          "updated_at) SELECT 'k' || to_hex(g), date_trunc('day', now() AT TIME ZONE 'UTC') AT "
          "TIME ZONE 'UTC' - ((g / 10 + k * 97) % 365) * interval '1 day', 'node-1', "
          "'counter', (ARRAY['SE', 'DE', 'US', ''])[k + 1], '', 1 + (g + k) % 50, now() "
          "FROM generate_series(10, {}, 10) g, generate_series(0, 3) k",
          n),
  };
}

struct Answer {
  std::string name;
  std::string path;
  double limit_ms = 0;  // at ten million links; 0: none
  bool page = false;    // also held to three times its cost at the smallest size
};

std::vector<Answer> Answers(int64_t n) {
  const std::string deep = "&limit=25&offset=9975";
  const std::string one = fmt::format("k{:x}", n / 2 / 10 * 10);
  std::vector<Answer> out = {
      {"links default page (newest first)", "/api/v1/links", 20, true},
      {"oldest first", "/api/v1/links?sort=createTime&order=asc", 20, true},
      {"by expiry (soonest first)", "/api/v1/links?sort=expiresAt&order=asc", 20, true},
      {"by expiry (latest first)", "/api/v1/links?sort=expiresAt", 20, true},
      {"by code", "/api/v1/links?sort=code&order=asc", 20, true},
      {"by code, descending", "/api/v1/links?sort=code", 20, true},
      {"page 400 (offset 9,975)", "/api/v1/links?limit=25&offset=9975", 20, true},
      {"page 400, oldest first", "/api/v1/links?sort=createTime&order=asc" + deep, 20, true},
      {"page 400, by expiry", "/api/v1/links?sort=expiresAt&order=asc" + deep, 20, true},
      {"page 400, by code", "/api/v1/links?sort=code&order=asc" + deep, 20, true},
      {"search q (3 characters, rare)", "/api/v1/links?q=qzx", 50},
      {"search q (a word in 2 % of titles)", "/api/v1/links?q=sprocket", 300},
      {"one link", "/api/v1/links/" + one},
      {"a link's stats", "/api/v1/links/" + one + "/stats"},
      {"GET /stats?days=30", "/api/v1/stats?days=30", 100},
      {"GET /stats?days=365", "/api/v1/stats?days=365", 100},
  };
  return out;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The median of `runs` answers to `path` after one warm-up.
double Time(zv::api::testclient::Conn& conn, const std::string& token, const std::string& path,
            int runs) {
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    conn.SendRaw(req);
    zv::api::testclient::Reply r = conn.Read();
    auto took = std::chrono::steady_clock::now() - start;
    if (r.status != 200) Die(fmt::format("{}: status {}: {}", path, r.status, r.body));
    if (i > 0) ms.push_back(Ms(took));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A fresh database migrated, loaded with n links and indexed as a running manager indexes it.
void Load(const Context& ctx, int64_t n, const zv::testutil::TestDatabase& db, zv::pg::Pool& pool,
          zv::store::dialect::Driver& drv, zv::store::Client& client) {
  Must(client.Schema.Create(ctx), "migrate");
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& sql : LoadSQL(n)) Must(pool.Exec(ctx, sql), "load");
  auto t1 = std::chrono::steady_clock::now();
  Must(zv::store::migrate::EnableTextSearch(ctx, drv), "extension");
  Must(zv::store::migrate::BuildListingIndexes(
           ctx, drv,
           [](std::string_view name, const zv::Result<void>& r) {
             if (!r.ok()) Die(fmt::format("index {}: {}", name, r.error().message()));
           }),
       "indexes");
  auto t2 = std::chrono::steady_clock::now();
  Must(pool.Exec(ctx, "VACUUM ANALYZE links"), "vacuum");
  Must(pool.Exec(ctx, "VACUUM ANALYZE click_aggs"), "vacuum");
  std::fprintf(stderr, "%lld links in %s: loaded in %.1f s, indexed in %.1f s\n",
               static_cast<long long>(n), db.name().c_str(), Ms(t1 - t0) / 1000,
               Ms(t2 - t1) / 1000);
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 3) return "?";
  return fmt::format("{:.1f} {:.1f} {:.1f}", load[0], load[1], load[2]);
}

// The server's settings that the figures depend on, and the size of the links table.
std::string ServerSettings(zv::pg::Pool& pool) {
  const Context ctx = Context::Background();
  auto rows = Must(pool.Query(ctx,
                              "SELECT current_setting('server_version'), "
                              "current_setting('shared_buffers'), "
                              "current_setting('effective_cache_size'), "
                              "current_setting('work_mem'), "
                              "current_setting('max_parallel_workers_per_gather'), "
                              "current_setting('jit'), "
                              "pg_size_pretty(pg_relation_size('links')), "
                              "pg_size_pretty(pg_indexes_size('links')), "
                              "pg_size_bytes(current_setting('shared_buffers')) < "
                              "pg_relation_size('links')"),
                   "settings");
  zv::pg::Row r = rows[0];
  std::string out = fmt::format(
      "PostgreSQL {}: shared_buffers {}, effective_cache_size {}, work_mem {}, "
      "max_parallel_workers_per_gather {}, jit {}; links {} with {} of indexes",
      r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7));
  if (r.Text(8) == "t") {
    out +=
        "\n  (shared_buffers holds less than the links table: a search reads its pages from "
        "the system's cache, unlike a deployment of this size)";
  }
  return out;
}

// One size: its database loaded and indexed (or, with `existing`, that database as it was
// left), the API served over it, each answer timed.
std::vector<double> Measure(int64_t n, int runs, bool keep, const std::string& existing) {
  const Context ctx = Context::Background();
  zv::pg::PoolOptions po;
  po.max_open = 16;
  po.max_idle = 4;
  std::unique_ptr<zv::testutil::TestDatabase> db;
  std::shared_ptr<zv::pg::Pool> pool;
  if (existing.empty()) {
    db = Must(zv::testutil::TestDatabase::Create("scalebench"), "database");
    pool = Must(db->NewPool(po), "pool");
  } else {
    auto info = Must(zv::pg::ParseConnInfo(Must(zv::testutil::ServerURL(), "server")), "url");
    pool = Must(zv::pg::NewPool(info.With("dbname", existing).URL(), po), "pool");
  }
  auto drv = zv::store::NewPgDriver(pool);
  zv::store::Client client = zv::store::NewClient({zv::store::Driver(drv)});
  if (db) Load(ctx, n, *db, *pool, *drv, client);
  std::printf("%s\n", ServerSettings(*pool).c_str());

  zv::api::Deps d;
  d.Links = std::make_shared<zv::service::Links>(zv::service::NewLinks(client, std::nullopt, 0));
  auto tokens = std::make_shared<zv::service::Tokens>(client, [] { return zv::Now(); });
  d.Tokens = tokens;
  d.Stats = std::make_shared<zv::service::Stats>(zv::service::NewStats(client));
  d.Nodes = std::make_shared<zv::service::Nodes>(zv::service::NewNodes(client));
  d.Log = zv::log::Logger(zv::log::Options{}, [](std::string_view) {});
  static const zv::api::RateLimit kLifted{1e9, 1000000000};
  d.RateLimit = &kLifted;
  auto made = Must(tokens->Create(ctx, "bench", zv::tokens::AllScopes()), "token");
  Must(tokens->Authenticate(ctx, made.text), "authenticate");

  std::vector<double> out;
  const std::string before = LoadAverage();
  {
    zv::api::testclient::RunningServer server(zv::api::New(d));
    zv::api::testclient::Conn conn(server.addr());
    for (const Answer& a : Answers(n)) out.push_back(Time(conn, made.text, a.path, runs));
  }
  std::printf("%lld links timed with a load average of %s before, %s after\n",
              static_cast<long long>(n), before.c_str(), LoadAverage().c_str());
  (void)client.Close();
  if (!db) return out;
  if (keep) {
    db->Keep();
  } else {
    Must(db->Drop(), "drop");
  }
  return out;
}

std::string Count(int64_t n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

int Run(int argc, char** argv) {
  std::vector<int64_t> sizes = {10000, 1000000};
  int runs = 5;
  bool keep = false;
  std::string existing;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-keep") keep = true;
    if (i + 1 >= argc) continue;
    if (flag == "-runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-database") existing = argv[i + 1];
    if (flag == "-sizes") {
      sizes.clear();
      for (const char* p = argv[i + 1]; *p != '\0';) {
        char* end = nullptr;
        sizes.push_back(std::strtoll(p, &end, 10));
        if (end == p || sizes.back() < 10) Die("-sizes: a list of link counts of at least 10");
        p = *end == ',' ? end + 1 : end;
      }
      std::sort(sizes.begin(), sizes.end());
    }
  }
  if (!existing.empty() && sizes.size() != 1) Die("-database: give its one size with -sizes");
  std::printf("machine: %u processors, %.1f GB of memory\n", std::thread::hardware_concurrency(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                  static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 30));
  std::vector<std::vector<double>> ms;
  ms.reserve(sizes.size());
  for (int64_t n : sizes) ms.push_back(Measure(n, runs, keep, existing));

  const std::vector<Answer> answers = Answers(sizes.back());
  const bool at_target = sizes.back() >= 10000000;
  std::printf("%-36s", "answer (ms, median)");
  for (int64_t n : sizes) std::printf(" %12s", Count(n).c_str());
  std::printf(" %8s   %s\n", "growth", at_target ? "limit at 10,000,000" : "limit (at 10,000,000)");
  for (size_t a = 0; a < answers.size(); ++a) {
    std::printf("%-36s", answers[a].name.c_str());
    for (size_t s = 0; s < sizes.size(); ++s) std::printf(" %12.2f", ms[s][a]);
    const double first = ms.front()[a], last = ms.back()[a];
    std::printf(" %7.1fx", first > 0 ? last / first : 0.0);
    if (answers[a].limit_ms > 0) {
      std::string limit = fmt::format("<= {:.0f} ms", answers[a].limit_ms);
      bool ok = last <= answers[a].limit_ms;
      if (answers[a].page) {
        limit += fmt::format(" and <= 3x ({:.2f} ms)", 3 * first);
        ok = ok && last <= 3 * first;
      }
      std::printf("   %-36s %s", limit.c_str(), at_target ? (ok ? "ok" : "over") : "");
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
