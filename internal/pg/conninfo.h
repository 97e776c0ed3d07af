#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace zv::pg {

// A parsed connection string (key=value or postgres:// URL form), parsed by libpq's own
// parser. `params` holds only the keys the string set, in libpq's order.
struct ConnInfo {
  std::vector<std::pair<std::string, std::string>> params;

  // The value of `key`, or "" when unset.
  std::string Get(std::string_view key) const;
  // A copy with `key` set to `value` (added when absent).
  ConnInfo With(std::string_view key, std::string value) const;
  // The key=value form with every value quoted; what libpq should be given to connect.
  std::string String() const;
  // The key=value form with the password (and the TLS key's sslpassword) replaced by "xxxxx";
  // safe for logs and errors.
  std::string Redacted() const;
  // The postgresql:// URL form (values percent-encoded).
  std::string URL() const;
};

// The connection strings to try, in order, one host each, for a string that may name several
// (comma-separated host, hostaddr and port lists, as libpq reads them); every other key is kept.
// A connect tries them in turn, each within its own connect_timeout. With
// target_session_attrs=prefer-standby they come in two rounds, as libpq makes them: every host
// as "standby", then every host as "any". A string with one host, or whose lists do not line
// up (libpq reports that), is the one attempt.
std::vector<ConnInfo> HostAttempts(const ConnInfo& info);

// Parses a connection string. On failure the error never contains the string's password:
// libpq's own parse messages can quote it, so they are replaced by a redacted text.
Result<ConnInfo> ParseConnInfo(std::string_view conninfo);

// "name" with inner double quotes doubled: an identifier safe to splice into SQL.
std::string QuoteIdent(std::string_view name);
// 'text' with inner single quotes doubled (standard_conforming_strings is on; a backslash
// makes it an E'' literal). For the few statements that take no parameters (CREATE DATABASE,
// ALTER ... SET).
std::string QuoteLiteral(std::string_view text);

}  // namespace zv::pg
