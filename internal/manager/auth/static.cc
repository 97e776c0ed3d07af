#include "internal/manager/auth/static.h"

#include <mutex>

#include "internal/base/quote.h"
#include "internal/manager/tokens/tokens.h"

namespace zv::auth {

namespace detail {
const std::string& DummyHash() {
  // Made on the first sign-in of an unknown user rather than at program start, so that the
  // one-shot modes do not pay for a derivation. A failure leaves it empty, which verifies as
  // no match at the same cost of parsing only; the sign-in is refused either way.
  static const std::string hash = [] {
    auto h = tokens::Hash(kDummyPassword);
    return h.ok() ? *h : std::string();
  }();
  return hash;
}
}  // namespace detail

Result<Static> NewStatic(const std::vector<config::StaticUser>& users) {
  std::map<std::string, config::StaticUser, std::less<>> table;
  for (const config::StaticUser& u : users) {
    if (!ValidUsername(u.username)) {
      return Errorf("auth.static: invalid username {}", Quote(u.username));
    }
    if (u.password_hash.rfind("$argon2id$", 0) != 0 || !tokens::CheckHash(u.password_hash).ok()) {
      return Errorf("auth.static: user {}: password_hash must be argon2id (use -hash-password)",
                    Quote(u.username));
    }
    if (table.count(u.username) != 0) {
      return Errorf("auth.static: duplicate username {}", Quote(u.username));
    }
    config::StaticUser entry = u;
    if (entry.name.empty()) entry.name = entry.username;
    table.emplace(entry.username, std::move(entry));
  }
  return Static(std::move(table));
}

Result<Principal> Static::Login(const Context& ctx, std::string_view username,
                                std::string_view password) const {
  const config::StaticUser* user = nullptr;
  if (ValidUsername(username)) {
    auto it = users_.find(username);
    if (it != users_.end()) user = &it->second;
  }
  const std::string& hash = user != nullptr ? user->password_hash : detail::DummyHash();
  auto ok = tokens::Verify(ctx, password, hash);
  // A derivation that could not run (no memory, threads or slot, the request gave up) says
  // nothing about the password: it must not count as a refused sign-in.
  if (!ok.ok() && (Is(ok.error(), tokens::ErrResourceExhausted()) ||
                   Is(ok.error(), tokens::ErrBusy()) || ctx.Done())) {
    return WrapErrorf(ErrBackendUnavailable(), "{}: {}", ErrBackendUnavailable().message(),
                      ok.error().message());
  }
  if (user == nullptr || !ok.ok() || !*ok) return ErrInvalidCredentials();
  return Principal{user->username, user->name, user->email, user->admin};
}

}  // namespace zv::auth
