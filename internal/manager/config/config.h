#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace zv::config {

struct DatabaseConfig {
  std::string driver;
  std::string url;  // may hold a password: never put it into an error or a record
  // Whether statements sent again run as named prepared statements of their connection (file
  // key "prepared_statements", environment ZV_DATABASE_PREPARED_STATEMENTS). False sends each
  // unnamed, as a pooler in transaction mode in front of the database needs; the manager also
  // goes over to that by itself once it sees a pooler.
  bool prepared_statements = true;
};

struct LogConfig {
  std::string level;
  std::string format;
};

struct FanoutConfig {
  Duration reconcile_every{};
  Duration aggregate_every{};
  int64_t aggregate_days = 0;
  Duration node_timeout{};
};

struct LDAPConfig {
  std::string url;
  std::string bind_dn;
  std::string bind_password;  // secret
  std::string user_base;
  std::string users_group_dn;
  std::string admins_group_dn;
};

// One entry of the static user list; password_hash is an encoded argon2id hash.
struct StaticUser {
  std::string username;
  std::string name;
  std::string email;
  std::string password_hash;
  bool admin = false;
};

struct AuthConfig {
  std::string mode;
  std::string session_secret;  // secret
  Duration session_ttl{};
  bool allow_static_remote = false;
  LDAPConfig ldap;
  std::vector<StaticUser> static_users;  // the file's key "static"
};

// The manager's configuration, built once at start-up by Load and only read afterwards.
struct Config {
  std::string listen;
  DatabaseConfig database;
  LogConfig log;
  std::string public_scheme;
  FanoutConfig fanout;
  AuthConfig auth;
  // Addresses (a.b.c.d, ::1) or networks (10.0.0.0/8, fd00::/8) of the reverse proxies whose
  // forwarding headers count for the client address; file key "trusted_proxies", environment
  // ZV_TRUSTED_PROXIES (comma-separated). Empty: no forwarding header is trusted.
  std::vector<std::string> trusted_proxies;

  // The first rule that the configuration breaks, or Ok.
  Result<void> Validate() const;
};

// The built-in defaults.
Config Default();

// Reads an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Defaults, then the YAML file (CONFIG_PATH, else /etc/zelvani/manager.yaml; a missing default
// file is accepted), then the ZV_ environment overrides, then Validate. The first failure is
// given: "read config <path>: ...", "parse config <path>: line N: ...", "<VARIABLE>: ...", or
// the validation's text.
Result<Config> Load();
Result<Config> Load(const Getenv& getenv);

// Whether `address` ("host:port") names a loopback host: "localhost", 127.0.0.0/8, ::1 or an
// IPv4-mapped 127.0.0.0/8. An address without a port, or with an empty host, is not.
bool IsLoopback(std::string_view address);

// Whether `text` is an IP address or a network in CIDR form, as trusted_proxies takes them.
bool ValidProxyEntry(std::string_view text);

}  // namespace zv::config
