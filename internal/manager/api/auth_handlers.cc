/*
 * Serves login, logout and the caller's own identity. Login turns a checked username and password
 * into a session token that travels back as a cookie; Logout clears that cookie. Me checks no
 * credentials itself: it reads the token or principal that the Authenticate middleware put in the
 * request context. Without an auth configuration, Login and Logout answer 404, while Me still
 * works for API tokens.
 */
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/manager/api/handlers.h"
#include "internal/manager/api/http/middleware.h"
#include "internal/manager/service/actor.h"

namespace zv::api::detail {
namespace {

Error LoginDisabled() { return Refuse(404, "not_found", "login disabled (auth.mode=off)"); }

// Scopes come from the same helper RequireScope uses, so the reported list matches what is
// enforced.
MeResponse SessionMe(const auth::Principal& p, std::string mode) {
  return MeResponse{"session",          p.UID,          p.Name, p.Email, p.Admin,
                    auth::ScopesFor(p), std::move(mode)};
}

}  // namespace

Result<Reply> Handlers::Login(Request& req) const {
  if (!auth) return LoginDisabled();
  LoginRequest body;
  ZV_TRY(ReadJSON(req, body));
  std::string ip(HostOf(req.remote_addr));
  // Runs before the password check, so a throttled attempt never reaches the authenticator.
  if (!auth->Limiter->Allow(ip, body.username, Now())) {
    return Refuse(429, "rate_limited", "too many login attempts", "60");
  }
  Result<auth::Principal> p = auth->Authenticator->Login(req.ctx, body.username, body.password);
  if (!p.ok()) {
    // An outage is no verdict on the password: it gives 503 and no audit event, while any other
    // error ends in the 401 below.
    if (Is(p.error(), auth::ErrBackendUnavailable())) {
      log.Error("login backend unavailable", {{"err", p.error()}});
      return Refuse(503, "auth_unavailable", "authentication backend unavailable");
    }
    if (auth->Audit) {
      // Bytes that a text column cannot hold are replaced, so that the event is always kept.
      auth->Audit(service::WithActor(req.ctx, "anonymous"), "auth.login_failed",
                  TruncateUTF8(ScrubText(body.username), 64));
    }
    return Refuse(401, "invalid_credentials", "invalid credentials");
  }
  Result<std::string> token = auth->Sessions->Issue(*p, Now());
  if (!token.ok()) {
    log.Error("issue session", {{"err", token.error()}});
    return Refuse(500, "internal_error", "internal error");
  }
  // Comes after Issue, so a login that got no session is not recorded as one.
  if (auth->Audit) auth->Audit(service::WithActor(req.ctx, p->UID), "auth.login", p->UID);
  Reply out = JSONTextReply(200, JSONText(SessionMe(*p, auth->Mode)));
  auth->Sessions->SetCookie(out.header, *token);
  return out;
}

Result<Reply> Handlers::Logout(Request& req) const {
  if (!auth) return LoginDisabled();
  // Verification only decides whether to audit; a missing or expired session still gets 204 and a
  // cleared cookie.
  if (auto cookie = auth::SessionManager::ReadCookie(req.header)) {
    if (Result<auth::Principal> p = auth->Sessions->Verify(*cookie, Now()); p.ok()) {
      if (auth->Audit) auth->Audit(service::WithActor(req.ctx, p->UID), "auth.logout", p->UID);
    }
  }
  Reply out = EmptyReply(204);
  auth->Sessions->ClearCookie(out.header);
  return out;
}

Result<Reply> Handlers::Me(Request& req) const {
  std::string mode = auth ? auth->Mode : "off";
  // A token caller has its name in the UID place, no email, and is never admin.
  if (const store::ApiToken* t = TokenFromContext(req.ctx)) {
    return JSONTextReply(200,
                         JSONText(MeResponse{"token", t->name, "", "", false, t->scopes, mode}));
  }
  const auth::Principal* p = PrincipalFromContext(req.ctx);
  if (p == nullptr) return Refuse(401, "unauthorized", "authentication required");
  return JSONTextReply(200, JSONText(SessionMe(*p, mode)));
}

}  // namespace zv::api::detail
