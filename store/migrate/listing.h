#pragma once

// What the links listing reads besides the five tables: the number of links, kept by the
// database itself, and the indexes of its orders and of its text search.
//
// The number lives in `link_totals`, rows of signed changes whose sum is the number of links.
// Statement triggers on `links` add one row per statement that inserts or deletes links, in
// the writer's own transaction, so the sum is exact at every commit whoever writes (the
// store, a plain INSERT, COPY, another manager); TRUNCATE clears it. Writers only append, so
// they never wait for each other; now and then a writer folds the rows it can lock at once
// into one, so that the sum reads a few rows.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/driver.h"
#include "store/sql.h"

namespace zv::store::migrate {

// The statement that reads the number of links (one row, one bigint).
sql::Statement LinkTotalStatement();

// The statements that make the counted total of links present and exact, run by the
// migration in its transaction after the tables are planned; none when it is in place.
// The first fill counts the table under the lock that creating the triggers takes.
Result<std::vector<std::string>> PlanLinkTotals(const Context& ctx, dialect::Driver& db);

// Makes the trigram operator classes of the text search available: creates the extension
// when the database lacks it. An error when the role may not (the search then works
// without its indexes); nothing else depends on it.
Result<void> EnableTextSearch(const Context& ctx, dialect::Driver& db);

// The indexes of the listing, by name, and whether each needs the trigram classes.
struct ListingIndex {
  std::string_view name;
  std::string_view definition;  // what follows ON links
  bool trigram = false;
};
const std::vector<ListingIndex>& ListingIndexes();

// Builds each listing index that is missing or invalid, one at a time, with CREATE INDEX
// CONCURRENTLY, so that writers and readers go on meanwhile; until an index is valid the
// planner does without it. An invalid index that no one is building (a build cut short) is
// dropped and built again; one that another session is building is left to it. The trigram
// indexes are skipped when their operator classes are not available. `done` hears of each
// index built or failed; a failure does not stop the others. Errors: only the end of `ctx`
// and a failed read of the catalog.
using IndexReport = std::function<void(std::string_view name, const Result<void>& outcome)>;
Result<void> BuildListingIndexes(const Context& ctx, dialect::Driver& db,
                                 const IndexReport& done = nullptr);

}  // namespace zv::store::migrate
