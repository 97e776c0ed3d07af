#include "internal/manager/service/stats.h"

#include <algorithm>
#include <utility>

#include "internal/manager/service/errors.h"
#include "store/clickagg/clickagg.h"
#include "store/link/link.h"

namespace zv::service {
namespace {

constexpr int kDefaultDays = 30;
constexpr int kMaxDays = 3650;
constexpr size_t kTopKeys = 10;
constexpr std::string_view kSum = "sum";

// One group of a grouped sum: the grouped column's value and the sum of its counts.
struct Group {
  std::string key;
  Time day{};
  int64_t sum = 0;
  Result<void> AssignColumn(std::string_view name, const store::Value& v) {
    if (name == kSum) return store::detail::ConvertScalar(v, &sum);
    if (const auto* t = std::get_if<Time>(&v)) {
      day = *t;
      return Ok();
    }
    if (store::IsNull(v)) return Ok();
    return store::detail::ConvertScalar(v, &key);
  }
};

Result<std::vector<Group>> GroupSum(const Context& ctx, const store::Client& client,
                                    const std::vector<store::predicate::ClickAgg>& where,
                                    std::string column) {
  std::vector<Group> groups;
  ZV_TRY(client.ClickAgg.Query()
             .Where(where)
             .GroupBy(std::move(column))
             .Aggregate(store::As(store::Sum("count"), std::string(kSum)))
             .Scan(ctx, &groups));
  return groups;
}

// byDay: one entry per UTC date, ascending; no entries for days without rows.
Result<std::vector<DayCount>> ByDay(const Context& ctx, const store::Client& client,
                                    const std::vector<store::predicate::ClickAgg>& where) {
  ZV_ASSIGN_OR_RETURN(std::vector<Group> groups,
                      GroupSum(ctx, client, where, std::string(store::clickagg::FieldDay)));
  std::vector<DayCount> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    out.push_back({Time(std::chrono::floor<std::chrono::days>(g.day)), g.sum});
  }
  std::sort(out.begin(), out.end(),
            [](const DayCount& a, const DayCount& b) { return a.Day < b.Day; });
  return out;
}

Result<std::vector<KeyCount>> ByKey(const Context& ctx, const store::Client& client,
                                    const std::vector<store::predicate::ClickAgg>& where,
                                    std::string_view column) {
  ZV_ASSIGN_OR_RETURN(std::vector<Group> groups, GroupSum(ctx, client, where, std::string(column)));
  std::vector<KeyCount> out;
  out.reserve(groups.size());
  for (Group& g : groups) out.push_back({std::move(g.key), g.sum});
  return detail::TopKeys(std::move(out));
}

int64_t Total(const std::vector<DayCount>& days) {
  int64_t n = 0;
  for (const DayCount& d : days) n += d.Count;
  return n;
}

}  // namespace

namespace detail {

Time WindowStartAt(int days, Time now) {
  if (days <= 0) days = kDefaultDays;
  if (days > kMaxDays) days = kMaxDays;
  return Time(std::chrono::floor<std::chrono::days>(now) - std::chrono::days(days - 1));
}

std::vector<KeyCount> TopKeys(std::vector<KeyCount> counts) {
  std::erase_if(counts, [](const KeyCount& k) { return k.Key.empty(); });
  std::sort(counts.begin(), counts.end(), [](const KeyCount& a, const KeyCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  if (counts.size() > kTopKeys) counts.resize(kTopKeys);
  return counts;
}

}  // namespace detail

Time WindowStart(int days) { return detail::WindowStartAt(days, Now()); }

Stats NewStats(store::Client client) { return Stats(std::move(client)); }

Result<LinkStats> Stats::Link(const Context& ctx, std::string_view code, int days) const {
  namespace ca = store::clickagg;
  ZV_ASSIGN_OR_RETURN(bool exists,
                      client_.Link.Query().Where(store::link::Code(std::string(code))).Exist(ctx));
  if (!exists) return ErrNotFound();

  const Time start = WindowStart(days);
  const std::string c(code);
  LinkStats out;
  out.Code = c;
  ZV_ASSIGN_OR_RETURN(
      out.ByDay,
      ByDay(ctx, client_, {ca::Code(c), ca::DayGTE(start), ca::SourceEQ(ca::SourceCounter)}));
  out.Clicks = Total(out.ByDay);
  const std::vector<store::predicate::ClickAgg> events = {ca::Code(c), ca::DayGTE(start),
                                                          ca::SourceEQ(ca::SourceEvent)};
  ZV_ASSIGN_OR_RETURN(out.ByCountry, ByKey(ctx, client_, events, ca::FieldCountry));
  ZV_ASSIGN_OR_RETURN(out.ByReferrer, ByKey(ctx, client_, events, ca::FieldReferrer));

  auto newest = client_.ClickAgg.Query()
                    .Where(ca::Code(c), ca::DayGTE(start))
                    .Order(store::Desc(store::ClickAggEntity::kUpdatedAt))
                    .First(ctx);
  if (newest.ok()) {
    out.UpdatedAt = newest->updated_at;
  } else if (!store::IsNotFound(newest.error())) {
    return newest.error();
  }
  return out;
}

Result<GlobalStats> Stats::Global(const Context& ctx, int days) const {
  namespace ca = store::clickagg;
  const Time start = WindowStart(days);
  GlobalStats out;
  ZV_ASSIGN_OR_RETURN(out.Links, client_.Link.Query().Count(ctx));
  const std::vector<store::predicate::ClickAgg> counters = {ca::DayGTE(start),
                                                            ca::SourceEQ(ca::SourceCounter)};
  ZV_ASSIGN_OR_RETURN(out.ByDay, ByDay(ctx, client_, counters));
  out.Clicks = Total(out.ByDay);
  ZV_ASSIGN_OR_RETURN(out.TopLinks, ByKey(ctx, client_, counters, ca::FieldCode));
  return out;
}

}  // namespace zv::service
