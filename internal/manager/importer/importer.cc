#include "internal/manager/importer/importer.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/shortcode/shortcode.h"
#include "store/clickagg/clickagg.h"
#include "store/link/link.h"
#include "store/predicate/predicate.h"

namespace zv::importer {
namespace {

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

// A country code as stored: exactly two ASCII letters once trimmed, in upper case; anything
// else (a three-letter code, a name) is stored empty rather than cut to a wrong country.
std::string Country(std::string_view raw) {
  std::string_view s = TrimUnicodeSpace(raw);
  if (s.size() != 2) return "";
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return "";
    out.push_back(c);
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
    std::string country = Country(c.country);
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

Result<void> UpsertAgg(const Context& ctx, const store::ClickAggClient& aggs,
                       const std::vector<AggRow>& rows) {
  if (rows.empty()) return Ok();
  // One statement whatever the number of rows (they go as one array per column).
  std::vector<store::ClickAggCreate> creates;
  creates.reserve(rows.size());
  for (const AggRow& r : rows) {
    creates.push_back(aggs.Create()
                          .SetCode(r.code)
                          .SetDay(r.day)
                          .SetNode(r.node)
                          .SetSource(store::clickagg::Source(r.source))
                          .SetCountry(r.country)
                          .SetReferrer(r.referrer)
                          .SetCount(r.count));
  }
  return aggs.CreateBulk(std::move(creates))
      .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
      .UpdateCount()
      .UpdateUpdatedAt()
      .Exec(ctx);
}

// One link of a batch as the checks of Add left it.
struct Pending {
  std::string keyword;
  std::string warning;             // set: refused by its keyword or target
  service::CreateParams params{};  // the rest: what the link would be created with
  History history{};
};

}  // namespace detail

namespace {

// How many links, and how many history rows, a batch holds before it is written. A single
// link with more rows is a batch of its own.
constexpr size_t kBatchLinks = 500;
constexpr size_t kBatchRows = 10000;

using detail::Pending;

enum class Outcome { kInvalid, kSkipped, kRestore, kCreate };

struct Judged {
  Outcome outcome;
  Pending* link;
};

std::string Ref(std::string_view keyword) { return "yourls:" + std::string(keyword); }

// Writes the new links of `create` with their two audit events each and the history rows of
// `create` and `restore`, through the clients of one transaction. The error names the first
// link, which is the only one when a batch is written again link by link.
Result<void> Write(const Context& ctx, store::Tx& tx, const Options& opts,
                   const std::vector<const Pending*>& create,
                   const std::vector<const Pending*>& restore) {
  const std::string_view first = !create.empty() ? create[0]->keyword : restore[0]->keyword;
  if (!create.empty()) {
    std::vector<store::LinkCreate> rows;
    std::vector<store::AuditEventCreate> events;
    rows.reserve(create.size());
    events.reserve(2 * create.size());
    for (const Pending* p : create) {
      const service::CreateParams& c = p->params;
      auto b = tx.Link.Create();
      b.SetCode(c.Code)
          .SetTargetURL(c.TargetURL)
          .SetTracking(store::link::Tracking(c.Tracking))
          .SetCreatedBy(c.CreatedBy)
          .SetRef(c.Ref)
          .SetSource(c.Source);
      if (!c.Title.empty()) b.SetTitle(c.Title);
      if (c.CreateTime) b.SetCreateTime(*c.CreateTime);
      rows.push_back(std::move(b));
      for (const char* action : {"link.create", "link.import"}) {
        events.push_back(
            tx.AuditEvent.Create().SetActor(opts.Actor).SetAction(action).SetTarget(c.Code));
      }
    }
    if (auto r = tx.Link.CreateBulk(std::move(rows)).Exec(ctx); !r.ok()) {
      return WrapErrorf(r.error(), "{}: {}", Quote(first), r.error().message());
    }
    if (auto r = tx.AuditEvent.CreateBulk(std::move(events)).Exec(ctx); !r.ok()) {
      return WrapErrorf(r.error(), "{}: {}", Quote(first), r.error().message());
    }
  }
  std::vector<detail::AggRow> aggs;
  for (const auto* list : {&create, &restore}) {
    for (const Pending* p : *list) {
      aggs.insert(aggs.end(), p->history.counters.begin(), p->history.counters.end());
      aggs.insert(aggs.end(), p->history.events.begin(), p->history.events.end());
    }
  }
  if (auto r = detail::UpsertAgg(ctx, tx.ClickAgg, aggs); !r.ok()) {
    return WrapErrorf(r.error(), "{}: history: {}", Quote(first), r.error().message());
  }
  return Ok();
}

// Write in a transaction of its own, committed when it succeeds.
Result<void> WriteTx(const Context& ctx, const store::Client& client, const Options& opts,
                     const std::vector<const Pending*>& create,
                     const std::vector<const Pending*>& restore) {
  if (create.empty() && restore.empty()) return Ok();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<store::Tx> tx, client.Tx(ctx));
  if (auto r = Write(ctx, *tx, opts, create, restore); !r.ok()) {
    (void)tx->Rollback();
    return r.error();
  }
  return tx->Commit();
}

}  // namespace

Importer::Importer(const Context& ctx, const store::Client& client, const service::Links& links,
                   Options opts, int64_t links_in_export, Report* report)
    : ctx_(service::WithActor(ctx, WithDefaults(opts).Actor)),
      client_(client),
      links_(links),
      opts_(WithDefaults(std::move(opts))),
      report_(report) {
  *report_ = Report{};
  report_->links = links_in_export;
  report_->dryRun = opts_.DryRun;
}

Importer::~Importer() = default;

Result<void> Importer::Add(ExportLink l) {
  Pending p;
  p.keyword = std::move(l.keyword);
  const std::string target(TrimUnicodeSpace(l.url));
  if (!shortcode::Valid(p.keyword).ok()) {
    p.warning = fmt::format("{}: keyword is not a valid code (skipped)", Quote(p.keyword));
  } else if (!ValidTarget(target)) {
    p.warning =
        fmt::format("{}: target {} is not http(s) (skipped)", Quote(p.keyword), Quote(l.url));
  } else {
    p.history = detail::BuildHistory(opts_.Node, p.keyword, l.created, l.clicks, l.log);
    pending_rows_ += p.history.counters.size() + p.history.events.size();
    service::CreateParams& c = p.params;
    c.TargetURL = target;
    c.Code = p.keyword;
    c.Title = std::string(TrimUnicodeSpace(l.title));
    c.Tracking = opts_.Tracking;
    c.CreatedBy = opts_.Actor;
    c.Ref = Ref(p.keyword);
    c.Source = "yourls";
    c.CreateTime = l.created;
  }
  pending_.push_back(std::move(p));
  if (pending_.size() >= kBatchLinks || pending_rows_ >= kBatchRows) return Flush();
  return Ok();
}

Result<void> Importer::Finish() { return Flush(); }

Result<void> Importer::Flush() {
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  pending_rows_ = 0;

  // What the catalog holds of the batch's codes and refs, in one query.
  std::vector<std::string> codes;
  std::vector<std::string> refs;
  for (const Pending& p : batch) {
    if (!p.warning.empty()) continue;
    codes.push_back(p.keyword);
    refs.emplace_back(p.params.Ref);
  }
  std::unordered_map<std::string, std::optional<std::string>> ref_of_code;
  std::unordered_set<std::string> refs_taken;
  if (!codes.empty()) {
    auto found = client_.Link.Query()
                     .Where(store::link::Or(
                         {store::link::CodeIn(std::move(codes)),
                          store::predicate::In(store::LinkEntity::kRef, std::move(refs))}))
                     .All(ctx_);
    if (!found.ok()) return found.error();
    for (store::Link& l : *found) {
      if (l.ref) refs_taken.insert(*l.ref);
      ref_of_code.emplace(std::move(l.code), std::move(l.ref));
    }
  }

  // Every outcome, in file order, as the link-by-link import would reach it.
  std::vector<Judged> judged;
  judged.reserve(batch.size());
  std::optional<Error> stop;
  for (Pending& p : batch) {
    if (!p.warning.empty()) {
      judged.push_back({Outcome::kInvalid, &p});
      continue;
    }
    if (seen_.contains(p.keyword)) {
      judged.push_back({Outcome::kSkipped, &p});
      continue;
    }
    if (auto it = ref_of_code.find(p.keyword); it != ref_of_code.end()) {
      seen_.insert(p.keyword);
      // A link made by an import whose history may not have arrived: written again.
      judged.push_back({it->second == p.params.Ref ? Outcome::kRestore : Outcome::kSkipped, &p});
      continue;
    }
    if (auto checked = links_.Check(p.params); !checked.ok()) {
      const auto* v = As<service::ValidationError>(checked.error());
      if (v != nullptr && v->Field != "tracking") {
        p.warning = fmt::format("{}: {} (skipped)", Quote(p.keyword), checked.error().message());
        judged.push_back({Outcome::kInvalid, &p});
        continue;
      }
      // The tracking level is the import's, not the link's: it would refuse every link.
      stop = WrapErrorf(checked.error(), "{}: {}", Quote(p.keyword), checked.error().message());
      break;
    }
    if (refs_taken.contains(p.params.Ref)) {
      judged.push_back({Outcome::kSkipped, &p});
      continue;
    }
    seen_.insert(p.keyword);
    judged.push_back({Outcome::kCreate, &p});
  }

  auto count = [&](const Judged& j) {
    switch (j.outcome) {
      case Outcome::kInvalid:
        ++report_->invalid;
        report_->warnings.push_back(j.link->warning);
        break;
      case Outcome::kSkipped:
      case Outcome::kRestore:
        ++report_->skipped;
        break;
      case Outcome::kCreate:
        ++report_->created;
        report_->counterRows += static_cast<int64_t>(j.link->history.counters.size());
        report_->eventRows += static_cast<int64_t>(j.link->history.events.size());
        break;
    }
  };
  auto notify = [&](const Judged& j) {
    if (j.outcome == Outcome::kCreate) links_.Notify(j.link->keyword);
  };

  if (opts_.DryRun) {
    for (const Judged& j : judged) count(j);
    if (stop) return *stop;
    return Ok();
  }

  std::vector<const Pending*> create, restore;
  for (const Judged& j : judged) {
    if (j.outcome == Outcome::kCreate) create.push_back(j.link);
    if (j.outcome == Outcome::kRestore) restore.push_back(j.link);
  }
  auto whole = WriteTx(ctx_, client_, opts_, create, restore);
  if (whole.ok()) {
    for (const Judged& j : judged) count(j);
    for (const Judged& j : judged) notify(j);
    if (stop) return *stop;
    return Ok();
  }
  if (!ctx_.Err().ok()) return whole.error();

  // The batch was refused as a whole: write it again link by link, which finds the link at
  // fault and keeps the ones before it. A link that another writer took meanwhile is
  // skipped as the link service would.
  for (const Judged& j : judged) {
    if (j.outcome == Outcome::kCreate || j.outcome == Outcome::kRestore) {
      const std::vector<const Pending*> one = {j.link};
      const bool made = j.outcome == Outcome::kCreate;
      auto r = WriteTx(ctx_, client_, opts_, made ? one : std::vector<const Pending*>{},
                       made ? std::vector<const Pending*>{} : one);
      if (!r.ok() && made && store::IsConstraintError(r.error())) {
        auto taken = client_.Link.Query()
                         .Where(store::link::Or({store::link::Code(j.link->keyword),
                                                 store::link::Ref(j.link->params.Ref)}))
                         .Exist(ctx_);
        if (!taken.ok()) return taken.error();
        if (*taken) {
          count({Outcome::kSkipped, j.link});
          continue;
        }
      }
      if (!r.ok()) return r.error();
    }
    count(j);
    notify(j);
  }
  if (stop) return *stop;
  return Ok();
}

Result<void> Import(const Context& ctx, const store::Client& client, const service::Links& links,
                    const Export& exp, Options opts, Report* report) {
  Importer imp(ctx, client, links, std::move(opts), static_cast<int64_t>(exp.links.size()), report);
  for (const ExportLink& l : exp.links) ZV_TRY(imp.Add(l));
  return imp.Finish();
}

}  // namespace zv::importer
