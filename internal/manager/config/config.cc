/*
 * Builds the configuration in layers and checks the result. Load starts from Default, lets the
 * YAML decoder and then ApplyEnv overwrite fields of the same object, and returns it only after
 * Validate passes. A later layer therefore wins over an earlier one, and a field that no layer
 * sets keeps its default. The work stops at the first failure, so a caller never gets a half-built
 * configuration.
 */
#include "internal/manager/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/quote.h"
#include "internal/manager/config/sections.h"

namespace zv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kDefaultPath = "/etc/zelvani/manager.yaml";

// Reads the whole file into memory. The errno value goes out through err beside the message,
// because Load has to tell a missing file from other failures; it is 0 on success.
Result<std::string> ReadFile(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return Errorf("open {}: {}", path, std::strerror(*err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close, which may overwrite it.
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, std::strerror(*err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *err = 0;
  return out;
}

}  // namespace

Config Default() {
  Config c;
  c.listen = ":8090";
  c.database.driver = "postgres";
  c.log.level = "info";
  c.log.format = "json";
  c.public_scheme = "https";
  c.fanout.reconcile_every = hours(1);
  c.fanout.aggregate_every = minutes(5);
  c.fanout.aggregate_days = 3;
  c.fanout.node_timeout = seconds(10);
  c.auth.mode = "off";
  c.auth.session_ttl = hours(12);
  return c;
}

Result<Config> Load() {
  return Load([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // The text is copied, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  });
}

Result<Config> Load(const Getenv& getenv) {
  Config c = Default();
  std::optional<std::string> env_path = getenv("CONFIG_PATH");
  // An empty CONFIG_PATH counts as unset, so it also selects the default path and its tolerance
  // for a missing file.
  bool explicit_path = env_path && !env_path->empty();
  std::string path = explicit_path ? *env_path : std::string(kDefaultPath);

  int err = 0;
  auto text = ReadFile(path, &err);
  if (!text.ok()) {
    // Only ENOENT on the default path falls through, leaving the defaults in c. A default file
    // that exists but can't be read still stops the load.
    if (!(err == ENOENT && !explicit_path)) {
      return WrapErrorf(text.error(), "read config {}: {}", path, text.error().message());
    }
  } else {
    auto decoded = detail::DecodeYAML(*text, c);
    if (!decoded.ok()) {
      return WrapErrorf(decoded.error(), "parse config {}: {}", path, decoded.error().message());
    }
  }
  // Validation has to come last: a required value such as database.url may be absent from the file
  // and arrive only from the environment.
  ZV_TRY(detail::ApplyEnv(c, getenv));
  ZV_TRY(c.Validate());
  return c;
}

Result<void> Config::Validate() const {
  if (database.url.empty()) return Errorf("database.url is required");
  if (listen.empty()) return Errorf("listen is required");
  if (database.driver != "postgres" && database.driver != "sqlite3") {
    return Errorf("database.driver must be postgres or sqlite3, got {}", Quote(database.driver));
  }
  if (log.level != "debug" && log.level != "info" && log.level != "warn" && log.level != "error") {
    return Errorf("log.level must be debug|info|warn|error, got {}", Quote(log.level));
  }
  if (log.format != "json" && log.format != "text") {
    return Errorf("log.format must be json|text, got {}", Quote(log.format));
  }
  if (public_scheme != "https" && public_scheme != "http") {
    return Errorf("public_scheme must be https|http, got {}", Quote(public_scheme));
  }
  if (fanout.reconcile_every <= Duration::zero() || fanout.aggregate_every <= Duration::zero() ||
      fanout.node_timeout <= Duration::zero()) {
    return Errorf("fanout.reconcile_every, aggregate_every and node_timeout must be > 0");
  }
  if (fanout.aggregate_days < 1) return Errorf("fanout.aggregate_days must be >= 1");
  for (const std::string& p : trusted_proxies) {
    if (!ValidProxyEntry(p)) {
      return Errorf("trusted_proxies: {} is not an IP address or CIDR network", Quote(p));
    }
  }
  // Mode off skips all the rules below, so a short secret or a partial ldap section is accepted
  // then. A rule that must hold in every mode belongs above this line.
  if (auth.mode == "off") return Ok();
  if (auth.mode != "static" && auth.mode != "ldap") {
    return Errorf("auth.mode must be off|static|ldap, got {}", Quote(auth.mode));
  }
  // The message gives the mode but not the secret, so the secret stays out of error output.
  if (auth.session_secret.size() < 32) {
    return Errorf("auth.session_secret must be at least 32 bytes when auth.mode={}", auth.mode);
  }
  if (auth.session_ttl <= Duration::zero()) return Errorf("auth.session_ttl must be > 0");
  // Tokens and cookies count whole seconds: a shorter lifetime would give sessions that
  // expire as they are issued.
  if (auth.session_ttl < seconds(1)) return Errorf("auth.session_ttl must be at least 1s");
  if (auth.mode == "static" && !IsLoopback(listen) && !auth.allow_static_remote) {
    return Errorf(
        "auth.mode=static is dev-only: listen {} is not loopback (set auth.allow_static_remote "
        "to override)",
        Quote(listen));
  }
  if (auth.mode == "ldap") {
    const LDAPConfig& l = auth.ldap;
    // The six keys share one message, which doesn't say which of them is empty.
    if (l.url.empty() || l.bind_dn.empty() || l.bind_password.empty() || l.user_base.empty() ||
        l.users_group_dn.empty() || l.admins_group_dn.empty()) {
      return Errorf(
          "auth.ldap requires url, bind_dn, bind_password, user_base, users_group_dn, "
          "admins_group_dn");
    }
  }
  return Ok();
}

}  // namespace zv::config
