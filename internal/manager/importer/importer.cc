#include "internal/manager/importer/importer.h"

#include <fmt/format.h>

#include <map>
#include <tuple>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/shortcode/shortcode.h"
#include "store/clickagg/clickagg.h"

namespace zv::importer {
namespace {

constexpr size_t kMaxCountryBytes = 2;
constexpr size_t kMaxReferrerBytes = 512;

// "^https?://\S+$": a lower-case http or https scheme and at least one further character,
// none of them white space.
bool ValidTarget(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("https://")) {
    rest = t.substr(8);
  } else if (t.starts_with("http://")) {
    rest = t.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
  }
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Options WithDefaults(Options opts) {
  if (opts.Tracking.empty()) opts.Tracking = "full";
  if (opts.Node.empty()) opts.Node = "yourls";
  if (opts.Actor.empty()) opts.Actor = "yourls-import";
  return opts;
}

namespace detail {

Time UTCDay(Time t) { return Time(std::chrono::floor<std::chrono::days>(t)); }

History BuildHistory(std::string_view node, std::string_view keyword, std::optional<Time> created,
                     int64_t clicks, const std::vector<ExportClick>& log) {
  std::map<Time, int64_t> per_day;
  std::map<std::tuple<Time, std::string, std::string>, int64_t> per_event;
  int64_t timed = 0;
  for (const ExportClick& c : log) {
    if (!c.time) continue;
    ++timed;
    const Time day = UTCDay(*c.time);
    ++per_day[day];
    std::string country(TruncateUTF8(Upper(TrimSpace(c.country)), kMaxCountryBytes));
    std::string referrer(TruncateUTF8(c.referrer, kMaxReferrerBytes));
    ++per_event[{day, std::move(country), std::move(referrer)}];
  }
  // Compared before subtracting so that no value of `clicks` can overflow.
  if (clicks > timed) per_day[UTCDay(created.value_or(Now()))] += clicks - timed;

  History h;
  for (const auto& [day, n] : per_day) {
    h.counters.push_back({std::string(keyword), day, std::string(node), "counter", "", "", n});
  }
  for (const auto& [key, n] : per_event) {
    const auto& [day, country, referrer] = key;
    h.events.push_back(
        {std::string(keyword), day, std::string(node), "event", country, referrer, n});
  }
  return h;
}

Result<void> UpsertAgg(const Context& ctx, const store::Client& client,
                       const std::vector<AggRow>& rows) {
  if (rows.empty()) return Ok();
  // One statement whatever the number of rows, so a link's history is written whole or not.
  std::vector<store::ClickAggCreate> creates;
  creates.reserve(rows.size());
  for (const AggRow& r : rows) {
    creates.push_back(client.ClickAgg.Create()
                          .SetCode(r.code)
                          .SetDay(r.day)
                          .SetNode(r.node)
                          .SetSource(store::clickagg::Source(r.source))
                          .SetCountry(r.country)
                          .SetReferrer(r.referrer)
                          .SetCount(r.count));
  }
  return client.ClickAgg.CreateBulk(std::move(creates))
      .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
      .UpdateCount()
      .UpdateUpdatedAt()
      .Exec(ctx);
}

}  // namespace detail

Result<void> Import(const Context& parent, const store::Client& client, const service::Links& links,
                    const Export& exp, Options opts, Report* report) {
  opts = WithDefaults(std::move(opts));
  *report = Report{};
  report->links = static_cast<int64_t>(exp.links.size());
  report->dryRun = opts.DryRun;
  const Context ctx = service::WithActor(parent, opts.Actor);

  for (const ExportLink& l : exp.links) {
    if (!shortcode::Valid(l.keyword).ok()) {
      ++report->invalid;
      report->warnings.push_back(
          fmt::format("{}: keyword is not a valid code (skipped)", Quote(l.keyword)));
      continue;
    }
    const std::string target(detail::TrimSpace(l.url));
    if (!ValidTarget(target)) {
      ++report->invalid;
      report->warnings.push_back(
          fmt::format("{}: target {} is not http(s) (skipped)", Quote(l.keyword), Quote(l.url)));
      continue;
    }
    if (auto found = links.Get(ctx, l.keyword); found.ok()) {
      ++report->skipped;
      continue;
    } else if (!Is(found.error(), service::ErrNotFound())) {
      return found.error();
    }
    const detail::History h =
        detail::BuildHistory(opts.Node, l.keyword, l.created, l.clicks, l.log);
    if (opts.DryRun) {
      ++report->created;
      report->counterRows += static_cast<int64_t>(h.counters.size());
      report->eventRows += static_cast<int64_t>(h.events.size());
      continue;
    }

    service::CreateParams p;
    p.TargetURL = target;
    p.Code = l.keyword;
    p.Title = std::string(detail::TrimSpace(l.title));
    p.Tracking = opts.Tracking;
    p.CreatedBy = opts.Actor;
    p.Ref = "yourls:" + l.keyword;
    p.Source = "yourls";
    p.CreateTime = l.created;
    if (auto made = links.Create(ctx, p); !made.ok()) {
      if (Is(made.error(), service::ErrCodeExists()) || Is(made.error(), service::ErrRefExists())) {
        ++report->skipped;
        continue;
      }
      return WrapErrorf(made.error(), "{}: {}", Quote(l.keyword), made.error().message());
    }
    ++report->created;
    ZV_TRY(service::Audit(ctx, client, "link.import", l.keyword));

    std::vector<detail::AggRow> rows = h.counters;
    rows.insert(rows.end(), h.events.begin(), h.events.end());
    if (auto w = detail::UpsertAgg(ctx, client, rows); !w.ok()) {
      return WrapErrorf(w.error(), "{}: history: {}", Quote(l.keyword), w.error().message());
    }
    report->counterRows += static_cast<int64_t>(h.counters.size());
    report->eventRows += static_cast<int64_t>(h.events.size());
  }
  return Ok();
}

}  // namespace zv::importer
