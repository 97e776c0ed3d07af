/*
 * Gives the sign-in back ends one place for scopes by role, shared error values, the user-name
 * rule and password hashing.
 */
#include "internal/manager/auth/principal.h"

#include "internal/manager/tokens/tokens.h"

namespace zv::auth {

std::vector<std::string> ScopesFor(const Principal& p) {
  if (p.Admin) return tokens::AllScopes();
  return {std::string(tokens::kScopeLinksRead), std::string(tokens::kScopeLinksWrite)};
}

const Error& ErrInvalidCredentials() {
  // The function-local static is one object for the whole process, so callers can test for it by
  // identity.
  static const Error e("invalid credentials");
  return e;
}

const Error& ErrBackendUnavailable() {
  static const Error e("authentication backend unavailable");
  return e;
}

bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Plain range tests refuse UTF-8 bytes such as 0xC3, whether char is signed or not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> HashPassword(std::string_view password) { return tokens::Hash(password); }

}  // namespace zv::auth
