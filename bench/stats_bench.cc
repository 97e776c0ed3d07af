// The global statistics at scale, on the server of ZV_TEST_DATABASE_URL: a fresh, migrated
// database is loaded by SQL with -links links (default 1,000,000) and four click aggregate
// rows for every tenth link (three counter rows and one event row, spread over 400 days), and
// the running click totals are built as an upgrade builds them (build_s). Then, for windows of
// 1, 30, 365 and 3650 days, the median of five answers of Stats::Global (what GET /api/v1/stats
// answers with; target at 10,000,000 links: 100 ms for 30 and 365 days) is printed beside the
// full read of the rows that the statistics made before (full_ms), the link count within
// both (count_ms) and the reads of the totals alone (totals_ms: the day totals and the kept
// ranking). A pull-sized upsert of 5,000 counter rows and an import-sized COPY of 10,000
// rows are timed with the totals' triggers and without them, and the first answer after the
// upsert (which catches the kept rankings up) is timed. The load average and the number of
// processors are printed first. Build Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run
// bench/stats_bench [-links N].

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/service/stats.h"
#include "internal/testutil/store.h"
#include "store/click_totals.h"
#include "store/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of five runs of fn, in milliseconds.
double Median5(const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    fn();
    ms.push_back(Ms(Clock::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[2];
}

double Once(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return Ms(Clock::now() - t0);
}

void Exec(zv::store::Client& c, const std::string& sql) {
  zv::testutil::Must(c.config.driver->Exec(zv::testutil::bg(), {sql, {}}));
}

void Explain(zv::store::Client& c, const std::string& sql) {
  auto rows = zv::testutil::Must(
      c.config.driver->Query(zv::testutil::bg(), {"EXPLAIN (ANALYZE, BUFFERS) " + sql, {}}));
  for (zv::pg::Row r : rows) std::printf("    %s\n", std::string(r.Text(0)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t links = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-links") links = std::atoll(argv[i + 1]);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("stats_bench: links=%lld processors=%u loadavg=%.2f %.2f %.2f\n",
              static_cast<long long>(links), std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  try {
    zv::testutil::StoreDatabase db("statsbench");
    zv::store::Client& c = db.client();
    const zv::Context& ctx = zv::testutil::bg();
    const double load_ms = Once([&] {
      Exec(c, fmt::format("INSERT INTO links (create_time, update_time, code, target_url, domain, "
                          "tracking) SELECT now(), now(), 'k' || i, 'https://t.example/' || i, "
                          "'zv.example', 'full' FROM generate_series(1, {}) i",
                          links));
      // An upgraded database: the rows were there before the totals.
      Exec(c, "ALTER TABLE click_aggs DISABLE TRIGGER USER");
      Exec(
          c,
          fmt::format(
              "INSERT INTO click_aggs (code, day, node, source, country, referrer, count, "
              "updated_at) SELECT 'k' || i, date_trunc('day', now() AT TIME ZONE 'UTC') "
              "AT TIME ZONE 'UTC' - ((i / 10 + r * 7) % 400) * interval '24 hours', "
              "'edge-' || r, CASE WHEN r = 3 THEN 'event' ELSE 'counter' END, "
              "CASE WHEN r = 3 THEN 'SE' ELSE '' END, '', 1 + (i::bigint * 7919 + r) % 1000, now() "
              "FROM generate_series(10, {}, 10) i, generate_series(0, 3) r",
              links));
      Exec(c, "ALTER TABLE click_aggs ENABLE TRIGGER USER");
      Exec(c, "UPDATE click_totals_state SET ready = false");
      Exec(c, "VACUUM ANALYZE links");
      Exec(c, "VACUUM ANALYZE click_aggs");
    });
    std::printf("load_s=%.1f\n", load_ms / 1000);
    const double build_ms =
        Once([&] { zv::testutil::Must(zv::store::clicktotals::Build(ctx, *c.config.driver)); });
    std::printf("build_s=%.2f\n", build_ms / 1000);

    zv::service::Stats stats = zv::service::NewStats(c);
    const double count_ms = Median5([&] { (void)zv::testutil::Must(c.Link.Query().Count(ctx)); });
    std::printf("count_ms=%.1f (the links count, part of every answer)\n", count_ms);
    for (int days : {1, 30, 365, 3650}) {
      const zv::Time start = zv::service::WindowStart(days);
      const zv::testutil::FullClickTotals full = zv::testutil::ReadFullClickTotals(c, start);
      const double first = Once([&] { (void)zv::testutil::Must(stats.Global(ctx, days)); });
      const double kept = Median5([&] { (void)zv::testutil::Must(stats.Global(ctx, days)); });
      const double totals = Median5([&] {
        (void)zv::testutil::Must(zv::store::clicktotals::Days(ctx, *c.config.driver, start));
        (void)zv::testutil::Must(zv::store::clicktotals::Top(ctx, *c.config.driver, days, start));
      });
      const double old = Median5([&] { (void)zv::testutil::ReadFullClickTotals(c, start); });
      std::printf(
          "days=%-4d global_ms=%.1f (limit 100 at 10M) first_ms=%.1f totals_ms=%.2f "
          "full_ms=%.1f full+count_ms=%.1f top1=%s\n",
          days, kept, first, totals, old, old + count_ms,
          full.top.empty() ? "-" : full.top[0].c_str());
    }

    // A pull: 5,000 counter rows of today written again, half of them with new counts.
    const std::string pull =
        "INSERT INTO click_aggs AS a (code, day, node, source, country, referrer, count, "
        "updated_at) SELECT 'k' || i, date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE "
        "'UTC', 'edge-pull', 'counter', '', '', i % 2 + {}, now() FROM generate_series(1, 50000, "
        "10) i ON CONFLICT (code, day, node, source, country, referrer) DO UPDATE SET count = "
        "EXCLUDED.count, updated_at = EXCLUDED.updated_at";
    const zv::Time today(zv::DayOf(zv::Now()));
    auto refresh = [&] {
      zv::testutil::Must(zv::store::clicktotals::Refresh(ctx, *c.config.driver, today));
    };
    Exec(c, fmt::format(fmt::runtime(pull), 0));
    refresh();
    // Each pull followed by the aggregator's refresh of the kept windows (1, 30, 365, 3650).
    std::vector<double> pulls, refreshes;
    for (int n = 1; n <= 5; ++n) {
      pulls.push_back(Once([&] { Exec(c, fmt::format(fmt::runtime(pull), n)); }));
      refreshes.push_back(Once(refresh));
    }
    std::sort(pulls.begin(), pulls.end());
    std::sort(refreshes.begin(), refreshes.end());
    const double after_refresh = Median5([&] { (void)zv::testutil::Must(stats.Global(ctx, 365)); });
    // A pull that no refresh followed: the first read catches the window up itself.
    Exec(c, fmt::format(fmt::runtime(pull), 1000));
    const double after_30 = Once([&] { (void)zv::testutil::Must(stats.Global(ctx, 30)); });
    const double after_365 = Once([&] { (void)zv::testutil::Must(stats.Global(ctx, 365)); });
    std::printf(
        "pull_5000_ms=%.1f refresh_all_ms=%.1f global_365_after_refresh_ms=%.1f "
        "first_global_30_without_refresh_ms=%.1f 365: %.1f\n",
        pulls[2], refreshes[2], after_refresh, after_30, after_365);

    // An import batch: 10,000 new rows in one statement, as the import's COPY writes them.
    const std::string batch =
        "INSERT INTO click_aggs (code, day, node, source, country, referrer, count, updated_at) "
        "SELECT 'imp{}-' || (i / 20), date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE "
        "'UTC' - (i % 20) * interval '24 hours', 'yourls', CASE WHEN i % 2 = 0 THEN 'counter' "
        "ELSE 'event' END, '', '', 1, now() FROM generate_series(1, 10000) i";
    const double batch_ms =
        Median5([&, n = 0]() mutable { Exec(c, fmt::format(fmt::runtime(batch), ++n)); });
    refresh();

    std::printf("plans:\n  day totals, 365 days:\n");
    Explain(c, fmt::format("SELECT s.ready, d.day, click_totals_clamp(d.clicks) FROM "
                           "click_totals_state s LEFT JOIN click_day_totals d ON s.ready AND d.day "
                           ">= '{}' AND d.row_count > 0 WHERE s.id = 1 ORDER BY d.day",
                           zv::FormatRFC3339(zv::service::WindowStart(365))));
    std::printf("  kept ranking, 365 days:\n");
    Explain(c, fmt::format("SELECT * FROM click_top_links(365, '{}', now())",
                           zv::FormatRFC3339(zv::service::WindowStart(365))));

    // The same writes without the triggers, for their cost (the totals are not kept after).
    Exec(c, "ALTER TABLE click_aggs DISABLE TRIGGER USER");
    const double pull_bare_ms =
        Median5([&, n = 100]() mutable { Exec(c, fmt::format(fmt::runtime(pull), ++n)); });
    const double batch_bare_ms =
        Median5([&, n = 100]() mutable { Exec(c, fmt::format(fmt::runtime(batch), ++n)); });
    std::printf(
        "without triggers: pull_5000_ms=%.1f; import_batch_10000_ms=%.1f with them, %.1f "
        "without\n",
        pull_bare_ms, batch_ms, batch_bare_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stats_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
