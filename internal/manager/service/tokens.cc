#include "internal/manager/service/tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/quote.h"
#include "internal/manager/service/audit.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/text.h"
#include "internal/manager/tokens/tokens.h"
#include "store/apitoken/apitoken.h"

namespace zv::service {
namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr std::string_view kTokenPrefix = "zv_";
constexpr size_t kMinTokenBytes = 20;
constexpr auto kLastUsedEvery = std::chrono::seconds(60);

}  // namespace

Tokens NewTokens(store::Client client) {
  return Tokens(std::move(client), [] { return Now(); });
}

Result<Tokens::Created> Tokens::Create(const Context& ctx, std::string_view name,
                                       const std::vector<std::string>& scopes) const {
  const std::string trimmed(detail::TrimSpace(name));
  if (trimmed.empty()) return ValidationError::Make("name", "required");
  if (trimmed.size() > kMaxNameBytes) {
    return ValidationError::Make("name", fmt::format("longer than {} bytes", kMaxNameBytes));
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
  ZV_ASSIGN_OR_RETURN(std::string hash, tokens::Hash(text));
  std::optional<store::ApiToken> created;
  auto done = detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(
        store::ApiToken t,
        tx.ApiToken.Create().SetName(trimmed).SetHash(hash).SetScopes(kept).Save(ctx));
    ZV_TRY(detail::RecordAudit(ctx, tx.AuditEvent, "token.create", trimmed));
    created = std::move(t);
    return Ok();
  });
  if (!done.ok()) return done.error();
  return Created{std::move(text), detail::Detached(std::move(*created), client_)};
}

Result<std::vector<store::ApiToken>> Tokens::List(const Context& ctx) const {
  return client_.ApiToken.Query()
      .Order(store::Desc(std::string(store::apitoken::FieldCreateTime),
                         std::string(store::apitoken::FieldID)))
      .All(ctx);
}

Result<store::ApiToken> Tokens::Authenticate(const Context& ctx, std::string_view text) const {
  // Malformed texts fail before any query or key derivation.
  if (!text.starts_with(kTokenPrefix) || text.size() < kMinTokenBytes) return ErrInvalidToken();
  ZV_ASSIGN_OR_RETURN(std::vector<store::ApiToken> live,
                      client_.ApiToken.Query().Where(store::apitoken::RevokedAtIsNil()).All(ctx));
  for (store::ApiToken& t : live) {
    auto match = tokens::Verify(text, t.hash);
    if (!match.ok() || !*match) continue;
    const Time now = now_();
    if (t.last_used && now - *t.last_used < kLastUsedEvery) return std::move(t);
    // A failed stamp never fails the request: the token as read is still the match.
    auto stamped = client_.ApiToken.UpdateOneID(t.id).SetLastUsed(now).Save(ctx);
    if (stamped.ok()) return std::move(stamped).value();
    return std::move(t);
  }
  return ErrInvalidToken();
}

Result<void> Tokens::Revoke(const Context& ctx, int64_t id) const {
  return detail::WithTx(ctx, client_, [&](store::Tx& tx) -> Result<void> {
    auto cur = tx.ApiToken.Get(ctx, id);
    if (!cur.ok()) {
      if (store::IsNotFound(cur.error())) {
        return detail::WrapSentinel(ErrNotFound(), fmt::format("token {}", id));
      }
      return cur.error();
    }
    if (cur->revoked_at) return Ok();
    ZV_TRY(tx.ApiToken.UpdateOneID(id).SetRevokedAt(now_()).Save(ctx));
    return detail::RecordAudit(ctx, tx.AuditEvent, "token.revoke", cur->name);
  });
}

}  // namespace zv::service
