#include "internal/manager/service/links.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/text.h"
#include "store/link/link.h"
#include "store/migrate/listing.h"
#include "store/schema/schema.h"
#include "store/sql.h"

namespace zv::service {
namespace {

constexpr int kMaxDrawnCodes = 3;
constexpr size_t kMaxTitleBytes = store::schema::kMaxLinkTitleBytes;
// The longest DNS name.
constexpr size_t kMaxDomainBytes = 253;
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;
// From this offset on, an unfiltered page is found by its keys first (DeepPage).
constexpr int64_t kDeepOffset = 1000;

// validTracking
Result<void> ValidTracking(std::string_view t) {
  if (t == "none" || t == "counter" || t == "full") return Ok();
  return ValidationError::Make("tracking", "must be one of none, counter, full");
}

Error NotFoundCode(std::string_view code) { return detail::WrapSentinel(ErrNotFound(), code); }

Result<void> MaxBytes(std::string_view field, std::string_view value, size_t max) {
  if (value.size() <= max) return Ok();
  return ValidationError::Make(std::string(field), fmt::format("longer than {} bytes", max));
}

// A title is shown in lists, pages, mails and terminals: no control characters in it, and
// none of the characters that make a text read otherwise than it is written.
Result<void> ValidTitle(std::string_view title) {
  ZV_TRY(MaxBytes("title", title, kMaxTitleBytes));
  if (HasControl(title))
    return ValidationError::Make("title", "must not contain control characters");
  return detail::NoBidiControl("title", title);
}

// The domain ends up in every short URL: a host name with an optional port, or empty for
// the default domain.
Result<void> ValidDomain(std::string_view domain) {
  ZV_TRY(MaxBytes("domain", domain, kMaxDomainBytes));
  if (domain.empty() || ValidHostName(domain)) return Ok();
  return ValidationError::Make("domain", "must be a host name with an optional port");
}

// The instants that the database can store and read back as RFC 3339: years 1 to 9999.
Result<void> ValidInstant(std::string_view field, const std::optional<Time>& t) {
  using namespace std::chrono;
  static const Time kFirst = Time(sys_days(year(1) / January / 1));
  static const Time kLast = Time(sys_days(year(10000) / January / 1)) - microseconds(1);
  if (!t || (*t >= kFirst && *t <= kLast)) return Ok();
  return ValidationError::Make(std::string(field), "out of range (years 1 to 9999)");
}

// No text of `fields` (store::LinkFields or store::LinkChanges) longer than its column's
// size; the first that is, in column order, is refused.
template <typename Fields>
Result<void> ValidSizes(const Fields& fields) {
  std::optional<Error> refused;
  store::ForEachText(fields, [&](std::string_view column, std::string_view text) {
    const store::schema::Field* f = store::schema::Link().Column(column);
    if (!refused && f->size > 0 && text.size() > static_cast<size_t>(f->size)) {
      refused =
          ValidationError::Make(std::string(column), fmt::format("longer than {} bytes", f->size));
    }
  });
  if (refused) return *refused;
  return Ok();
}

// A single-row write that found no row: a concurrent delete got there first.
Error LostRow(const Error& err, std::string_view code) {
  return store::IsNotFound(err) ? NotFoundCode(code) : err;
}

// The read of one link by code inside a transaction.
Result<store::Link> GetIn(const Context& ctx, const store::LinkClient& links,
                          std::string_view code) {
  auto l = links.Query().Where(store::link::Code(std::string(code))).Only(ctx);
  if (!l.ok() && store::IsNotFound(l.error())) return NotFoundCode(code);
  return l;
}

// The rows of an unfiltered page deep in the listing: those whose key is among the keys of
// the same order, limit and offset. The rows before the page are then passed over in the
// order's index alone (its key and id, or the code, which is unique and orders alone), and
// only the page's own rows are read from the table; the outer query orders them again. One
// statement, so the page is the same as the plain one.
store::predicate::Link DeepPage(const ListParams& p, const std::vector<store::OrderOption>& order,
                                int64_t limit) {
  const bool by_code = p.sort == "code";
  const std::string key(by_code ? store::link::FieldCode : store::LinkEntity::kID.column);
  store::sql::Selector inner{std::string(store::link::Table)};
  inner.SetColumns({inner.C(key)});
  if (by_code) {
    order.front()(inner);
  } else {
    for (const store::OrderOption& o : order) o(inner);
  }
  inner.SetLimit(limit);
  inner.SetOffset(p.offset);
  return store::predicate::Link([key, keys = inner.BuildUnchecked().sql](store::sql::Selector& s) {
    s.Where([key, keys, table = s.table()](store::sql::Builder& b) {
      b.Column(table, key).Raw(" IN (").Raw(keys).Raw(")");
    });
  });
}

}  // namespace

std::vector<store::predicate::Link> ListParams::Predicates() const {
  std::vector<store::predicate::Link> ps;
  if (!domain.empty()) ps.push_back(store::link::Domain(domain));
  if (!ref.empty()) ps.push_back(store::link::Ref(ref));
  if (std::string text(TrimASCIISpace(q)); !text.empty()) {
    ps.push_back(
        store::link::Or({store::link::CodeContainsFold(text), store::link::TitleContainsFold(text),
                         store::link::TargetURLContainsFold(text)}));
  }
  return ps;
}

Result<std::vector<store::OrderOption>> ListParams::Order() const {
  std::string key;
  if (sort.empty() || sort == "createTime" || sort == store::link::FieldCreateTime) {
    key = std::string(store::link::FieldCreateTime);
  } else if (sort == "code") {
    key = std::string(store::link::FieldCode);
  } else if (sort == "expiresAt" || sort == store::link::FieldExpiresAt) {
    key = std::string(store::link::FieldExpiresAt);
  } else {
    return ValidationError::Make("sort", "must be one of createTime, code, expiresAt");
  }
  bool asc;
  if (order.empty() || order == "desc") {
    asc = false;
  } else if (order == "asc") {
    asc = true;
  } else {
    return ValidationError::Make("order", "must be asc or desc");
  }
  return std::vector<store::OrderOption>{asc ? store::Asc(key) : store::Desc(key),
                                         store::Desc(store::LinkEntity::kID)};
}

Links::Links(store::Client client, shortcode::Generator gen,
             std::shared_ptr<const std::unordered_set<std::string>> reserved)
    : client_(std::move(client)),
      gen_(std::move(gen)),
      reserved_(std::move(reserved)),
      first_(gen_) {
  first_.Exists = [words = reserved_](const Context&, std::string_view code) -> Result<bool> {
    return words && words->contains(detail::Lower(code));
  };
}

Links NewLinks(store::Client client, std::optional<std::vector<std::string>> reserved,
               int code_length) {
  auto words = std::make_shared<std::unordered_set<std::string>>();
  for (const std::string& w : reserved ? *reserved : shortcode::ReservedWords()) {
    words->insert(detail::Lower(w));
  }
  shortcode::Generator gen;
  gen.Length = code_length;
  gen.Exists = [client, words](const Context& ctx, std::string_view code) -> Result<bool> {
    if (words->contains(detail::Lower(code))) return true;
    return client.Link.Query().Where(store::link::Code(std::string(code))).Exist(ctx);
  };
  return Links(std::move(client), std::move(gen), std::move(words));
}

bool Expired(const store::Link& link) { return link.expires_at && *link.expires_at <= Now(); }

void Links::SetNotifier(std::shared_ptr<Notifier> notifier) { notify_ = std::move(notifier); }

void Links::Notify(std::string_view code) const {
  if (notify_) notify_->LinkChanged(code);
}

Result<void> Links::Check(const CreateParams& p) const {
  ZV_TRY(detail::ValidTarget(store::link::FieldTargetURL, p.TargetURL, true));
  ZV_TRY(detail::ValidTarget(store::link::FieldFallbackURL, p.FallbackURL, false));
  ZV_TRY(ValidTracking(p.Tracking.empty() ? "full" : p.Tracking));
  ZV_TRY(ValidTitle(p.Title));
  ZV_TRY(ValidDomain(p.Domain));
  ZV_TRY(ValidInstant(store::link::FieldExpiresAt, p.ExpiresAt));
  ZV_TRY(ValidInstant(store::link::FieldCreateTime, p.CreateTime));
  if (!p.Code.empty()) {
    // validCustomCode
    if (auto valid = shortcode::Valid(p.Code); !valid.ok()) {
      return ValidationError::Make("code", valid.error().message());
    }
    if (reserved_->contains(detail::Lower(p.Code))) {
      return ValidationError::Make("code", "reserved keyword");
    }
  }
  return ValidSizes(p);
}

Result<store::Link> Links::Create(const Context& ctx, const CreateParams& p) const {
  ZV_TRY(Check(p));
  const std::string tracking = p.Tracking.empty() ? "full" : p.Tracking;
  const std::string domain =
      p.Domain.empty() ? std::string(store::schema::kDefaultLinkDomain) : p.Domain;
  const std::string created_by = p.CreatedBy.empty() ? ActorFromContext(ctx) : p.CreatedBy;

  for (int drawn = 0;;) {
    std::string code = p.Code;
    if (code.empty()) {
      ZV_ASSIGN_OR_RETURN(code, (drawn == 0 ? first_ : gen_).New(ctx));
    }
    std::optional<store::Link> created;
    auto r = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
      // The link's insert, its audit event and the COMMIT (and the token's check, when one
      // is due) go in one round trip.
      detail::FinalAudit audit(ctx, tx, store::link::Table, "link.create", code);
      auto b = tx.Link.Create();
      store::SetFields(b, p);
      b.SetCode(code)
          .SetTracking(store::link::Tracking(tracking))
          .SetDomain(domain)
          .SetCreatedBy(created_by);
      ZV_ASSIGN_OR_RETURN(store::Link l, b.Save(ctx));
      ZV_TRY(audit.Record(ctx));
      created = std::move(l);
      return Ok();
    });
    if (r.ok()) {
      Notify(code);
      return detail::Detached(std::move(*created), client_);
    }
    if (!store::IsConstraintError(r.error())) return r.error();
    if (!p.Ref.empty() && FindByRef(ctx, p.Ref).ok()) {
      return detail::WrapSentinel(ErrRefExists(), p.Ref);
    }
    if (!p.Code.empty()) return detail::WrapSentinel(ErrCodeExists(), p.Code);
    if (++drawn == kMaxDrawnCodes) {
      return WrapErrorf(ErrCodeExists(), "{}: exhausted {} generated codes",
                        ErrCodeExists().message(), kMaxDrawnCodes);
    }
  }
}

Result<Links::RefResult> Links::CreateByRef(const Context& ctx, const CreateParams& p) const {
  if (p.Ref.empty()) return ValidationError::Make("ref", "required");
  auto found = FindByRef(ctx, p.Ref);
  if (found.ok()) return RefResult{std::move(found).value(), false};
  if (!Is(found.error(), ErrNotFound())) return found.error();
  auto made = Create(ctx, p);
  if (made.ok()) return RefResult{std::move(made).value(), true};
  if (Is(made.error(), ErrRefExists())) {
    // Another request created the ref between the lookup and the insert.
    auto again = FindByRef(ctx, p.Ref);
    if (again.ok()) return RefResult{std::move(again).value(), false};
  }
  return made.error();
}

Result<Links::RefResult> Links::CreateOrFindByRef(const Context& ctx, const CreateParams& p) const {
  if (!p.Ref.empty()) return CreateByRef(ctx, p);
  ZV_ASSIGN_OR_RETURN(store::Link made, Create(ctx, p));
  return RefResult{std::move(made), true};
}

Result<store::Link> Links::FindByRef(const Context& ctx, std::string_view ref) const {
  auto l = client_.Link.Query().Where(store::link::Ref(std::string(ref))).Only(ctx);
  if (!l.ok() && store::IsNotFound(l.error())) {
    return detail::WrapSentinel(ErrNotFound(), fmt::format("ref {}", ref));
  }
  return l;
}

Result<store::Link> Links::Get(const Context& ctx, std::string_view code) const {
  return GetIn(ctx, client_.Link, code);
}

Result<Links::ListResult> Links::List(const Context& ctx, const ListParams& p) const {
  ZV_ASSIGN_OR_RETURN(std::vector<store::OrderOption> order, p.Order());
  const std::vector<store::predicate::Link> filter = p.Predicates();
  int64_t limit = p.limit;
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  auto read = [&](const store::LinkClient& links) -> Result<store::Counted<store::Link>> {
    auto q = links.Query().Where(filter);
    q.Limit(limit);
    if (filter.empty() && p.offset >= kDeepOffset) {
      q.Where(DeepPage(p, order, limit));
    } else if (p.offset > 0) {
      q.Offset(p.offset);
    }
    for (const store::OrderOption& o : order) q.Order(o);
    // Without a filter the total is the number of links that the database keeps beside
    // them, exact at every commit, rather than a count of the table.
    if (filter.empty()) return q.AllCountedBy(ctx, store::migrate::LinkTotalStatement());
    return q.AllCounted(ctx);
  };
  if (TrimASCIISpace(p.q).empty()) {
    ZV_ASSIGN_OR_RETURN(store::Counted<store::Link> page, read(client_.Link));
    return ListResult{std::move(page.records), page.total};
  }
  // A text search counts its matches through a bitmap of the table's pages that the trigram
  // indexes give; past the server's default work memory (a few hundred thousand links) the
  // bitmap turns lossy and the count rechecks every row of the pages it lost, many times the
  // work. The search runs in a transaction of its own with room for an exact bitmap of about
  // 500,000 pages (20 million links).
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<store::Tx> tx, client_.Tx(ctx));
  ZV_TRY(tx->config.driver->Exec(ctx, {"SET LOCAL work_mem = '32MB'", {}}));
  ZV_ASSIGN_OR_RETURN(store::Counted<store::Link> page, read(tx->Link));
  ZV_TRY(tx->Commit());
  ListResult out{{}, page.total};
  out.links.reserve(page.records.size());
  for (store::Link& l : page.records) out.links.push_back(detail::Detached(std::move(l), client_));
  return out;
}

Result<store::Link> Links::Update(const Context& ctx, std::string_view code,
                                  const UpdateParams& p) const {
  if (p.TargetURL) ZV_TRY(detail::ValidTarget(store::link::FieldTargetURL, *p.TargetURL, true));
  if (p.FallbackURL) {
    ZV_TRY(detail::ValidTarget(store::link::FieldFallbackURL, *p.FallbackURL, false));
  }
  if (p.Tracking) ZV_TRY(ValidTracking(*p.Tracking));
  if (p.Title) ZV_TRY(ValidTitle(*p.Title));
  if (!p.ClearExpiresAt) ZV_TRY(ValidInstant(store::link::FieldExpiresAt, p.ExpiresAt));
  ZV_TRY(ValidSizes(p));

  std::optional<store::Link> updated;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(store::Link cur, GetIn(ctx, tx.Link, code));
    auto u = tx.Link.UpdateOneID(cur.id);
    store::SetChanges(u, p);
    auto saved = u.Save(ctx);
    if (!saved.ok()) return LostRow(saved.error(), code);
    store::Link l = std::move(saved).value();
    ZV_TRY(detail::RecordFinalAudit(ctx, tx, "link.update", cur.code));
    updated = std::move(l);
    return Ok();
  });
  if (!done.ok()) return done.error();
  Notify(updated->code);
  return detail::Detached(std::move(*updated), client_);
}

Result<store::Link> Links::Expire(const Context& ctx, std::string_view code) const {
  std::optional<store::Link> result;
  bool wrote = false;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(store::Link cur, GetIn(ctx, tx.Link, code));
    if (!Expired(cur)) {
      // Written only while the row still holds the expiry read above: of two expires at
      // once, the second waits for the first's row lock, then finds the row changed and
      // writes nothing. (A comparison with this caller's clock would let the caller whose
      // clock reading came first overwrite the other's later expiry.)
      namespace l = store::link;
      ZV_ASSIGN_OR_RETURN(int64_t n,
                          tx.Link.Update()
                              .Where(l::ID(cur.id), cur.expires_at ? l::ExpiresAtEQ(*cur.expires_at)
                                                                   : l::ExpiresAtIsNil())
                              .SetExpiresAt(Now())
                              .Save(ctx));
      if (n == 1) {
        ZV_TRY(detail::RecordAudit(ctx, tx.AuditEvent, "link.expire", cur.code));
        wrote = true;
      }
    }
    // The row as it stands now; gone when a delete won the race.
    ZV_ASSIGN_OR_RETURN(store::Link after, GetIn(ctx, tx.Link, code));
    result = std::move(after);
    return Ok();
  });
  if (!done.ok()) return done.error();
  if (wrote) Notify(result->code);
  return detail::Detached(std::move(*result), client_);
}

Result<void> Links::Delete(const Context& ctx, std::string_view code) const {
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(int64_t n,
                        tx.Link.Delete().Where(store::link::Code(std::string(code))).Exec(ctx));
    if (n == 0) return NotFoundCode(code);
    return detail::RecordFinalAudit(ctx, tx, "link.delete", code);
  });
  if (!done.ok()) return done.error();
  Notify(code);
  return Ok();
}

}  // namespace zv::service
