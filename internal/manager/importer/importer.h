#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/manager/importer/export.h"
#include "internal/manager/importer/report.h"
#include "internal/manager/service/links.h"
#include "store/client.h"

namespace zv::importer {

// How an export is brought in; empty texts take the defaults of WithDefaults.
struct Options {
  bool DryRun = false;
  std::string Tracking{};  // the imported links' tracking level; "full" when empty
  std::string Node{};      // the node label of the history rows; "yourls" when empty
  std::string Actor{};     // the actor and created_by of the import; "yourls-import" when empty
};

// withDefaults
Options WithDefaults(Options opts);

// Brings the export into the catalog link by link: each valid, new keyword becomes a link
// (through `links`, which audits and notifies) with a "link.import" audit event and its click
// history as daily click aggregates; existing links are left alone. A dry run only counts.
// `report` holds the counts reached so far, also when an error stops the import; links made
// before the stop stay. Errors: the lookup's error unchanged, "<quoted keyword>: <cause>" of
// the creation, the audit write's error unchanged, "<quoted keyword>: history: <cause>".
Result<void> Import(const Context& ctx, const store::Client& client, const service::Links& links,
                    const Export& exp, Options opts, Report* report);

namespace detail {

// aggRow: one daily click aggregate of an imported link.
struct AggRow {
  std::string code;
  Time day{};  // a UTC midnight
  std::string node;
  std::string source;  // "counter" or "event"
  std::string country;
  std::string referrer;
  int64_t count = 0;

  bool operator==(const AggRow&) const = default;
};

struct History {
  std::vector<AggRow> counters;
  std::vector<AggRow> events;
};

// The counter rows (clicks per day, the unlogged remainder of `clicks` on the creation day or
// today) and the event rows (per day, country and referrer) of one link. No two rows share
// the click aggregates' unique key.
History BuildHistory(std::string_view node, std::string_view keyword, std::optional<Time> created,
                     int64_t clicks, const std::vector<ExportClick>& log);

// Writes `rows` with one bulk upsert that replaces the stored counts of existing keys;
// nothing for no rows.
Result<void> UpsertAgg(const Context& ctx, const store::Client& client,
                       const std::vector<AggRow>& rows);

// Midnight UTC of the day `t` falls on in UTC.
Time UTCDay(Time t);

}  // namespace detail
}  // namespace zv::importer
