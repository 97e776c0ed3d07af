/*
 * Answers the two statistics requests. Each handler settles the length of the window first, asks
 * the shared statistics service, turns the result into its JSON response type and serialises that.
 * A step that fails ends the handler with its error, so no reply is built from partial data.
 */
#include "internal/base/strings.h"
#include "internal/manager/api/handlers.h"

namespace zv::api::detail {
namespace {

std::vector<DayCountJSON> ToDays(const std::vector<service::DayCount>& days) {
  std::vector<DayCountJSON> out;
  out.reserve(days.size());
  for (const auto& d : days) out.push_back({FormatDay(DayOf(d.Day)), d.Count});
  return out;
}

std::vector<KeyCountJSON> ToKeys(const std::vector<service::KeyCount>& keys) {
  std::vector<KeyCountJSON> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({k.Key, k.Count});
  return out;
}

// The days of a statistics window: 30 when absent, else 1..3650.
Result<int> DaysParam(const Request& req) {
  std::optional<std::string> v = QueryValue(req, "days");
  // An empty value, as in "?days=", counts as absent and gives 30.
  if (!v || v->empty()) return 30;
  std::optional<int64_t> n = ParseDecimal(*v);
  // The range is checked on the 64-bit number, so the cast below cannot lose digits: 3650 passes,
  // 0 and 3651 answer 400.
  if (!n || *n < 1 || *n > 3650) {
    return Refuse(400, "bad_request", "days must be an integer in 1..3650");
  }
  return static_cast<int>(*n);
}

}  // namespace

Result<Reply> Handlers::LinkStats(Request& req) const {
  // Checked ahead of the window, so a request with both wrong gets the error for the code.
  ZV_TRY(PathText(req, "code"));
  ZV_ASSIGN_OR_RETURN(int days, DaysParam(req));
  ZV_ASSIGN_OR_RETURN(auto r, stats->Link(req.ctx, req.Param("code"), days));
  LinkStatsResponse out{
      r.Code,     r.Clicks, days, ToDays(r.ByDay), ToKeys(r.ByCountry), ToKeys(r.ByReferrer),
      r.UpdatedAt};
  return JSONTextReply(200, JSONText(out));
}

Result<Reply> Handlers::GlobalStats(Request& req) const {
  ZV_ASSIGN_OR_RETURN(int days, DaysParam(req));
  ZV_ASSIGN_OR_RETURN(auto r, stats->Global(req.ctx, days));
  StatsResponse out{r.Links, r.Clicks, days, ToDays(r.ByDay), ToKeys(r.TopLinks)};
  return JSONTextReply(200, JSONText(out));
}

}  // namespace zv::api::detail
