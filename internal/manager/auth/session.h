#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/manager/auth/principal.h"

namespace zv::auth {

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "zv_session";

// Issues and verifies session tokens (HS256 JSON Web Tokens carrying a Principal) and writes,
// clears and reads the session cookie. Immutable; used by all request threads at once. The
// signing key is never shown in an error or a record.
class SessionManager {
 public:
  // Prefer NewSessionManager.
  SessionManager(std::string secret, Duration ttl, bool secure);

  // A token with the claims name, email, adm, sub (each left out when empty or false), exp and
  // iat (now + ttl and now, in whole seconds).
  Result<std::string> Issue(const Principal& p, Time now) const;
  // The principal of a token that names HS256, carries a valid signature under the key and
  // an exp after `now` (and no nbf after `now`). Every failure is "session: <why>".
  Result<Principal> Verify(std::string_view token, Time now) const;

  // Adds the session cookie (Path=/, Max-Age=ttl, HttpOnly, Secure when set, SameSite=Strict)
  // to a response's headers.
  void SetCookie(boost::beast::http::fields& response, std::string_view token) const;
  // Adds the form of the cookie that deletes it at once.
  void ClearCookie(boost::beast::http::fields& response) const;
  // The value of the first "zv_session" cookie of a request, when present and not empty.
  static std::optional<std::string> ReadCookie(const boost::beast::http::fields& request);

  // The Set-Cookie texts that SetCookie and ClearCookie add.
  std::string CookieText(std::string_view token) const { return Cookie(token, false); }
  std::string ClearCookieText() const { return Cookie("", true); }

  Duration ttl() const { return ttl_; }
  bool secure() const { return secure_; }

 private:
  std::string Cookie(std::string_view value, bool clear) const;
  std::string Sign(std::string_view signing_input) const;

  struct Key;
  std::shared_ptr<const Key> key_;
  Duration ttl_;
  bool secure_;
};

SessionManager NewSessionManager(std::string secret, Duration ttl, bool secure);

}  // namespace zv::auth
