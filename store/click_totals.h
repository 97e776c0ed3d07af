#pragma once

// Running totals of the click aggregates' counter rows, kept in the database beside
// click_aggs so that the global statistics need not re-read a whole window of rows: the
// sum and number of rows of every day, and, for each window size the statistics are asked
// for, the most clicked codes of the window. Statement triggers on click_aggs keep the day
// totals in the writing transaction and note which codes changed; the ranking of a window
// is brought up to date from those notes when it is read or refreshed. Every answer is the
// one a full query of click_aggs would give at the same moment, whichever manager wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "store/driver.h"

namespace zv::store {

class Client;

namespace clicktotals {

// One day of the totals: the day as stored in click_aggs and the sum of its counter rows'
// counts, held within int64.
struct DayTotal {
  Time day{};
  int64_t clicks = 0;
};

// One code of a window's ranking and the sum of its counter rows' counts in the window.
struct CodeTotal {
  std::string code;
  int64_t clicks = 0;
};

// Creates the tables, functions and (once the totals are built) triggers of the totals when
// they are missing or older than this build's. It builds the totals from click_aggs at once
// when the table is small; a large one is left for Build, and until then the totals are not
// ready. Serialised between managers by an advisory lock; an up-to-date database costs two
// reads.
Result<void> Migrate(const Context& ctx, dialect::Driver& db);

// Builds the totals from click_aggs and starts the triggers that keep them, in one
// transaction that holds off writers of click_aggs while it reads the table (readers go on).
// Does nothing when they are ready already.
Result<void> Build(const Context& ctx, dialect::Driver& db);

// Whether the totals are built and kept.
Result<bool> Ready(const Context& ctx, dialect::Driver& db);

// The day totals of the counter rows whose day is on or after `start`, by day ascending;
// nothing when the totals are not ready.
Result<std::optional<std::vector<DayTotal>>> Days(const Context& ctx, dialect::Driver& db,
                                                  Time start);

// The ten codes with the largest sums of counter rows on or after `start`, the largest
// first and equal sums by code in byte order; `days` names the window whose ranking is
// kept. Exact whether or not the totals are ready (the ranking is computed in full then).
Result<std::vector<CodeTotal>> Top(const Context& ctx, dialect::Driver& db, int days, Time start);

// Builds the totals when they are not ready, then brings every kept window's ranking up to
// date for the day `today` (midnight UTC), so that reads after a write of click_aggs find
// it done. The writers of click_aggs call it after they commit.
Result<void> Refresh(const Context& ctx, dialect::Driver& db, Time today);
Result<void> Refresh(const Context& ctx, const Client& client, Time today);

}  // namespace clicktotals
}  // namespace zv::store
