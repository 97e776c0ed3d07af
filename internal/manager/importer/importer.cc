#include "internal/manager/importer/importer.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/shortcode/shortcode.h"
#include "internal/pg/pg.h"
#include "store/click_totals.h"
#include "store/clickagg/clickagg.h"
#include "store/copy.h"
#include "store/link/link.h"
#include "store/link_fields.h"
#include "store/predicate/predicate.h"

namespace zv::importer {
namespace {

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

}  // namespace

Options WithDefaults(Options opts) {
  if (opts.Tracking.empty()) opts.Tracking = "full";
  if (opts.Node.empty()) opts.Node = "yourls";
  if (opts.Actor.empty()) opts.Actor = "yourls-import";
  return opts;
}

namespace detail {

Time UTCDay(Time t) { return Time(std::chrono::floor<std::chrono::days>(t)); }

namespace {

// The rows of a tally whose counts are all in memory (the remainder already added).
History RowsOfTally(std::string_view node, std::string_view keyword, ClickTally tally) {
  History h;
  h.counters.reserve(tally.days.size());
  for (const auto& [day, n] : tally.days) {
    h.counters.push_back({std::string(keyword), day, std::string(node), "counter", "", "", n});
  }
  h.events.reserve(tally.events.size());
  // Each count leaves the tally as its row is made, so that the two are not held whole at
  // once.
  while (!tally.events.empty()) {
    auto node_handle = tally.events.extract(tally.events.begin());
    auto& [day, country, referrer] = node_handle.key();
    h.events.push_back({std::string(keyword), day, std::string(node), "event", std::move(country),
                        std::move(referrer), node_handle.mapped()});
  }
  return h;
}

void AddRemainder(std::optional<Time> created, int64_t clicks, ClickTally& tally) {
  // Compared before subtracting so that no value of `clicks` can overflow.
  if (clicks > tally.timed) tally.days[UTCDay(created.value_or(Now()))] += clicks - tally.timed;
}

}  // namespace

History BuildHistory(std::string_view node, std::string_view keyword, std::optional<Time> created,
                     int64_t clicks, const std::vector<ExportClick>& log) {
  ClickTally tally;
  for (const ExportClick& c : log) tally.Add(c);
  AddRemainder(created, clicks, tally);
  return RowsOfTally(node, keyword, std::move(tally));
}

Result<History> BuildHistoryOfTally(std::string_view node, std::string_view keyword,
                                    std::optional<Time> created, int64_t clicks, ClickTally tally) {
  AddRemainder(created, clicks, tally);
  if (!tally.spilled) return RowsOfTally(node, keyword, std::move(tally));
  // What went out and what is left merge into one run per list, each key once, so that the
  // rows are those of a tally held whole.
  ZV_TRY(tally.spilled->days.Seal(TakeDayCounts(tally.days)));
  ZV_TRY(tally.spilled->events.Seal(std::move(tally.events)));
  History h;
  h.spilled = std::move(tally.spilled);
  h.code = std::string(keyword);
  h.node = std::string(node);
  return h;
}

Result<void> ForEachRow(const History& h, const std::function<Result<void>(const AggRow&)>& fn) {
  if (!h.spilled) {
    for (const auto* rows : {&h.counters, &h.events}) {
      for (const AggRow& row : *rows) ZV_TRY(fn(row));
    }
    return Ok();
  }
  AggRow row{h.code, Time{}, h.node, "counter", "", "", 0};
  ZV_TRY(h.spilled->days.ForEach([&](CountKey&& key, int64_t n) {
    row.day = std::get<0>(key);
    row.count = n;
    return fn(row);
  }));
  row.source = "event";
  return h.spilled->events.ForEach([&](CountKey&& key, int64_t n) {
    auto& [day, country, referrer] = key;
    row.day = day;
    row.country = std::move(country);
    row.referrer = std::move(referrer);
    row.count = n;
    return fn(row);
  });
}

Result<void> UpsertAgg(const Context& ctx, const store::ClickAggClient& aggs,
                       const std::vector<AggRow>& rows) {
  std::vector<const AggRow*> all;
  all.reserve(rows.size());
  for (const AggRow& r : rows) all.push_back(&r);
  return UpsertAggRows(ctx, aggs, all);
}

Result<void> UpsertAggRows(const Context& ctx, const store::ClickAggClient& aggs,
                           const std::vector<const AggRow*>& rows) {
  if (rows.empty()) return Ok();
  namespace ca = store::clickagg;
  // One statement whatever the number of rows (they go as one array per column).
  std::vector<store::ClickAggCreate> creates;
  creates.reserve(rows.size());
  for (const AggRow* row : rows) {
    const AggRow& r = *row;
    creates.push_back(aggs.Create()
                          .SetCode(r.code)
                          .SetDay(r.day)
                          .SetNode(r.node)
                          .SetSource(ca::Source(r.source))
                          .SetCountry(r.country)
                          .SetReferrer(r.referrer)
                          .SetCount(r.count));
  }
  return aggs.CreateBulk(std::move(creates))
      .OnConflictColumns({std::string(ca::FieldCode), std::string(ca::FieldDay),
                          std::string(ca::FieldNode), std::string(ca::FieldSource),
                          std::string(ca::FieldCountry), std::string(ca::FieldReferrer)})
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
  bool title_changed = false;  // FoldTitle changed the title beyond trimming it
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

// How much of the COPY's data is gathered before it is sent.
constexpr size_t kCopyPiece = 256 << 10;

// Writes the history rows of the new links `create` with one COPY, which is much cheaper than
// inserting them, when nothing can stand in its way: no hook of the click aggregates to pass
// and no stored row of their codes that an upsert would have to replace. Gives whether it did;
// when not, nothing was written. Errors name `first`: "<quoted first>: history: <cause>".
Result<bool> CopyHistory(const Context& ctx, store::Tx& tx, std::string_view first,
                         const std::vector<const Pending*>& create) {
  if (create.empty() || !tx.ClickAgg.Hooks().empty()) return create.empty();
  std::vector<std::string> codes;
  codes.reserve(create.size());
  size_t rows = 0;
  for (const Pending* p : create) {
    codes.push_back(p->keyword);
    rows += p->history.CounterRows() + p->history.EventRows();
  }
  if (rows == 0) return true;
  auto history = [&](const Error& cause) {
    return WrapErrorf(cause, "{}: history: {}", Quote(first), cause.message());
  };
  auto stored = tx.ClickAgg.Query().Where(store::clickagg::CodeIn(std::move(codes))).Exist(ctx);
  if (!stored.ok()) return history(stored.error());
  if (*stored) return false;
  const auto rows_of = [&](const pg::CopySend& send) -> Result<void> {
    store::ClickAggCopy copy;
    store::ClickAgg agg = copy.Row();
    std::string buf;
    buf.reserve(kCopyPiece + 1024);
    for (const Pending* p : create) {
      ZV_TRY(detail::ForEachRow(p->history, [&](const detail::AggRow& row) -> Result<void> {
        agg.code = row.code;
        agg.day = row.day;
        agg.node = row.node;
        agg.source = store::clickagg::Source(row.source);
        agg.country = row.country;
        agg.referrer = row.referrer;
        agg.count = row.count;
        copy.Append(buf, agg);
        if (buf.size() < kCopyPiece) return Ok();
        auto sent = send(buf);
        buf.clear();
        return sent;
      }));
    }
    return send(buf);
  };
  auto copied = tx.CopyFrom(ctx, store::ClickAggCopy::kStatement, rows_of);
  if (!copied.ok()) return history(copied.error());
  return true;
}

// Sends the rows that `append` adds to a buffer, a piece at a time.
Result<void> SendRows(const pg::CopySend& send, size_t n,
                      const std::function<void(std::string&, size_t)>& append) {
  std::string buf;
  buf.reserve(kCopyPiece + 1024);
  for (size_t i = 0; i < n; ++i) {
    append(buf, i);
    if (buf.size() < kCopyPiece) continue;
    ZV_TRY(send(buf));
    buf.clear();
  }
  return send(buf);
}

// Writes the links of `create` and their "link.create" and "link.import" audit events with a
// COPY each, as the store would insert them (the current time where the store fills it in),
// when neither entity has a hook to pass. Gives whether it did; when not, nothing was written.
// The links were checked as the link service checks them. Errors: "<quoted first>: <cause>".
Result<bool> CopyLinks(const Context& ctx, store::Tx& tx, const Options& opts,
                       std::string_view first, const std::vector<const Pending*>& create) {
  if (!tx.Link.Hooks().empty() || !tx.AuditEvent.Hooks().empty()) return false;
  const Time now = Now();
  store::LinkCopy link_copy(now);
  store::AuditEventCopy event_copy(now);
  auto named = [&](const Error& cause) {
    return WrapErrorf(cause, "{}: {}", Quote(first), cause.message());
  };
  auto links = tx.CopyFrom(ctx, store::LinkCopy::kStatement, [&](const pg::CopySend& send) {
    return SendRows(send, create.size(), [&](std::string& out, size_t i) {
      store::Link l = link_copy.Row();
      store::SetFields(l, create[i]->params);
      link_copy.Append(out, l);
    });
  });
  if (!links.ok()) return named(links.error());
  static constexpr std::string_view kActions[] = {"link.create", "link.import"};
  auto events = tx.CopyFrom(ctx, store::AuditEventCopy::kStatement, [&](const pg::CopySend& send) {
    store::AuditEvent e = event_copy.Row();
    e.actor = opts.Actor;
    return SendRows(send, 2 * create.size(), [&](std::string& out, size_t i) {
      e.action = kActions[i % 2];
      e.target = create[i / 2]->params.Code;
      event_copy.Append(out, e);
    });
  });
  if (!events.ok()) return named(events.error());
  return true;
}

// Writes the new links of `create` with their two audit events each and the history rows of
// `create` and `restore`, through the clients of one transaction. The error names the first
// link, which is the only one when a batch is written again link by link.
Result<void> Write(const Context& ctx, store::Tx& tx, const Options& opts,
                   const std::vector<const Pending*>& create,
                   const std::vector<const Pending*>& restore) {
  const std::string_view first = !create.empty() ? create[0]->keyword : restore[0]->keyword;
  bool links_copied = false;
  if (!create.empty()) {
    ZV_ASSIGN_OR_RETURN(links_copied, CopyLinks(ctx, tx, opts, first, create));
  }
  if (!create.empty() && !links_copied) {
    std::vector<store::LinkCreate> rows;
    std::vector<store::AuditEventCreate> events;
    rows.reserve(create.size());
    events.reserve(2 * create.size());
    for (const Pending* p : create) {
      const service::CreateParams& c = p->params;
      auto b = tx.Link.Create();
      store::SetFields(b, c);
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
  ZV_ASSIGN_OR_RETURN(const bool copied, CopyHistory(ctx, tx, first, create));
  // The history goes in statements of at most kBatchRows rows, so that a link with a huge
  // history is written in pieces within its transaction.
  std::vector<const detail::AggRow*> chunk;
  chunk.reserve(kBatchRows);
  std::deque<detail::AggRow> read;  // the chunk's rows that were read back from a spill
  auto flush = [&]() -> Result<void> {
    if (auto r = detail::UpsertAggRows(ctx, tx.ClickAgg, chunk); !r.ok()) {
      return WrapErrorf(r.error(), "{}: history: {}", Quote(first), r.error().message());
    }
    chunk.clear();
    read.clear();
    return Ok();
  };
  auto add = [&](const detail::AggRow* row) -> Result<void> {
    chunk.push_back(row);
    if (chunk.size() == kBatchRows) return flush();
    return Ok();
  };
  for (const auto* list : {&create, &restore}) {
    if (copied && list == &create) continue;
    for (const Pending* p : *list) {
      const detail::History& h = p->history;
      std::optional<Error> write_err;  // a statement's, named already
      auto rows = detail::ForEachRow(h, [&](const detail::AggRow& row) {
        Result<void> r = Ok();
        if (h.spilled) {
          read.push_back(row);
          r = add(&read.back());
        } else {
          r = add(&row);
        }
        if (!r.ok()) write_err = r.error();
        return r;
      });
      if (!rows.ok()) {
        if (write_err) return *write_err;
        return WrapErrorf(rows.error(), "{}: history: {}", Quote(first), rows.error().message());
      }
    }
  }
  return flush();
}

// Write in a transaction of its own, committed when it succeeds.
Result<void> WriteTx(const Context& ctx, const store::Client& client, const Options& opts,
                     const std::vector<const Pending*>& create,
                     const std::vector<const Pending*>& restore) {
  if (create.empty() && restore.empty()) return Ok();
  // A large batch may take longer than the pool allows a statement.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<store::Tx> tx,
                      client.Tx(pg::WithStatementTimeout(ctx, Duration::zero())));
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
  writer_ = std::jthread([this] { WriteLoop(); });
}

Importer::~Importer() { (void)Join(); }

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
    if (l.log.empty()) {
      auto built = detail::BuildHistoryOfTally(opts_.Node, p.keyword, l.created, l.clicks,
                                               std::move(l.tally));
      if (!built.ok()) {
        return Abandon(WrapErrorf(built.error(), "{}: history: {}", Quote(p.keyword),
                                  built.error().message()));
      }
      p.history = std::move(built).value();
    } else {
      p.history = detail::BuildHistory(opts_.Node, p.keyword, l.created, l.clicks, l.log);
    }
    pending_rows_ += p.history.CounterRows() + p.history.EventRows();
    service::CreateParams& c = p.params;
    c.TargetURL = target;
    c.Code = p.keyword;
    c.Title = FoldTitle(l.title);
    p.title_changed = c.Title != TrimUnicodeSpace(l.title);
    c.Tracking = opts_.Tracking;
    c.CreatedBy = opts_.Actor;
    c.Ref = Ref(p.keyword);
    c.Source = "yourls";
    c.CreateTime = l.created;
  }
  pending_.push_back(std::move(p));
  if (pending_.size() >= kBatchLinks || pending_rows_ >= kBatchRows) return Hand();
  return Ok();
}

Result<void> Importer::Finish() {
  ZV_TRY(Hand());
  ZV_TRY(Join());
  // The statistics' rankings are brought up to the imported history now rather than by the
  // first read; that read would catch up by itself, so a failure here fails nothing.
  if (!opts_.DryRun) (void)store::clicktotals::Refresh(ctx_, client_, Time(DayOf(Now())));
  return Ok();
}

Result<void> Importer::Abandon(Error cause) {
  ZV_TRY(Join());
  return cause;
}

Result<void> Importer::Hand() {
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  pending_rows_ = 0;
  if (batch.empty()) return Ok();
  UniqueMutexLock lock(mu_);
  // The caller reads on while the writer works; no more than one batch waits for it.
  const bool room =
      ctx_.Wait(cv_, lock, [&]() ZV_REQUIRES(mu_) { return !handed_ || failed_.has_value(); });
  if (failed_) return *failed_;
  if (!room) {
    lock.unlock();
    return Abandon(ctx_.Err().error());
  }
  handed_ = std::move(batch);
  lock.unlock();
  cv_.notify_all();
  return Ok();
}

Result<void> Importer::Join() {
  if (!joined_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    writer_.join();
    joined_ = true;
  }
  MutexLock lock(mu_);
  if (failed_) return *failed_;
  return Ok();
}

void Importer::WriteLoop() {
  while (true) {
    std::optional<std::vector<Pending>> batch;
    {
      UniqueMutexLock lock(mu_);
      // Bounded by the caller, who closes on every way out (Join); a batch handed over after
      // the context ended fails as its writing does.
      cv_.wait(lock, [&]() ZV_REQUIRES(mu_) { return handed_ || closed_; });
      if (!handed_) break;
      batch = std::exchange(handed_, std::nullopt);
    }
    cv_.notify_all();
    if (auto r = Flush(std::move(*batch)); !r.ok()) {
      MutexLock lock(mu_);
      failed_ = r.error();
      break;
    }
  }
  cv_.notify_all();
}

Result<void> Importer::Flush(std::vector<Pending> batch) {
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
      if (v != nullptr && v->Field != store::link::FieldTracking) {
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
        if (j.link->title_changed) ++report_->titlesChanged;
        report_->counterRows += static_cast<int64_t>(j.link->history.CounterRows());
        report_->eventRows += static_cast<int64_t>(j.link->history.EventRows());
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
