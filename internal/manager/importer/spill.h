#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::importer::detail {

// A (day, country, referrer) key of a link's click counts; counts per day alone leave both
// texts empty.
using CountKey = std::tuple<Time, std::string, std::string>;
using Counts = std::map<CountKey, int64_t>;

// Counts that outgrew memory, kept in temporary files of the system's temporary folder
// (removed from it as they are made, so they vanish once closed): each Put writes one run of
// keys in order, runs are merged a few at a time as they pile up, and Seal merges what is
// left into one run of distinct keys with their counts summed, which ForEach then reads in
// key order as often as needed. Memory holds a few file buffers and one key per run being
// merged. Used by one thread. Errors: "importer: spill: <cause>".
class CountRuns {
 public:
  CountRuns();
  ~CountRuns();
  CountRuns(CountRuns&&) noexcept;
  CountRuns& operator=(CountRuns&&) noexcept;

  // Writes `counts` out as one run and empties it; nothing when it is empty.
  Result<void> Put(Counts& counts);
  // Merges every run and `rest` into the one run that ForEach reads; no Put after it.
  Result<void> Seal(Counts rest);
  // The distinct keys of the sealed run.
  size_t size() const { return sealed_keys_; }
  // Calls `fn` with each key of the sealed run and its count, in key order, until `fn`
  // fails (its error is returned).
  Result<void> ForEach(const std::function<Result<void>(CountKey&&, int64_t)>& fn) const;

  struct Run;

 private:
  std::vector<std::vector<Run>> levels_;  // levels_[i]: runs made by i rounds of merging
  std::unique_ptr<Run> sealed_;
  size_t sealed_keys_ = 0;
};

// `days` as counts of keys with empty texts; `days` is left empty.
Counts TakeDayCounts(std::map<Time, int64_t>& days);

// What a link's tally sent out of memory: its counts per day and per (day, country,
// referrer).
struct TallySpill {
  CountRuns days;
  CountRuns events;
};

}  // namespace zv::importer::detail
