#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "store/client.h"

namespace zv::service {

namespace detail {
class TokenCache;
struct KnownRow;
struct OwedCheck;
}  // namespace detail

// The API tokens: creation (the text is shown once; only its hash is stored), listing,
// authentication of a presented text and revocation. Shared by every request thread; the
// only state it keeps is the bounded, internally locked memory of verified and refused texts.
class Tokens {
 public:
  // How a presented text is checked against a stored hash: tokens::Verify unless a test
  // wraps it (to count key derivations or to make one fail).
  using VerifyFunc =
      std::function<Result<bool>(const Context& ctx, std::string_view text, std::string_view hash)>;

  // `now` is the clock of last-use and revocation times.
  Tokens(store::Client client, std::function<Time()> now, VerifyFunc verify = nullptr);
  Tokens(Tokens&&) noexcept;
  ~Tokens();

  // A new live token: its plain text (shown once) and the stored row.
  struct Created {
    std::string text;
    store::ApiToken token;
  };
  // Errors: ValidationError of "name" (trimmed; 1 to 128 bytes) or "scopes" (at least one,
  // each one of the four); minting and hashing failures; store and audit failures.
  // Repeated scopes are dropped, the rest keep their order.
  Result<Created> Create(const Context& ctx, std::string_view name,
                         const std::vector<std::string>& scopes) const;
  // Every token, revoked ones included, newest create_time first, then higher id first.
  Result<std::vector<store::ApiToken>> List(const Context& ctx) const;
  // What a request does with a text that is not known yet: search for it (derive keys), or
  // wait for the outcome of another request's search of the same text.
  enum class Admission { kSearch, kWait };
  // Asked before a request searches (kSearch) or waits (kWait): a guard held until the
  // search or the wait ends, or the error that Authenticate then gives at once. Lets the
  // caller bound the searches and the waits under way, each on its own. A text that finds
  // nothing to verify asks for neither; one that names its row asks for no wait, which
  // lasts one derivation at most.
  using SearchAdmission = std::function<Result<LockGuard>(Admission)>;

  // The live token that `text` belongs to, with last_used stamped at most once a minute.
  // A text verified before costs one read of its token's row by id, which also sees a
  // revocation made since (by any writer). Any other text costs one indexed read of the live
  // row its lookup key names (tokens::LookupKey) and of the live tokens that have no key
  // (minted before tokens named their rows): a text that names no live row and finds no
  // keyless token is refused without a key derivation; one that names a row costs one
  // derivation; otherwise the keyless tokens are searched, one derivation each, within 10 s.
  // The same text refused again within seconds costs nothing (until a token is created).
  // ErrInvalidToken for a malformed, unknown or revoked text; store
  // failures, the end of the context or of those 10 s (ErrDeadlineExceeded), a derivation
  // that runs out of memory or threads or finds no slot (tokens::ErrBusy) and `admit`'s
  // refusal are returned as they are, never as ErrInvalidToken.
  Result<store::ApiToken> Authenticate(const Context& ctx, std::string_view text,
                                       const SearchAdmission& admit = nullptr) const;

  // Authenticate for a request whose effects all go through the database. A text verified
  // and read less than the stamping interval ago is answered from memory, and the read of its
  // token's row that sees a revocation travels instead with the first statement run under
  // `ctx` of the answer: that statement, and every one after it under that context, then
  // fails with ErrInvalidToken when the token was revoked or changed since, and nothing of a
  // transaction runs before the read. `settle` says how that read went, making it when no
  // statement did; a request's answer waits for it. Other texts go through Authenticate, and
  // their `settle` has nothing to check. `token` is shared with the memory of verified texts
  // and never changes.
  class Settlement {
   public:
    // Ok, ErrInvalidToken (the text is then forgotten) or the failure of the check's run.
    Result<void> operator()(const Context& ctx) const;

   private:
    friend class Tokens;
    std::shared_ptr<detail::OwedCheck> owed_;  // null: nothing to check
  };
  struct Authenticated {
    std::shared_ptr<const store::ApiToken> token;
    Context ctx;
    Settlement settle;
  };
  Result<Authenticated> AuthenticateBeforeUse(const Context& ctx, std::string_view text,
                                              const SearchAdmission& admit = nullptr) const;
  // Revokes the token (no write and no audit event when it is revoked already; of two
  // revocations that race, exactly one writes). ErrNotFound as "link not found: token <id>".
  Result<void> Revoke(const Context& ctx, int64_t id) const;

 private:
  // The live tokens a text may belong to: the one it names by its lookup key, if any, and
  // those that have no key.
  struct Candidates {
    std::optional<store::ApiToken> named;
    std::vector<store::ApiToken> keyless;
  };
  Result<Candidates> FindCandidates(const Context& ctx,
                                    const std::optional<std::string>& lookup) const;
  // Authenticate, giving the row as remembered.
  Result<std::shared_ptr<const detail::KnownRow>> Find(const Context& ctx, std::string_view text,
                                                       const SearchAdmission& admit) const;
  // Verifies `text` against the named token, or else against each keyless one in turn.
  Result<std::shared_ptr<const detail::KnownRow>> Search(const Context& ctx, std::string_view text,
                                                         const std::string& key, Candidates found,
                                                         uint64_t generation) const;
  Result<store::ApiToken> Stamp(const Context& ctx, store::ApiToken t) const;
  // Keeps `t` as the last read of the token that `key` was verified against (the row already
  // kept when `t` is the same).
  std::shared_ptr<const detail::KnownRow> Remember(const std::string& key, store::ApiToken t) const;
  // The Settlement of a check owed.
  Result<void> Settle(const Context& ctx, const std::shared_ptr<detail::OwedCheck>& owed) const;

  store::Client client_;
  std::function<Time()> now_;
  VerifyFunc verify_;
  std::unique_ptr<detail::TokenCache> cache_;
};

// A token service on the system clock.
Tokens NewTokens(store::Client client);

}  // namespace zv::service
