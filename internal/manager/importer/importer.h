#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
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
  // The keys of a link's click counts held in memory while its log is read (RunFile): a
  // larger log spills to temporary files. kFoldKeys when 0.
  size_t FoldKeys = 0;
};

// withDefaults
Options WithDefaults(Options opts);

namespace detail {
struct Pending;
}  // namespace detail

// Brings links into the catalog as they are handed over, a batch at a time: each valid, new
// keyword becomes a link with its "link.create" and "link.import" audit events and its click
// history as daily click aggregates, all of a batch in one transaction; existing links are
// left alone, except that the history of a link made by an earlier import (its ref is
// "yourls:" + keyword) is written again. A dry run makes every check, reads the catalog and
// writes nothing. The fan-out is told of each new link after its batch commits.
// `report` holds the counts of what was committed (or judged, in a dry run) so far, also
// when an error stops the import. Errors stop it: the lookup's error unchanged, "<quoted
// keyword>: <cause>" of a link's write or of a tracking level the link service refuses,
// "<quoted keyword>: history: <cause>". Used by one thread; it writes each batch on a thread
// of its own while the next one is handed over, and holds at most one batch besides the one
// being written and the one being filled. Ended by Finish or Abandon (the destructor abandons
// what was not handed over yet).
class Importer {
 public:
  // `links_in_export` is the report's count of links.
  Importer(const Context& ctx, const store::Client& client, const service::Links& links,
           Options opts, int64_t links_in_export, Report* report);
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // The next link in file order; may hand over the batch it completes, and gives the error
  // of an earlier batch's write.
  Result<void> Add(ExportLink link);
  // Writes what is still pending and waits until all is written.
  Result<void> Finish();
  // Ends an import that `cause` broke off before Finish: the batches handed over are still
  // written, the pending one is not. Gives the write's error when one failed (it came first
  // in file order), else `cause`.
  Result<void> Abandon(Error cause);

 private:
  // Hands the pending links to the writer, waiting while it holds a batch already.
  Result<void> Hand();
  // Lets the writer finish what it was handed and gives its error.
  Result<void> Join();
  // The writer's thread: the batches in turn until one fails or no more come.
  void WriteLoop();
  Result<void> Flush(std::vector<detail::Pending> batch);

  Context ctx_;
  const store::Client& client_;
  const service::Links& links_;
  Options opts_;
  Report* report_;  // the writer's until it is joined
  // The batch being filled, by the caller.
  std::vector<detail::Pending> pending_;
  size_t pending_rows_ = 0;
  // The codes that this import has created or found, so that a keyword repeated later in
  // the export is skipped also before its first link is committed (and in a dry run). The
  // writer's.
  std::unordered_set<std::string> seen_;
  bool joined_ = false;

  StdMutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::vector<detail::Pending>> handed_ ZV_GUARDED_BY(mu_);
  bool closed_ ZV_GUARDED_BY(mu_) = false;  // no batch comes after the handed one
  std::optional<Error> failed_ ZV_GUARDED_BY(mu_);
  std::jthread writer_;
};

// Importer over the links of `exp` in file order.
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

// The rows of one link: in the two lists, or, when the link's counts outgrew memory, in
// `spilled` (the lists then empty), read back as rows of `code` and `node` by ForEachRow.
struct History {
  std::vector<AggRow> counters;
  std::vector<AggRow> events;
  std::shared_ptr<const TallySpill> spilled{};
  std::string code{};
  std::string node{};

  size_t CounterRows() const { return spilled ? spilled->days.size() : counters.size(); }
  size_t EventRows() const { return spilled ? spilled->events.size() : events.size(); }
};

// Calls `fn` with every row of `h`, the counters first, until `fn` fails; a spilled row lives
// only for its call. A spilled history is read from its files, in key order; errors: `fn`'s,
// "importer: spill: <cause>".
Result<void> ForEachRow(const History& h, const std::function<Result<void>(const AggRow&)>& fn);

// The counter rows (clicks per day, the unlogged remainder of `clicks` on the creation day or
// today) and the event rows (per day, country and referrer) of one link. No two rows share
// the click aggregates' unique key.
History BuildHistory(std::string_view node, std::string_view keyword, std::optional<Time> created,
                     int64_t clicks, const std::vector<ExportClick>& log);
// The same of a log already folded as it was read; a tally that spilled has its counts
// merged into one sorted run per list here. Errors: "importer: spill: <cause>".
Result<History> BuildHistoryOfTally(std::string_view node, std::string_view keyword,
                                    std::optional<Time> created, int64_t clicks, ClickTally tally);

// Writes `rows` with one bulk upsert through `aggs` (of the root client or of a Tx) that
// replaces the stored counts of existing keys; nothing for no rows.
Result<void> UpsertAgg(const Context& ctx, const store::ClickAggClient& aggs,
                       const std::vector<AggRow>& rows);
Result<void> UpsertAggRows(const Context& ctx, const store::ClickAggClient& aggs,
                           const std::vector<const AggRow*>& rows);

// Midnight UTC of the day `t` falls on in UTC.
Time UTCDay(Time t);

}  // namespace detail
}  // namespace zv::importer
