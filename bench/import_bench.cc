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
// it, else the process's so far. Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then
// run bench/import_bench.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/service/links.h"
#include "internal/testutil/testutil.h"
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

void BM_Import(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "zv-import-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/export.json";
  WriteExport(path);
  const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);

  for (auto _ : state) {
    std::optional<Imported> from = ImportFile("import_bench", path, state);
    if (!from) break;

    PGconn* src = Connect(from->catalog.db->url());
    std::vector<std::string> rows;
    for (const char* t : kTables) rows.push_back(CopyOut(src, t));
    PQfinish(src);
    Catalog to = NewCatalog("copy_bench");
    PGconn* dst = Connect(to.db->url());
    const auto t1 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows.size(); ++i) CopyIn(dst, kTables[i], rows[i]);
    const double copy_s = Seconds(std::chrono::steady_clock::now() - t1);
    PQfinish(dst);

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
BENCHMARK(BM_ImportOneLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ImportOneLinkManyKeys)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Import)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
