/*
 * Signs a user in over a single LDAP connection: a bind as the service account, a search for
 * exactly one entry matching both the user name and the users' group, then a second bind as that
 * entry with the given password. The Principal is filled from the entry found by the search, and
 * only after the second bind succeeds. Failures are sorted into a refused user and an unusable
 * directory, so that an outage is not reported as a wrong password.
 */
#include "internal/manager/auth/ldap.h"

#include <boost/url/parse.hpp>

#include "internal/manager/config/config.h"

namespace zv::auth {

namespace detail {
std::string EscapeFilter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Plain char may be signed, and then the test for bytes above 0x7F would never hold.
    auto b = static_cast<unsigned char>(c);
    if (c == '(' || c == ')' || c == '*' || c == '\\' || b == 0 || b > 0x7F) {
      // For example "a*b" becomes "a\2ab", so the star is matched literally and not as a wildcard.
      out += fmt::format("\\{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace detail

namespace {

const std::string& FirstValue(const LDAPEntry& e, const std::string& attr) {
  // Static, so the returned reference outlives the call.
  static const std::string kEmpty;
  auto it = e.attrs.find(attr);
  if (it == e.attrs.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

int ResultCodeOf(const Error& err) {
  const LDAPResultCode* rc = As<LDAPResultCode>(err);
  // 0 stands for an error without an LDAP code, which IsOutage does not count as an outage.
  return rc != nullptr ? rc->code : 0;
}

// Whether a failed user bind says the directory is out of service rather than that it refuses
// the user: client-side failures (server down, time-out, connect error), busy or unavailable
// answers, or the end of the caller's context.
bool IsOutage(const Error& err) {
  // Tested before the code, since such an error without an LDAP code would read as 0 and pass for
  // a refusal.
  if (Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) return true;
  int code = ResultCodeOf(err);
  return code < 0 || code == 51 /* busy */ || code == 52 /* unavailable */;
}

// Whether an ldap:// URL names a host that is not loopback.
bool PlainToRemoteHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "ldap") return false;
  std::string host = u->host_address();
  if (host.empty()) return false;  // ldap:/// means the local default
  // IsLoopback is given host and port, so a filler port is added, and an IPv6 address gets
  // brackets: "::1" becomes "[::1]:1".
  std::string probe =
      u->host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]:1" : host + ":1";
  return !config::IsLoopback(probe);
}

}  // namespace

LDAP NewLDAP(const config::LDAPConfig& cfg, std::optional<log::Logger> logger, LDAPDialer dial) {
  log::Logger lg = logger ? *logger : log::Default();
  if (PlainToRemoteHost(cfg.url)) {
    lg.Warn("ldap url is not encrypted; passwords cross the network in clear", {{"url", cfg.url}});
  }
  return LDAP(cfg, dial ? std::move(dial) : RealDialer(), std::move(lg));
}

Result<Principal> LDAP::Login(const Context& ctx, std::string_view username,
                              std::string_view password) const {
  // An empty password must stop here: LDAP treats a simple bind with a DN and no password as
  // unauthenticated, and a directory may let it succeed.
  if (!ValidUsername(username) || password.empty()) return ErrInvalidCredentials();

  auto conn_or = dial_(ctx, cfg_.url);
  if (!conn_or.ok()) {
    log_.Warn("ldap dial failed", {{"url", cfg_.url}, {"err", conn_or.error()}});
    return WrapErrorf(ErrBackendUnavailable(), "{}: {}", ErrBackendUnavailable().message(),
                      conn_or.error().message());
  }
  std::unique_ptr<LDAPConn> conn = std::move(*conn_or);
  // Declared after the connection and so destroyed before it, which lets Close run on a live
  // object at every return below.
  struct Closer {
    LDAPConn* c;
    ~Closer() { (void)c->Close(); }
  } closer{conn.get()};

  if (auto r = conn->Bind(cfg_.bind_dn, cfg_.bind_password); !r.ok()) {
    log_.Error("ldap service bind failed (check ZV_LDAP_BIND_PASSWORD)",
               {{"bind_dn", cfg_.bind_dn}, {"err", r.error()}});
    return WrapErrorf(ErrBackendUnavailable(), "{}: service bind",
                      ErrBackendUnavailable().message());
  }

  LDAPSearchRequest req;
  req.base_dn = cfg_.user_base;
  // Group membership is part of the filter, so a user outside the group is simply not found. Both
  // values are escaped to keep them from changing the filter's structure.
  req.filter = fmt::format("(&(uid={})(memberOf={}))", detail::EscapeFilter(username),
                           detail::EscapeFilter(cfg_.users_group_dn));
  req.attributes = {"dn", "uid", "mail", "displayName", "memberOf"};
  // Two is enough to tell a unique match from an ambiguous one. With a limit of 1, a second match
  // would make Search fail and look like an outage.
  req.size_limit = 2;
  req.time_limit_seconds = 10;
  auto entries = conn->Search(req);
  if (!entries.ok()) {
    log_.Warn("ldap search failed", {{"err", entries.error()}});
    return WrapErrorf(ErrBackendUnavailable(), "{}: search", ErrBackendUnavailable().message());
  }
  // No match and several matches give the same error as a wrong password; only the debug log tells
  // them apart.
  if (entries->size() != 1) {
    log_.Debug("ldap user not found or not in users group",
               {{"user", username}, {"entries", entries->size()}});
    return ErrInvalidCredentials();
  }
  const LDAPEntry& entry = entries->front();
  // A bind with an empty DN and a password is an unauthenticated bind that some directories
  // accept; it proves nothing about the user.
  if (entry.dn.empty()) return ErrInvalidCredentials();

  // This replaces the service identity on the connection, so anything needing the service
  // account's rights has to come earlier.
  if (auto r = conn->Bind(entry.dn, password); !r.ok()) {
    if (ResultCodeOf(r.error()) == 49) return ErrInvalidCredentials();
    if (IsOutage(r.error())) {
      log_.Warn("ldap user bind failed", {{"user", username}, {"err", r.error()}});
      return WrapErrorf(ErrBackendUnavailable(), "{}: user bind",
                        ErrBackendUnavailable().message());
    }
    // Codes that are neither 49 nor an outage also refuse the user, but leave a warning, which 49
    // does not.
    log_.Warn("ldap user bind failed", {{"user", username}, {"err", r.error()}});
    return ErrInvalidCredentials();
  }

  Principal p;
  p.UID = FirstValue(entry, "uid");
  // An entry without a uid value falls back to the name typed at sign-in, and a missing display
  // name falls back to the UID.
  if (p.UID.empty()) p.UID = std::string(username);
  p.Email = FirstValue(entry, "mail");
  p.Name = FirstValue(entry, "displayName");
  if (p.Name.empty()) p.Name = p.UID;
  if (auto it = entry.attrs.find("memberOf"); it != entry.attrs.end()) {
    for (const std::string& g : it->second) {
      // The comparison is byte for byte, so the configured DN must be spelled as the directory
      // returns it.
      if (g == cfg_.admins_group_dn) p.Admin = true;
    }
  }
  return p;
}

}  // namespace zv::auth
