// The one-shot import at scale, on the server of ZV_TEST_DATABASE_URL: an export of 100,000
// links with 1,000,000 logged clicks (written to a temporary file first) is imported into a
// fresh, migrated database, and the rows that the import wrote (links, audit events, click
// aggregates) are then loaded with COPY into a second fresh database of the same schema.
// Reports import_s, copy_s, the import's pace as a share of COPY's, of_copy = copy_s /
// import_s (target: at least 0.5), its inverse ratio, and the peak resident memory of the
// process at the end of the import, peak_rss_mib (target: under 100), besides the size of
// the export. BM_ImportOneLink imports a single link with 1,000,000 logged clicks over 40
// referrers, BM_ImportOneLinkManyKeys one over 200,000 referrers (about as many distinct
// counts as clicks), and each reports its peak_rss_mib (target: under 100, for each) and
// import_s. Each import's peak is its own where the kernel lets /proc/self/clear_refs reset
// it, else the process's so far.
//
// BM_YOURLSExport exports a YOURLS site from the MariaDB of ZV_TEST_MARIADB_* (as
// scripts/test sets them; zv_start_mariadb of scripts/lib.sh starts one) with
// scripts/yourls-export.sh: --yourls_links=N links (default 1,000,000) with 10 logged clicks
// each, made once in a database of that size and kept for later runs. It reports the
// script's export_s and the peak of the resident memory of all its processes together,
// export_peak_mib (target: flat as N grows), then imports the export and compares it with
// COPY as BM_Import does (import_s, copy_s, of_copy: target at least 0.5). The server's
// buffer pool is raised to 2 GiB so that the tables are read from memory, as a production
// server's would be. Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run
// bench/import_bench (--benchmark_filter=YOURLS for that one alone).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/service/links.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/yourls.h"
#include "store/client.h"
#include "store/driver.h"

namespace {

constexpr int kLinks = 100000;
constexpr int kClicks = 1000000;
// The tables the import writes, in the order they are loaded.
const char* const kTables[] = {"links", "audit_events", "click_aggs"};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Writes the export: every link with kClicks / kLinks logged clicks spread over days,
// countries and referrers, and a total count above the logged ones.
void WriteExport(const std::string& path) {
  static const char* const kCountries[] = {"se", "NO", " de ", "fi", "us", "GB", "fr", "swe"};
  std::ofstream out(path, std::ios::binary);
  out << R"({"site":"https://old.example","exported_at":"2024-05-01 12:00:00","links":[)";
  const int per_link = kClicks / kLinks;
  for (int i = 0; i < kLinks; ++i) {
    std::string l = fmt::format(
        R"({}{{"keyword":"k{}","url":"https://example.com/page/{}?ref=yourls","title":"Page {} of the old site",)"
        R"("created":"2023-{:02}-{:02} 10:00:00","clicks":{},"log":[)",
        i == 0 ? "" : ",\n", i, i, i, 1 + i % 12, 1 + i % 28, per_link + i % 7);
    for (int c = 0; c < per_link; ++c) {
      l += fmt::format(
          R"x({}{{"time":"2024-{:02}-{:02} {:02}:{:02}:00","referrer":"https://ref{}.example/path",)x"
          R"x("user_agent":"Mozilla/5.0 (X11; Linux x86_64)","ip":"10.0.{}.{}","country":"{}"}})x",
          c == 0 ? "" : ",", 1 + (i + c) % 4, 1 + (i * 3 + c) % 28, c % 24, (i + c) % 60,
          (i + c) % 5, c, i % 250, kCountries[(i + c) % 8]);
    }
    l += "]}";
    out << l;
  }
  out << "]}\n";
}

// One link with kClicks logged clicks over a year, 8 countries and `referrers` referrers.
void WriteOneLinkExport(const std::string& path, int referrers) {
  static const char* const kCountries[] = {"se", "NO", " de ", "fi", "us", "GB", "fr", "swe"};
  std::ofstream out(path, std::ios::binary);
  out << R"({"site":"https://old.example","links":[{"keyword":"huge","url":"https://example.com/)"
         R"(huge","title":"One link with a long history","created":"2024-01-01","clicks":)"
      << kClicks + 5 << R"(,"log":[)";
  for (int c = 0; c < kClicks; ++c) {
    const int day = static_cast<int>((int64_t{c} * 7919) % 365);
    out << fmt::format(
        R"x({}{{"time":"2024-{:02}-{:02} {:02}:{:02}:00","referrer":"https://ref{}.example/some/path?q=1",)x"
        R"x("user_agent":"Mozilla/5.0 (X11; Linux x86_64)","ip":"10.0.{}.{}","country":"{}"}})x",
        c == 0 ? "" : ",", 1 + day / 31, 1 + day % 28, c % 24, c % 60,
        (int64_t{c} * 31) % referrers, c % 250, c % 200, kCountries[(c / 3) % 8]);
  }
  out << "]}]}\n";
}

PGconn* Connect(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

// The rows of `table` in COPY's text form.
std::string CopyOut(PGconn* c, const std::string& table) {
  PGresult* r = PQexec(c, fmt::format("COPY {} TO STDOUT", table).c_str());
  PQclear(r);
  std::string out;
  char* buf = nullptr;
  int n;
  while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    PQfreemem(buf);
  }
  PQclear(PQgetResult(c));
  return out;
}

void CopyIn(PGconn* c, const std::string& table, const std::string& data) {
  PGresult* r = PQexec(c, fmt::format("COPY {} FROM STDIN", table).c_str());
  PQclear(r);
  constexpr size_t kPiece = 1 << 20;
  for (size_t off = 0; off < data.size(); off += kPiece) {
    PQputCopyData(c, data.data() + off, static_cast<int>(std::min(kPiece, data.size() - off)));
  }
  PQputCopyEnd(c, nullptr);
  PGresult* done = PQgetResult(c);
  if (PQresultStatus(done) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "copy %s: %s\n", table.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(done);
}

// Sets the process's peak resident memory back to its current size: whether it could.
bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return refs.good();
}

// A "<field> <n> kB" line of /proc/self/status in MiB; 0 without it.
double StatusMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// The peak resident memory since ResetPeak when it succeeded, else the process's.
double PeakMiB(bool since_reset) {
  if (since_reset) {
    if (double peak = StatusMiB("VmHWM:"); peak > 0) return peak;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A migrated database with a store client over it.
struct Catalog {
  std::unique_ptr<zv::testutil::TestDatabase> db;
  std::shared_ptr<zv::pg::Pool> pool;
  std::unique_ptr<zv::store::Client> client;
};

Catalog NewCatalog(const char* prefix) {
  Catalog c;
  auto db = zv::testutil::TestDatabase::Create(prefix);
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  c.db = std::move(db).value();
  auto pool = c.db->NewPool({});
  if (!pool.ok()) std::exit(1);
  c.pool = std::shared_ptr<zv::pg::Pool>(std::move(pool).value());
  c.client = std::make_unique<zv::store::Client>(
      zv::store::NewClient({zv::store::Driver(zv::store::NewPgDriver(c.pool))}));
  if (!c.client->Schema.Create(zv::Context::Background()).ok()) std::exit(1);
  return c;
}

// The import of `path` into a fresh catalog: how long it took and the process's peak
// resident memory at its end. Nothing after an error, which is reported on `state`.
struct Imported {
  Catalog catalog;
  double import_s = 0;
  double peak_rss_mib = 0;
  double start_rss_mib = 0;  // resident before the import
};
std::optional<Imported> ImportFile(const char* prefix, const std::string& path,
                                   benchmark::State& state) {
  Imported out{NewCatalog(prefix)};
  zv::service::Links links = zv::service::NewLinks(*out.catalog.client, std::nullopt, 0);
  std::ostringstream report;
  zv::log::Logger logger(zv::log::Options{}, &std::cerr);
  zv::importer::FileParams p;
  p.path = path;
  out.start_rss_mib = StatusMiB("VmRSS:");
  const bool own_peak = ResetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  auto code = zv::importer::RunFile(zv::Context::Background(), p, report, *out.catalog.client,
                                    links, nullptr, logger);
  out.import_s = Seconds(std::chrono::steady_clock::now() - t0);
  out.peak_rss_mib = PeakMiB(own_peak);
  if (!code.ok()) {
    state.SkipWithError(code.error().message().c_str());
    return std::nullopt;
  }
  std::fputs(report.str().c_str(), stderr);
  return out;
}

// The rows of kTables of the catalog `from`, loaded with COPY into a fresh catalog: seconds.
double CopyTime(const Catalog& from) {
  PGconn* src = Connect(from.db->url());
  std::vector<std::string> rows;
  for (const char* t : kTables) rows.push_back(CopyOut(src, t));
  PQfinish(src);
  Catalog to = NewCatalog("copy_bench");
  PGconn* dst = Connect(to.db->url());
  const auto t1 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows.size(); ++i) CopyIn(dst, kTables[i], rows[i]);
  const double copy_s = Seconds(std::chrono::steady_clock::now() - t1);
  PQfinish(dst);
  return copy_s;
}

void BM_Import(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "zv-import-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/export.json";
  WriteExport(path);
  const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);

  for (auto _ : state) {
    std::optional<Imported> from = ImportFile("import_bench", path, state);
    if (!from) break;

    const double copy_s = CopyTime(from->catalog);
    state.counters["import_s"] = from->import_s;
    state.counters["copy_s"] = copy_s;
    state.counters["ratio"] = from->import_s / copy_s;
    state.counters["of_copy"] = copy_s / from->import_s;
    state.counters["peak_rss_mib"] = from->peak_rss_mib;
    state.counters["export_mib"] = file_mib;
  }
  std::filesystem::remove_all(dir);
}

// Run before BM_Import, so that each peak is its import's also where it cannot be reset.
void ImportOneLink(benchmark::State& state, int referrers) {
  const std::string dir = std::filesystem::temp_directory_path() / "zv-import-one-link-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/export.json";
  WriteOneLinkExport(path, referrers);
  const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  for (auto _ : state) {
    std::optional<Imported> one = ImportFile("import_one_link_bench", path, state);
    if (!one) break;
    state.counters["import_s"] = one->import_s;
    state.counters["peak_rss_mib"] = one->peak_rss_mib;
    state.counters["start_rss_mib"] = one->start_rss_mib;
    state.counters["export_mib"] = file_mib;
  }
  std::filesystem::remove_all(dir);
}
void BM_ImportOneLink(benchmark::State& state) { ImportOneLink(state, 40); }
void BM_ImportOneLinkManyKeys(benchmark::State& state) { ImportOneLink(state, 200000); }

int64_t g_yourls_links = 1000000;
constexpr int64_t kYOURLSClicksPerLink = 10;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The mariadb client on `db` (none when empty) with `sql`: its standard output, or nothing
// when it failed (its error went to standard error unless `quiet`).
std::optional<std::string> MariaDB(const std::string& db, const std::string& sql,
                                   bool quiet = false) {
  const std::string file = std::filesystem::temp_directory_path() / "zv-yourls-bench.sql";
  std::ofstream(file) << sql;
  const std::string cmd = fmt::format(
      "mariadb --no-defaults --host='{}' --port='{}' --user='{}' --batch --skip-column-names {} "
      "<'{}'{}",
      Env("ZV_TEST_MARIADB_HOST"), Env("ZV_TEST_MARIADB_PORT"), Env("ZV_TEST_MARIADB_USER"), db,
      file, quiet ? " 2>/dev/null" : "");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  std::filesystem::remove(file);
  if (rc != 0) return std::nullopt;
  return out;
}

// A YOURLS site of `links` links with kYOURLSClicksPerLink clicks each over a year, made
// unless the database holds it already: the database's name.
std::optional<std::string> YOURLSSite(int64_t links) {
  const std::string db = fmt::format("zv_bench_yourls_{}", links);
  const int64_t clicks = links * kYOURLSClicksPerLink;
  auto counts = MariaDB("",
                        fmt::format("SELECT (SELECT count(*) FROM `{0}`.yourls_url), "
                                    "(SELECT count(*) FROM `{0}`.yourls_log)",
                                    db),
                        /*quiet=*/true);
  if (counts && *counts == fmt::format("{}\t{}\n", links, clicks)) return db;
  std::string sql =
      fmt::format("DROP DATABASE IF EXISTS `{0}`; CREATE DATABASE `{0}`; USE `{0}`;\n", db) +
      zv::testutil::YOURLSTablesSQL("yourls_", "https://old.example") +
      fmt::format(
          "INSERT INTO yourls_url SELECT CONCAT('k', seq), "
          "CONCAT('https://example.com/page/', seq, '?ref=yourls'), "
          "CONCAT('Page ', seq, ' of the old site'), "
          "FROM_UNIXTIME(1672531200 + seq * 29), CONCAT('10.0.', seq % 250, '.1'), "
          "{} + seq % 7 FROM seq_0_to_{};\n",
          kYOURLSClicksPerLink, links - 1);
  // The log in pieces of a million rows, each its own transaction.
  for (int64_t from = 0; from < clicks; from += 1000000) {
    sql += fmt::format(
        "INSERT INTO yourls_log (click_time, shorturl, referrer, user_agent, ip_address, "
        "country_code) SELECT FROM_UNIXTIME(1704067200 + (seq * 7919) % 31536000), "
        "CONCAT('k', seq DIV {}), CONCAT('https://ref', seq % 40, '.example/path'), "
        "'Mozilla/5.0 (X11; Linux x86_64)', CONCAT('10.0.', seq % 250, '.', seq % 200), "
        "ELT(1 + seq % 8, 'SE', 'NO', 'DE', 'FI', 'US', 'GB', 'FR', '') FROM seq_{}_to_{};\n",
        kYOURLSClicksPerLink, from, std::min(clicks, from + 1000000) - 1);
  }
  if (!MariaDB("", sql)) return std::nullopt;
  return db;
}

// The resident memory of the processes of process group `group`, in MiB.
double GroupRSSMiB(pid_t group) {
  const long page = sysconf(_SC_PAGESIZE);
  double sum = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    std::getline(stat, line);
    // The fields after the command's name, which ends with the last ')': state, ppid, pgrp.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::ifstream statm(fmt::format("/proc/{}/statm", e->d_name));
    long size = 0, resident = 0;
    statm >> size >> resident;
    sum += static_cast<double>(resident) * static_cast<double>(page) / (1 << 20);
  }
  closedir(proc);
  return sum;
}

void BM_YOURLSExport(benchmark::State& state) {
  if (Env("ZV_TEST_MARIADB_PORT").empty()) {
    state.SkipWithError("set ZV_TEST_MARIADB_* (zv_start_mariadb of scripts/lib.sh starts one)");
    return;
  }
  setenv("MYSQL_PWD", Env("ZV_TEST_MARIADB_PASSWORD").c_str(), 1);
  if (!MariaDB("",
               "SET GLOBAL innodb_buffer_pool_size = GREATEST("
               "@@innodb_buffer_pool_size, 2147483648)")) {
    state.SkipWithError("cannot raise the buffer pool");
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> db = YOURLSSite(g_yourls_links);
  if (!db) {
    state.SkipWithError("cannot fill the YOURLS database");
    return;
  }
  std::fprintf(stderr, "site of %lld links ready in %.1f s\n",
               static_cast<long long>(g_yourls_links),
               Seconds(std::chrono::steady_clock::now() - t0));
  const std::string dir = std::filesystem::temp_directory_path() / "zv-yourls-export-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/export.json";

  for (auto _ : state) {
    const std::string script = ZV_SOURCE_DIR "/scripts/yourls-export.sh";
    const std::vector<std::string> args = {"/bin/bash", script,
                                           "-h",        Env("ZV_TEST_MARIADB_HOST"),
                                           "-P",        Env("ZV_TEST_MARIADB_PORT"),
                                           "-u",        Env("ZV_TEST_MARIADB_USER"),
                                           "--tz",      "Europe/Stockholm",
                                           "-o",        path,
                                           *db};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    // The script's processes (bash, the client, python) are sampled together until it ends.
    double peak = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      peak = std::max(peak, GroupRSSMiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double export_s = Seconds(std::chrono::steady_clock::now() - t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the export failed");
      break;
    }
    std::optional<Imported> from = ImportFile("yourls_export_bench", path, state);
    if (!from) break;
    const double copy_s = CopyTime(from->catalog);
    state.counters["links"] = static_cast<double>(g_yourls_links);
    state.counters["clicks"] = static_cast<double>(g_yourls_links * kYOURLSClicksPerLink);
    state.counters["export_s"] = export_s;
    state.counters["export_peak_mib"] = peak;
    state.counters["export_mib"] =
        static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    state.counters["import_s"] = from->import_s;
    state.counters["import_peak_rss_mib"] = from->peak_rss_mib;
    state.counters["copy_s"] = copy_s;
    state.counters["of_copy"] = copy_s / from->import_s;
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ImportOneLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ImportOneLinkManyKeys)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Import)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_YOURLSExport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kLinksFlag = "--yourls_links=";
    if (arg.starts_with(kLinksFlag) && std::stoll(std::string(arg.substr(kLinksFlag.size()))) > 0) {
      g_yourls_links = std::stoll(std::string(arg.substr(kLinksFlag.size())));
      continue;
    }
    std::fprintf(stderr,
                 "import_bench: unknown flag %s (--yourls_links=N sets the YOURLS site's links)\n",
                 argv[i]);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
