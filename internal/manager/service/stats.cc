#include "internal/manager/service/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/manager/service/errors.h"
#include "store/click_totals.h"
#include "store/clickagg/clickagg.h"
#include "store/graph.h"
#include "store/link/link.h"
#include "store/migrate/listing.h"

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

// SUM of the counts, held within int64: the sum of bigints is a numeric that may exceed it
// (imported or pulled counts near the limit), and the answer then shows the limit.
store::AggregateFunc SaturatedSum() {
  return [](store::sql::Selector& s) {
    return fmt::format(
        "GREATEST(LEAST(SUM({}), 9223372036854775807), -9223372036854775808)::bigint AS {}",
        s.C(store::clickagg::FieldCount), store::sql::QuoteIdent(kSum));
  };
}

// The groups with the largest sums first, ties by the grouped text column ascending in byte
// order: the database's own collation may rank letters by a language's rules, and then the
// limit would keep other codes than the byte-wise ranking after it (TopKeys) expects.
store::OrderOption BySumDesc(std::string column) {
  return [column = std::move(column)](store::sql::Selector& s) {
    s.OrderBy(store::sql::QuoteIdent(kSum) + " DESC");
    s.OrderBy(s.C(column) + " COLLATE \"C\" ASC");
  };
}

Result<std::vector<Group>> GroupSum(const Context& ctx, const store::Client& client,
                                    const std::vector<store::predicate::ClickAgg>& where,
                                    std::string column, std::optional<int64_t> top = {}) {
  std::vector<Group> groups;
  auto q = client.ClickAgg.Query().Where(where);
  if (top) q.Order(BySumDesc(column)).Limit(*top);
  ZV_TRY(q.GroupBy(std::move(column)).Aggregate(SaturatedSum()).Scan(ctx, &groups));
  return groups;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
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
  for (const DayCount& d : days) n = SaturatingAdd(n, d.Count);
  return n;
}

}  // namespace

namespace detail {

int WindowDays(int days) {
  if (days <= 0) return kDefaultDays;
  return std::min(days, kMaxDays);
}

Time WindowStartAt(int days, Time now) {
  return Time(std::chrono::floor<std::chrono::days>(now) - std::chrono::days(WindowDays(days) - 1));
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
  store::dialect::Driver& db = *client_.config.driver;
  // The number of links that the database keeps beside the table, exact at every commit.
  ZV_ASSIGN_OR_RETURN(out.Links,
                      store::graph::ReadTotal(ctx, db, store::migrate::LinkTotalStatement()));
  // The day totals the writers keep; until they are built, the rows themselves.
  ZV_ASSIGN_OR_RETURN(std::optional<std::vector<store::clicktotals::DayTotal>> totals,
                      store::clicktotals::Days(ctx, db, start));
  if (totals) {
    out.ByDay.reserve(totals->size());
    for (const auto& d : *totals) {
      out.ByDay.push_back({Time(std::chrono::floor<std::chrono::days>(d.day)), d.clicks});
    }
    std::sort(out.ByDay.begin(), out.ByDay.end(),
              [](const DayCount& a, const DayCount& b) { return a.Day < b.Day; });
  } else {
    ZV_ASSIGN_OR_RETURN(out.ByDay,
                        ByDay(ctx, client_, {ca::DayGTE(start), ca::SourceEQ(ca::SourceCounter)}));
  }
  out.Clicks = Total(out.ByDay);
  // The window's ranking as the database keeps it for the window's size: only the ten come
  // back, however many codes had clicks.
  ZV_ASSIGN_OR_RETURN(std::vector<store::clicktotals::CodeTotal> top,
                      store::clicktotals::Top(ctx, db, detail::WindowDays(days), start));
  for (auto& t : top) out.TopLinks.push_back({std::move(t.code), t.clicks});
  out.TopLinks = detail::TopKeys(std::move(out.TopLinks));
  return out;
}

}  // namespace zv::service
