#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/manager/auth/principal.h"
#include "internal/manager/config/config.h"

namespace zv::auth {

// The result code of a failed directory operation, carried as the error's typed detail
// (49: invalid credentials). Codes below zero are the client's own (server down, time-out).
struct LDAPResultCode {
  int code = 0;
};

// One entry of a search answer: its DN and its attributes with their values.
struct LDAPEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;
};

// A subtree search that never dereferences aliases and asks for values (not types only).
struct LDAPSearchRequest {
  std::string base_dn;
  std::string filter;
  std::vector<std::string> attributes;
  int size_limit = 0;
  int time_limit_seconds = 0;
};

// One connection to the directory; used by one thread at a time.
class LDAPConn {
 public:
  virtual ~LDAPConn() = default;
  // A simple bind; the error carries LDAPResultCode.
  virtual Result<void> Bind(std::string_view dn, std::string_view password) = 0;
  // The entries of a search that ended in success. Any other ending, a size-limit result
  // carrying some entries included, is an error with LDAPResultCode.
  virtual Result<std::vector<LDAPEntry>> Search(const LDAPSearchRequest& req) = 0;
  virtual Result<void> Close() = 0;
};

// Opens a connection by URL; the connection (and TLS for ldaps) is made before it returns.
using LDAPDialer =
    std::function<Result<std::unique_ptr<LDAPConn>>(const Context& ctx, std::string_view url)>;

struct LDAPDialOptions {
  // The trusted CA certificates (PEM); empty means the file that SSL_CERT_FILE names, or the
  // system's bundle when it names none.
  std::string ca_file;
};

// The libldap dialer. Every handle gets its options set explicitly (protocol 3, referrals off,
// aliases never dereferenced, certificate required, TLS 1.2 at least, the CA file), so neither
// ldap.conf nor LDAP* variables can weaken them. The connect and TLS handshake are bounded by
// 60 s and by the context's deadline; each later request by the time left until the deadline
// (10 s without one) and by the context's cancellation.
LDAPDialer RealDialer(LDAPDialOptions opts = {});

// Sign-in against an LDAP directory: service bind, subtree search for the user within the
// users' group, user bind, administrator by membership of the admins' group. Each sign-in
// opens and closes its own connection. Immutable; thread-safe. The bind password is never
// logged or put into an error.
class LDAP final : public Authenticator {
 public:
  LDAP(config::LDAPConfig cfg, LDAPDialer dial, log::Logger logger)
      : cfg_(std::move(cfg)), dial_(std::move(dial)), log_(std::move(logger)) {}

  // ErrInvalidCredentials when the directory refuses the user; ErrBackendUnavailable, wrapped,
  // when the directory cannot be used (connection, service bind, search, or an outage during
  // the user bind).
  Result<Principal> Login(const Context& ctx, std::string_view username,
                          std::string_view password) const override;

 private:
  config::LDAPConfig cfg_;
  LDAPDialer dial_;
  log::Logger log_;
};

// An LDAP back end over `dial` (RealDialer() when empty) that logs to `logger` (the process's
// default logger when absent). A plain ldap:// URL to a host that is not loopback is accepted
// and logged at warn, since the passwords would cross the network in clear.
LDAP NewLDAP(const config::LDAPConfig& cfg, std::optional<log::Logger> logger = std::nullopt,
             LDAPDialer dial = {});

namespace detail {
// An RFC 4515 assertion value: "(", ")", "*", "\", NUL and every byte above 0x7F as "\xx".
std::string EscapeFilter(std::string_view value);
}  // namespace detail

}  // namespace zv::auth
