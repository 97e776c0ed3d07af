#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/auth/login_limiter.h"
#include "internal/manager/auth/principal.h"
#include "internal/manager/auth/session.h"
#include "internal/manager/service/tokens.h"
#include "store/api_token_record.h"

namespace zv::api {

// The parts of sign-in, built at start-up; absent when auth.mode is "off". Audit writes one
// audit event (actor from the context) outside any transaction and logs its own failure.
struct AuthDeps {
  std::shared_ptr<const auth::Authenticator> Authenticator;
  std::shared_ptr<const auth::SessionManager> Sessions;
  std::shared_ptr<auth::LoginLimiter> Limiter;
  std::string Mode;
  std::function<void(const Context& ctx, std::string_view action, std::string_view target)> Audit;
};

// Establishes the request's identity: a bearer token in Authorization (checked by `tokens`),
// or else the session cookie when `sessions` is given. Stores the token or principal and the
// actor name in the request's context; refuses with 401. A token that is not known yet costs
// a key derivation (tokens minted before texts named their rows, a search through them): a
// few such searches may run per client address (an IPv6 client by its /64) and a few per
// core in all; requests that wait for a search of the same text take no search slot and have
// wider bounds of their own. A text that names no token costs no derivation and takes no
// slot. Past a bound, and when a search finds no derivation slot or runs out of time, the
// answer is 503 "authentication backend unavailable" with Retry-After 1 at once. A database
// that cannot be reached for the check answers 503 "service unavailable" with Retry-After 1;
// other failures of the check answer 500. A request whose effects all go through the database
// may have its token checked with its first statement: that check is a verdict deferred on
// the answer (ResponseWriter::Defer), and when it fails, its refusal answers instead.
Middleware Authenticate(std::shared_ptr<const service::Tokens> tokens,
                        std::shared_ptr<const auth::SessionManager> sessions);
// Requires X-Requested-With = kClientMarker on session requests other than GET, HEAD and
// OPTIONS (403 "csrf"); bearer requests pass unchecked.
Handler RequireCSRF(Handler next);
// Requires `scope` among the identity's scopes: 401 without identity, 403 without the scope.
Middleware RequireScope(std::string scope);

// The identity that Authenticate stored, or nullptr.
const store::ApiToken* TokenFromContext(const Context& ctx);
const auth::Principal* PrincipalFromContext(const Context& ctx);
// The token's stored scopes, ScopesFor of the principal, or none without identity.
std::optional<std::vector<std::string>> ScopesFromContext(const Context& ctx);

}  // namespace zv::api
