#include "internal/manager/service/tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/text.h"
#include "internal/manager/service/token_cache.h"
#include "internal/manager/tokens/tokens.h"
#include "internal/pg/pg.h"
#include "store/apitoken/apitoken.h"
#include "store/sql.h"

namespace zv::service {
namespace {

constexpr size_t kMaxTokenNameBytes = 128;
constexpr std::string_view kTokenPrefix = "zv_";
constexpr size_t kMinTokenBytes = 20;
constexpr auto kLastUsedEvery = std::chrono::seconds(60);
// The longest a text's search (and the wait for another request's search of it) may take.
constexpr auto kSearchFor = std::chrono::seconds(10);

// The check that a token is still as it was read: one row or none, and none (revoked,
// removed or changed since) divides by zero. Its parameters: id, hash, name, scopes (jsonb).
const std::string& StillLiveSQL() {
  namespace t = store::apitoken;
  using store::sql::QuoteIdent;
  static const std::string sql = fmt::format(
      "SELECT 1 / count(*)::int FROM {} WHERE {} = $1 AND {} IS NULL AND {} = $2 AND {} = $3 "
      "AND {} = $4::jsonb",
      QuoteIdent(t::Table), QuoteIdent(t::FieldID), QuoteIdent(t::FieldRevokedAt),
      QuoteIdent(t::FieldHash), QuoteIdent(t::FieldName), QuoteIdent(t::FieldScopes));
  return sql;
}

// Whether two reads of a token's row found the same values.
bool SameRow(const store::ApiToken& a, const store::ApiToken& b) {
  return a.id == b.id && a.create_time == b.create_time && a.update_time == b.update_time &&
         a.name == b.name && a.hash == b.hash && a.scopes == b.scopes &&
         a.last_used == b.last_used && a.revoked_at == b.revoked_at && a.lookup_key == b.lookup_key;
}

detail::KnownRow Known(const std::string& key, store::ApiToken t) {
  boost::json::array scopes;
  for (const std::string& sc : t.scopes) scopes.emplace_back(sc);
  pg::Params params{t.id, t.hash, t.name, EncodeJSON(scopes)};
  return detail::KnownRow{
      std::move(t), key,
      pg::Precheck::Statement{StillLiveSQL(), std::move(params), "22012", ErrInvalidToken()},
      store::sql::Statement{StillLiveSQL(), {}}};
}

}  // namespace

namespace detail {

// The check that one request answered from memory owes: its row's shared statement, and the
// request's own outcome.
struct OwedCheck {
  OwedCheck(const Tokens& t, std::shared_ptr<const KnownRow> r)
      : tokens(t),
        row(std::move(r)),
        check(std::shared_ptr<const pg::Precheck::Statement>(row, &row->still_live)) {}
  const Tokens& tokens;
  const std::shared_ptr<const KnownRow> row;
  pg::Precheck check;
};

}  // namespace detail

Tokens::Tokens(store::Client client, std::function<Time()> now, VerifyFunc verify)
    : client_(std::move(client)),
      now_(std::move(now)),
      verify_(
          verify ? std::move(verify)
                 : VerifyFunc([](const Context& ctx, std::string_view text, std::string_view hash) {
                     return tokens::Verify(ctx, text, hash);
                   })),
      cache_(std::make_unique<detail::TokenCache>(detail::TokenCache::Options{})) {}

Tokens::Tokens(Tokens&&) noexcept = default;
Tokens::~Tokens() = default;

Tokens NewTokens(store::Client client) {
  return Tokens(std::move(client), [] { return Now(); });
}

Result<Tokens::Created> Tokens::Create(const Context& ctx, std::string_view name,
                                       const std::vector<std::string>& scopes) const {
  const std::string trimmed(TrimASCIISpace(name));
  if (trimmed.empty()) return ValidationError::Make("name", "required");
  if (trimmed.size() > kMaxTokenNameBytes) {
    return ValidationError::Make("name", fmt::format("longer than {} bytes", kMaxTokenNameBytes));
  }
  if (scopes.empty()) return ValidationError::Make("scopes", "at least one scope required");
  const std::vector<std::string> known = tokens::AllScopes();
  std::vector<std::string> kept;
  for (const std::string& s : scopes) {
    if (std::find(known.begin(), known.end(), s) == known.end()) {
      return ValidationError::Make("scopes", fmt::format("unknown scope {}", Quote(s)));
    }
    if (std::find(kept.begin(), kept.end(), s) == kept.end()) kept.push_back(s);
  }

  ZV_ASSIGN_OR_RETURN(std::string text, tokens::Mint());
  std::optional<std::string> lookup = tokens::LookupKey(text);
  if (!lookup) return Errorf("tokens: minted text has no lookup key");
  ZV_ASSIGN_OR_RETURN(std::string hash, tokens::Hash(ctx, text));
  std::optional<store::ApiToken> created;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(store::ApiToken t, tx.ApiToken.Create()
                                               .SetName(trimmed)
                                               .SetHash(hash)
                                               .SetScopes(kept)
                                               .SetLookupKey(std::move(*lookup))
                                               .Save(ctx));
    ZV_TRY(detail::RecordFinalAudit(ctx, tx, "token.create", trimmed));
    created = std::move(t);
    return Ok();
  });
  if (!done.ok()) return done.error();
  // A text refused a moment ago may be this token's.
  cache_->ClearRefused();
  return Created{std::move(text), detail::Detached(std::move(*created), client_)};
}

Result<std::vector<store::ApiToken>> Tokens::List(const Context& ctx) const {
  return client_.ApiToken.Query()
      .Order(store::Desc(store::ApiTokenEntity::kCreateTime, store::ApiTokenEntity::kID))
      .All(ctx);
}

Result<store::ApiToken> Tokens::Authenticate(const Context& ctx, std::string_view text,
                                             const SearchAdmission& admit) const {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<const detail::KnownRow> row, Find(ctx, text, admit));
  return row->token;
}

Result<std::shared_ptr<const detail::KnownRow>> Tokens::Find(const Context& ctx,
                                                             std::string_view text,
                                                             const SearchAdmission& admit) const {
  // Malformed texts fail before any query or key derivation.
  if (!text.starts_with(kTokenPrefix) || text.size() < kMinTokenBytes) return ErrInvalidToken();
  const std::string key = detail::TokenCache::KeyOf(text).str();
  const std::optional<std::string> lookup = tokens::LookupKey(text);
  std::optional<LockGuard> searching_slot, waiting_slot;
  for (;;) {
    if (auto known = cache_->FindVerified(key)) {
      auto row = client_.ApiToken.Get(ctx, known->id);
      if (row.ok() && !row->revoked_at && row->hash == known->hash) {
        ZV_ASSIGN_OR_RETURN(store::ApiToken t, Stamp(ctx, std::move(row).value()));
        return Remember(key, std::move(t));
      }
      if (!row.ok() && !store::IsNotFound(row.error())) return row.error();
      // Revoked, removed or given another hash since: the search below decides afresh.
      cache_->DropVerified(key, known->id);
    }
    if (cache_->Refused(key, std::chrono::steady_clock::now())) return ErrInvalidToken();
    // The derivations are bounded well within the request's deadline, so that a search
    // that cannot finish is answered while the client still listens; a request waiting for
    // another's search of the same text waits no longer than that search may take.
    auto [search_ctx, cancel] = WithTimeout(ctx, kSearchFor);
    struct CancelOnExit {
      CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    // Read before the candidates, so that a token created meanwhile keeps this text from
    // being remembered as refused.
    const uint64_t generation = cache_->Generation();
    ZV_ASSIGN_OR_RETURN(Candidates found, FindCandidates(search_ctx, lookup));
    if (!found.named && found.keyless.empty()) {
      // Nothing this text could belong to: refused without a derivation.
      cache_->PutRefused(key, std::chrono::steady_clock::now(), generation);
      return ErrInvalidToken();
    }
    // One search per text at a time: requests with the same text wait for its outcome
    // instead of paying for the same derivations again. Waiting ties up a request too, but
    // costs no derivation, so it is admitted on its own rather than as a search; a wait for
    // the one derivation of a text that names its row is short and needs no admission, so
    // that many first uses of a new token at once all get in.
    std::optional<LockGuard> searching = cache_->TryLockKey(key);
    if (!searching) {
      if (!waiting_slot && admit && !found.named) {
        ZV_ASSIGN_OR_RETURN(LockGuard g, admit(Admission::kWait));
        waiting_slot = std::move(g);
      }
      ZV_ASSIGN_OR_RETURN(LockGuard g, cache_->LockKey(search_ctx, key));
      searching = std::move(g);
    }
    if (cache_->FindVerified(key) || cache_->Refused(key, std::chrono::steady_clock::now())) {
      continue;  // settled while this request waited
    }
    if (!searching_slot && admit) {
      ZV_ASSIGN_OR_RETURN(LockGuard g, admit(Admission::kSearch));
      searching_slot = std::move(g);
    }
    waiting_slot.reset();
    return Search(search_ctx, text, key, std::move(found), generation);
  }
}

Result<Tokens::Candidates> Tokens::FindCandidates(const Context& ctx,
                                                  const std::optional<std::string>& lookup) const {
  // One indexed read: the live row that the text names, and the live tokens minted before
  // tokens named their rows (none on an installation that never had such tokens), which only
  // a search can tell apart.
  auto query = client_.ApiToken.Query();
  if (lookup) {
    query.Where(store::apitoken::RevokedAtIsNil(),
                store::apitoken::Or(
                    {store::apitoken::LookupKey(*lookup), store::apitoken::LookupKeyIsNil()}));
  } else {
    query.Where(store::apitoken::RevokedAtIsNil(), store::apitoken::LookupKeyIsNil());
  }
  ZV_ASSIGN_OR_RETURN(std::vector<store::ApiToken> live, query.All(ctx));
  Candidates out;
  for (store::ApiToken& t : live) {
    if (!t.lookup_key) {
      out.keyless.push_back(std::move(t));
    } else if (t.lookup_key == lookup) {
      out.named = std::move(t);
    }
  }
  return out;
}

Result<std::shared_ptr<const detail::KnownRow>> Tokens::Search(const Context& ctx,
                                                               std::string_view text,
                                                               const std::string& key,
                                                               Candidates found,
                                                               uint64_t generation) const {
  // A text that names a row is that row's or no token's: one derivation decides.
  std::vector<store::ApiToken> tried;
  if (found.named) {
    tried.push_back(std::move(*found.named));
  } else {
    tried = std::move(found.keyless);
  }
  for (store::ApiToken& t : tried) {
    ZV_TRY(ctx.Err());
    auto match = verify_(ctx, text, t.hash);
    if (!match.ok()) {
      // An unreadable hash is no match; a derivation that could not run says nothing.
      ZV_TRY(ctx.Err());
      if (Is(match.error(), tokens::ErrResourceExhausted()) ||
          Is(match.error(), tokens::ErrBusy())) {
        return match.error();
      }
      continue;
    }
    if (!*match) continue;
    cache_->PutVerified(key, {t.id, t.hash, nullptr});
    ZV_ASSIGN_OR_RETURN(store::ApiToken stamped, Stamp(ctx, std::move(t)));
    return Remember(key, std::move(stamped));
  }
  cache_->PutRefused(key, std::chrono::steady_clock::now(), generation);
  return ErrInvalidToken();
}

std::shared_ptr<const detail::KnownRow> Tokens::Remember(const std::string& key,
                                                         store::ApiToken t) const {
  // A read that finds the row as kept keeps its check too: it costs no new one.
  if (auto known = cache_->FindVerified(key);
      known && known->row && SameRow(known->row->token, t)) {
    return known->row;
  }
  auto row = std::make_shared<const detail::KnownRow>(Known(key, std::move(t)));
  cache_->SetRow(key, row);
  return row;
}

Result<Tokens::Authenticated> Tokens::AuthenticateBeforeUse(const Context& ctx,
                                                            std::string_view text,
                                                            const SearchAdmission& admit) const {
  if (text.starts_with(kTokenPrefix) && text.size() >= kMinTokenBytes) {
    const detail::TokenCache::Key key = detail::TokenCache::KeyOf(text);
    auto known = cache_->FindVerified(key.view());
    const detail::KnownRow* row = known ? known->row.get() : nullptr;
    // A row due for its stamp goes the whole way, which writes it.
    if (row != nullptr && !row->token.revoked_at && row->token.hash == known->hash &&
        row->token.last_used && now_() - *row->token.last_used < kLastUsedEvery) {
      // The check's statement is the row's; only its outcome is this request's.
      auto owed = std::make_shared<detail::OwedCheck>(*this, known->row);
      Authenticated a{std::shared_ptr<const store::ApiToken>(known->row, &row->token),
                      pg::WithPrecheck(ctx, std::shared_ptr<pg::Precheck>(owed, &owed->check)),
                      {}};
      a.settle.owed_ = std::move(owed);
      return a;
    }
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<const detail::KnownRow> row, Find(ctx, text, admit));
  return Authenticated{std::shared_ptr<const store::ApiToken>(row, &row->token), ctx, {}};
}

Result<void> Tokens::Settlement::operator()(const Context& ctx) const {
  if (!owed_) return Ok();
  return owed_->tokens.Settle(ctx, owed_);
}

Result<void> Tokens::Settle(const Context& ctx,
                            const std::shared_ptr<detail::OwedCheck>& owed) const {
  std::optional<Result<void>> held = owed->check.outcome();
  if (!held) {
    // Nothing was sent under the context: the check's own statement, alone, under a context
    // that carries the check (the request's does, unless a step took it off).
    std::shared_ptr<pg::Precheck> check(owed, &owed->check);
    auto ran = client_.config.driver->Query(
        pg::PrecheckOf(ctx) == check ? ctx : pg::WithPrecheck(ctx, check), owed->row->alone);
    held = ran.ok() ? Ok() : Result<void>(ran.error());
  }
  if (!held->ok() && Is(held->error(), ErrInvalidToken())) {
    cache_->DropVerified(owed->row->key, owed->row->token.id);
  }
  return *held;
}

Result<store::ApiToken> Tokens::Stamp(const Context& ctx, store::ApiToken t) const {
  const Time now = now_();
  if (t.last_used && now - *t.last_used < kLastUsedEvery) return t;
  // A failed stamp never fails the request: the token as read is still the match.
  auto stamped = client_.ApiToken.UpdateOneID(t.id).SetLastUsed(now).Save(ctx);
  if (stamped.ok()) return std::move(stamped).value();
  return t;
}

Result<void> Tokens::Revoke(const Context& ctx, int64_t id) const {
  return detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    // The update writes only a live row: of two revocations that race, the second waits for
    // the first's row lock, then finds the row revoked and changes nothing.
    auto revoked = tx.ApiToken.UpdateOneID(id)
                       .Where(store::apitoken::RevokedAtIsNil())
                       .SetRevokedAt(now_())
                       .Save(ctx);
    if (revoked.ok()) {
      return detail::RecordFinalAudit(ctx, tx, "token.revoke", revoked->name);
    }
    if (!store::IsNotFound(revoked.error())) return revoked.error();
    auto cur = tx.ApiToken.Get(ctx, id);
    if (cur.ok()) return Ok();  // revoked already
    if (store::IsNotFound(cur.error())) {
      return detail::WrapSentinel(ErrNotFound(), fmt::format("token {}", id));
    }
    return cur.error();
  });
}

}  // namespace zv::service
