#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "store/client.h"

namespace zv::service {

// The clicks of one UTC day; Day is that day's midnight UTC.
struct DayCount {
  Time Day{};
  int64_t Count = 0;
  bool operator==(const DayCount&) const = default;
};

// The clicks under one key: a country, a referrer or a short code.
struct KeyCount {
  std::string Key{};
  int64_t Count = 0;
  bool operator==(const KeyCount&) const = default;
};

// The clicks of one link in a window: totals and timeline from the nodes' counters, the
// split by country and referrer from their event logs.
struct LinkStats {
  std::string Code{};
  int64_t Clicks = 0;
  std::vector<DayCount> ByDay{};
  std::vector<KeyCount> ByCountry{};
  std::vector<KeyCount> ByReferrer{};
  std::optional<Time> UpdatedAt{};  // the newest update among the link's rows of the window
};

// The clicks of all links in a window; Links counts every link, whatever the window.
struct GlobalStats {
  int64_t Links = 0;
  int64_t Clicks = 0;
  std::vector<DayCount> ByDay{};
  std::vector<KeyCount> TopLinks{};
};

// The statistics service: reads click aggregates, never writes. Each call's queries are
// separate statements outside any transaction. Holds no state; shared by every thread.
class Stats {
 public:
  explicit Stats(store::Client client) : client_(std::move(client)) {}

  // ErrNotFound itself (unwrapped) when no link has the code.
  Result<LinkStats> Link(const Context& ctx, std::string_view code, int days) const;
  Result<GlobalStats> Global(const Context& ctx, int days) const;

 private:
  store::Client client_;
};

Stats NewStats(store::Client client);

// Midnight UTC of the first day of a window of `days` days ending today: today and the
// days - 1 days before it. Days of 0 or less count as 30, more than 3650 as 3650.
Time WindowStart(int days);

namespace detail {
// The days of a window as WindowStart bounds them: 30 for 0 or less, at most 3650.
int WindowDays(int days);
// WindowStart as of `now`.
Time WindowStartAt(int days, Time now);
// topKeys: without empty keys, by count descending then key ascending, at most 10.
std::vector<KeyCount> TopKeys(std::vector<KeyCount> counts);
}  // namespace detail

}  // namespace zv::service
