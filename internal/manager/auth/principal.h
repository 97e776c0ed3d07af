#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv::auth {

// A signed-in person. UID is the stable user id and never empty.
struct Principal {
  std::string UID;
  std::string Name;
  std::string Email;
  bool Admin = false;

  friend bool operator==(const Principal&, const Principal&) = default;
};

// The API scopes of a signed-in person: all four for an administrator, the two link scopes
// otherwise.
std::vector<std::string> ScopesFor(const Principal& p);

// "invalid credentials": the user name or password is not accepted; given unwrapped.
const Error& ErrInvalidCredentials();
// "authentication backend unavailable": the directory could not be used; given wrapped, with
// ": " and a cause after it.
const Error& ErrBackendUnavailable();

// A sign-in back end. Implementations are immutable after construction and serve all request
// threads at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<Principal> Login(const Context& ctx, std::string_view username,
                                  std::string_view password) const = 0;
};

// 1 to 64 characters among a-z, 0-9, ".", "_" and "-" (upper case is refused, not folded).
bool ValidUsername(std::string_view name);

// The stored argon2id form of a password, as the static user list holds it.
Result<std::string> HashPassword(std::string_view password);

}  // namespace zv::auth
