#include "internal/manager/api/authn.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/manager/api/errors.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/api/rest/client_marker.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/tokens/tokens.h"

namespace zv::api {
namespace {

namespace http = boost::beast::http;

// The token's row, shared with the token service's memory of verified texts.
const ContextKey<std::shared_ptr<const store::ApiToken>> kTokenKey{"api token"};
const ContextKey<auth::Principal> kPrincipalKey{"principal"};

// Token searches under way, per client and in all. A search costs a key derivation (one per
// keyless live token for a text that names no row) and holds a worker for as long as it
// runs, so a client could otherwise take every worker; past either bound a request is
// refused at once instead.
// Requests that wait for another's search of the same text cost no derivation and have
// bounds of their own, so that many first uses of one new token all get in, while waits
// still leave most workers to other requests.
constexpr size_t kSearchesPerClient = 4;
constexpr size_t kWaitsPerClient = 16;
size_t TotalSearches() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::max<size_t>(8, 2 * size_t{cores});
}

const Error& ErrSearchesBusy() {
  static const Error e("too many token searches under way");
  return e;
}

// Slots of one kind, counted per client and in all.
class Slots {
 public:
  Slots(size_t per_client, size_t total) : per_client_(per_client), total_max_(total) {}

  // A guard holding one slot of `client`, or ErrSearchesBusy when a bound is reached.
  Result<LockGuard> Take(const std::string& client) {
    std::lock_guard lock(mu_);
    size_t& mine = by_client_[client];
    if (mine >= per_client_ || total_ >= total_max_) {
      if (mine == 0) by_client_.erase(client);
      return ErrSearchesBusy();
    }
    ++mine;
    ++total_;
    return LockGuard([this, client] {
      std::lock_guard released(mu_);
      --total_;
      if (auto it = by_client_.find(client); it != by_client_.end() && --it->second == 0) {
        by_client_.erase(it);
      }
    });
  }

 private:
  const size_t per_client_;
  const size_t total_max_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> by_client_;  // guarded by mu_
  size_t total_ = 0;                                   // guarded by mu_
};

struct SearchSlots {
  Slots searches{kSearchesPerClient, TotalSearches()};
  Slots waits{kWaitsPerClient, 2 * TotalSearches()};

  Result<LockGuard> Take(const std::string& client, service::Tokens::Admission a) {
    return a == service::Tokens::Admission::kSearch ? searches.Take(client) : waits.Take(client);
  }
};

// Whether a failed token check says the check could not be made in time (no slot, the
// search's time ran out), which is no verdict on the token.
bool Unavailable(const Error& err) {
  return Is(err, ErrSearchesBusy()) || Is(err, tokens::ErrBusy()) ||
         Is(err, ErrDeadlineExceeded()) || Is(err, ErrCanceled());
}

// Answers a failed token check: 401 for a refused token, 503 with Retry-After when the check
// could not be made in time, 503 "service unavailable" when the database could not be
// reached for it, 500 otherwise.
void RefuseToken(ResponseWriter& w, const Request& req, const Error& err) {
  if (Is(err, service::ErrInvalidToken())) return detail::Unauthorized(w, req, err.message());
  if (Unavailable(err)) {
    w.header().set("Retry-After", "1");
    return detail::WriteError(w, req, 503, "auth_unavailable",
                              "authentication backend unavailable");
  }
  if (detail::IsUnavailable(err)) return detail::ServiceError(w, req, err);
  detail::Internal(w, req);
}

// The context of a request authenticated by `token`, which is also its actor.
Context WithToken(const Context& ctx, std::shared_ptr<const store::ApiToken> token) {
  std::shared_ptr<const std::string> name(token, &token->name);
  return service::WithActor(WithValue(ctx, kTokenKey, std::move(token)), std::move(name));
}

// The key of a request's client, made when a search first asks for it: most requests with
// a token search for nothing.
class ClientOf {
 public:
  explicit ClientOf(const std::string& remote_addr) : remote_addr_(remote_addr) {}
  const std::string& Key() {
    if (!key_) key_ = ClientKey(HostOf(remote_addr_));
    return *key_;
  }

 private:
  const std::string& remote_addr_;
  std::optional<std::string> key_;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const store::ApiToken* TokenFromContext(const Context& ctx) {
  const auto* token = ctx.Value(kTokenKey);
  return token != nullptr ? token->get() : nullptr;
}

const auth::Principal* PrincipalFromContext(const Context& ctx) { return ctx.Value(kPrincipalKey); }

std::optional<std::vector<std::string>> ScopesFromContext(const Context& ctx) {
  if (const auto* t = TokenFromContext(ctx)) return t->scopes;
  if (const auto* p = PrincipalFromContext(ctx)) return auth::ScopesFor(*p);
  return std::nullopt;
}

Middleware Authenticate(std::shared_ptr<const service::Tokens> tokens,
                        std::shared_ptr<const auth::SessionManager> sessions) {
  return [tokens = std::move(tokens), sessions = std::move(sessions)](Handler next) -> Handler {
    auto slots = std::make_shared<SearchSlots>();
    return [tokens, sessions, slots, next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string_view authz = req.header[http::field::authorization];
      if (!authz.empty()) {
        // The split is at the first blank only: a tab after the scheme is no separator.
        size_t sp = authz.find(' ');
        std::string_view text = sp == std::string_view::npos ? std::string_view()
                                                             : TrimASCIISpace(authz.substr(sp + 1));
        if (sp == std::string_view::npos || !EqualFold(authz.substr(0, sp), "Bearer") ||
            text.empty()) {
          return detail::Unauthorized(w, req, "malformed authorization header");
        }
        ClientOf client(req.remote_addr);
        auto admit = [&client, &slots](service::Tokens::Admission a) {
          return slots->Take(client.Key(), a);
        };
        if (req.lane != Lane::kFiber) {
          Result<store::ApiToken> tok = tokens->Authenticate(req.ctx, text, admit);
          if (!tok.ok()) return RefuseToken(w, req, tok.error());
          req.ctx =
              WithToken(req.ctx, std::make_shared<const store::ApiToken>(std::move(tok).value()));
          return next(w, req);
        }
        // Every effect of such a request goes through the database, which checks the token
        // before the request's first statement, in the same round trip; the answer waits for
        // that check, and a refused one replaces it.
        Result<service::Tokens::Authenticated> a =
            tokens->AuthenticateBeforeUse(req.ctx, text, admit);
        if (!a.ok()) return RefuseToken(w, req, a.error());
        req.ctx = WithToken(a->ctx, std::move(a->token));
        w.Defer([settle = std::move(a->settle)](const Context& ctx) -> Handler {
          Result<void> held = settle(ctx);
          if (held.ok()) return nullptr;
          return [err = held.error()](ResponseWriter& rw, Request& r) { RefuseToken(rw, r, err); };
        });
        return next(w, req);
      }
      if (sessions) {
        if (auto cookie = auth::SessionManager::ReadCookie(req.header);
            cookie && !cookie->empty()) {
          Result<auth::Principal> p = sessions->Verify(*cookie, Now());
          if (!p.ok()) return detail::Unauthorized(w, req, "invalid or expired session");
          std::string actor = p->UID;
          req.ctx = service::WithActor(WithValue(req.ctx, kPrincipalKey, std::move(p).value()),
                                       std::move(actor));
          return next(w, req);
        }
      }
      detail::Unauthorized(w, req, "missing bearer token or session");
    };
  };
}

Handler RequireCSRF(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    if (!safe && PrincipalFromContext(req.ctx) != nullptr &&
        std::string_view(req.header["X-Requested-With"]) != kClientMarker) {
      return detail::WriteError(w, req, 403, "csrf", "missing X-Requested-With header");
    }
    next(w, req);
  };
}

Middleware RequireScope(std::string scope) {
  return [scope = std::move(scope)](Handler next) -> Handler {
    return [scope, next = std::move(next)](ResponseWriter& w, Request& req) {
      // A token's scopes are read where they are: every bearer request passes here, and a
      // copy of the list would cost allocations for nothing.
      bool has = false;
      if (const store::ApiToken* t = TokenFromContext(req.ctx)) {
        has = tokens::HasScope(t->scopes, scope);
      } else if (const auth::Principal* p = PrincipalFromContext(req.ctx)) {
        has = tokens::HasScope(auth::ScopesFor(*p), scope);
      } else {
        return detail::Unauthorized(w, req, "authentication required");
      }
      if (!has) {
        return detail::Forbidden(w, req, "token lacks scope " + scope);
      }
      next(w, req);
    };
  };
}

}  // namespace zv::api
