#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "store/client.h"

namespace zv::service {

// The API tokens: creation (the text is shown once; only its hash is stored), listing,
// authentication of a presented text and revocation. Holds no lock; shared by every
// request thread.
class Tokens {
 public:
  // `now` is the clock of last-use and revocation times.
  Tokens(store::Client client, std::function<Time()> now)
      : client_(std::move(client)), now_(std::move(now)) {}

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
  // The live token that `text` belongs to, with last_used stamped at most once a minute.
  // ErrInvalidToken for a malformed, unknown or revoked text; store failures unchanged.
  Result<store::ApiToken> Authenticate(const Context& ctx, std::string_view text) const;
  // Revokes the token (no write and no audit event when it is revoked already).
  // ErrNotFound as "link not found: token <id>".
  Result<void> Revoke(const Context& ctx, int64_t id) const;

 private:
  store::Client client_;
  std::function<Time()> now_;
};

// A token service on the system clock.
Tokens NewTokens(store::Client client);

}  // namespace zv::service
