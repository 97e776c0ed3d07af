#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/auth/principal.h"
#include "internal/manager/config/config.h"

namespace zv::auth {

// Sign-in against the static user list of the configuration. Every sign-in costs exactly one
// argon2id verification, also for a user name that is not listed (it is checked against a
// dummy hash made once, on the first such sign-in). Immutable; thread-safe.
class Static final : public Authenticator {
 public:
  // Prefer NewStatic, which checks the list.
  explicit Static(std::map<std::string, config::StaticUser, std::less<>> users)
      : users_(std::move(users)) {}

  // ErrInvalidCredentials for an unknown user, a wrong password or an unreadable hash.
  Result<Principal> Login(const Context& ctx, std::string_view username,
                          std::string_view password) const override;

 private:
  std::map<std::string, config::StaticUser, std::less<>> users_;
};

// Checks every user in order and stops at the first fault: "auth.static: invalid username %q",
// "auth.static: user %q: password_hash must be argon2id (use -hash-password)" (also for a hash
// that cannot be read or whose parameters are out of bounds), "auth.static: duplicate username
// %q". An empty name becomes the user name. An empty list is valid.
Result<Static> NewStatic(const std::vector<config::StaticUser>& users);

namespace detail {
// The password behind the timing dummy hash (37 characters).
inline constexpr std::string_view kDummyPassword = "amber-kettle-sleeps-under-quiet-moons";
// The dummy hash, computed on first use; empty when hashing failed.
const std::string& DummyHash();
}  // namespace detail

}  // namespace zv::auth
