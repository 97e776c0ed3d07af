#include "internal/manager/config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/yaml.h"

namespace zv::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kDefaultPath = "/etc/zelvani/manager.yaml";

// --- YAML adapter -------------------------------------------------------------------------
// yaml-cpp keeps the first of two equal keys and converts between node kinds quietly; the
// decoder below walks the mappings itself so that it can refuse duplicate keys and wrong kinds,
// naming the line. Keys the record does not know are ignored, as are their values.

int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

Error At(const YAML::Node& n, std::string_view msg) {
  return Errorf("line {}: {}", LineOf(n), msg);
}

std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

Error WrongKind(const YAML::Node& n, std::string_view key, std::string_view want) {
  return At(n, fmt::format("{}: expected {}, got {}", key, want, KindName(n)));
}

// A field of a mapping: its key and how to decode its value node (never a null node).
struct Field {
  std::string_view key;
  std::function<Result<void>(const YAML::Node&, const std::string& where)> decode;
};

Result<void> DecodeMapping(const YAML::Node& node, const std::string& where,
                           const std::vector<Field>& fields) {
  if (!node.IsMap()) return WrongKind(node, where.empty() ? "config" : where, "a mapping");
  std::map<std::string, int> seen;  // key -> line of its first use
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node k = it->first;  // the iterator hands out temporaries
    const YAML::Node v = it->second;
    if (!k.IsScalar()) return At(k, "mapping key must be a scalar");
    const std::string& key = k.Scalar();
    auto [pos, fresh] = seen.emplace(key, LineOf(k));
    if (!fresh) {
      return At(k,
                fmt::format("mapping key {} already defined at line {}", Quote(key), pos->second));
    }
    std::string path = where.empty() ? key : where + "." + key;
    for (const Field& f : fields) {
      if (f.key != key) continue;
      // A null value (an empty value, "~" or "null") leaves the default, as an absent key does.
      if (!v.IsNull()) ZV_TRY(f.decode(v, path));
      break;
    }
  }
  return Ok();
}

Result<std::string> ScalarText(const YAML::Node& n, const std::string& where) {
  if (!n.IsScalar()) return WrongKind(n, where, "a scalar");
  return n.Scalar();
}

Field Text(std::string_view key, std::string* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            ZV_ASSIGN_OR_RETURN(*out, ScalarText(n, where));
            return Ok();
          }};
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return Errorf("invalid boolean {}", Quote(s));
}

Field Bool(std::string_view key, bool* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            ZV_ASSIGN_OR_RETURN(std::string s, ScalarText(n, where));
            auto b = ParseBool(s);
            if (!b.ok()) return At(n, fmt::format("{}: {}", where, b.error().message()));
            *out = *b;
            return Ok();
          }};
}

// A decimal integer with an optional sign; out-of-range values are refused.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  switch (ParseDecimal(s, v)) {
    case ParseIntError::kNone:
      return v;
    case ParseIntError::kRange:
      return Errorf("integer {} out of range", Quote(s));
    case ParseIntError::kSyntax:
      break;
  }
  return Errorf("invalid integer {}", Quote(s));
}

Field Int(std::string_view key, int64_t* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            ZV_ASSIGN_OR_RETURN(std::string s, ScalarText(n, where));
            auto v = ParseInt(s);
            if (!v.ok()) return At(n, fmt::format("{}: {}", where, v.error().message()));
            *out = *v;
            return Ok();
          }};
}

Field Dur(std::string_view key, Duration* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            ZV_ASSIGN_OR_RETURN(std::string s, ScalarText(n, where));
            auto d = ParseDuration(s);
            if (!d.ok()) return At(n, fmt::format("{}: {}", where, d.error().message()));
            *out = *d;
            return Ok();
          }};
}

Field Mapping(std::string_view key, std::vector<Field> fields) {
  return {key, [fields = std::move(fields)](const YAML::Node& n, const std::string& where) {
            return DecodeMapping(n, where, fields);
          }};
}

Field StaticUsers(std::vector<StaticUser>* out) {
  return {"static", [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            if (!n.IsSequence()) return WrongKind(n, where, "a sequence");
            std::vector<StaticUser> users;
            for (size_t i = 0; i < n.size(); ++i) {
              StaticUser u;
              std::string item = fmt::format("{}[{}]", where, i);
              const YAML::Node& e = n[i];
              if (e.IsNull()) {
                users.push_back(u);
                continue;
              }
              ZV_TRY(DecodeMapping(
                  e, item,
                  {Text("username", &u.username), Text("name", &u.name), Text("email", &u.email),
                   Text("password_hash", &u.password_hash), Bool("admin", &u.admin)}));
              users.push_back(std::move(u));
            }
            *out = std::move(users);
            return Ok();
          }};
}

Field TextList(std::string_view key, std::vector<std::string>* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            if (!n.IsSequence()) return WrongKind(n, where, "a sequence");
            std::vector<std::string> items;
            for (size_t i = 0; i < n.size(); ++i) {
              ZV_ASSIGN_OR_RETURN(std::string s, ScalarText(n[i], fmt::format("{}[{}]", where, i)));
              items.push_back(std::move(s));
            }
            *out = std::move(items);
            return Ok();
          }};
}

Result<void> DecodeYAML(const std::string& text, Config& c) {
  ZV_TRY(CheckYAML(text));
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
  if (root.IsNull()) return Ok();  // an empty file
  try {
    return DecodeMapping(
        root, "",
        {Text("listen", &c.listen),
         Mapping("database", {Text("driver", &c.database.driver), Text("url", &c.database.url)}),
         Mapping("log", {Text("level", &c.log.level), Text("format", &c.log.format)}),
         Text("public_scheme", &c.public_scheme),
         Mapping("fanout", {Dur("reconcile_every", &c.fanout.reconcile_every),
                            Dur("aggregate_every", &c.fanout.aggregate_every),
                            Int("aggregate_days", &c.fanout.aggregate_days),
                            Dur("node_timeout", &c.fanout.node_timeout)}),
         Mapping(
             "auth",
             {Text("mode", &c.auth.mode), Text("session_secret", &c.auth.session_secret),
              Dur("session_ttl", &c.auth.session_ttl),
              Bool("allow_static_remote", &c.auth.allow_static_remote),
              Mapping("ldap", {Text("url", &c.auth.ldap.url), Text("bind_dn", &c.auth.ldap.bind_dn),
                               Text("bind_password", &c.auth.ldap.bind_password),
                               Text("user_base", &c.auth.ldap.user_base),
                               Text("users_group_dn", &c.auth.ldap.users_group_dn),
                               Text("admins_group_dn", &c.auth.ldap.admins_group_dn)}),
              StaticUsers(&c.auth.static_users)}),
         TextList("trusted_proxies", &c.trusted_proxies)});
  } catch (const YAML::Exception& e) {
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
}

// --- environment -------------------------------------------------------------------------

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

Result<void> ApplyEnv(Config& c, const Getenv& getenv) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  struct TextVar {
    const char* name;
    std::string* field;
  };
  for (const TextVar& v :
       {TextVar{"ZV_LISTEN", &c.listen}, TextVar{"ZV_DATABASE_DRIVER", &c.database.driver},
        TextVar{"ZV_DATABASE_URL", &c.database.url}, TextVar{"ZV_LOG_LEVEL", &c.log.level},
        TextVar{"ZV_LOG_FORMAT", &c.log.format}, TextVar{"ZV_PUBLIC_SCHEME", &c.public_scheme},
        TextVar{"ZV_AUTH_MODE", &c.auth.mode}, TextVar{"ZV_SESSION_SECRET", &c.auth.session_secret},
        TextVar{"ZV_LDAP_BIND_PASSWORD", &c.auth.ldap.bind_password},
        TextVar{"ZV_LDAP_URL", &c.auth.ldap.url}}) {
    if (auto s = get(v.name)) *v.field = *s;
  }
  struct DurVar {
    const char* name;
    Duration* field;
  };
  for (const DurVar& v : {DurVar{"ZV_FANOUT_RECONCILE_EVERY", &c.fanout.reconcile_every},
                          DurVar{"ZV_FANOUT_AGGREGATE_EVERY", &c.fanout.aggregate_every},
                          DurVar{"ZV_FANOUT_NODE_TIMEOUT", &c.fanout.node_timeout},
                          DurVar{"ZV_SESSION_TTL", &c.auth.session_ttl}}) {
    if (auto s = get(v.name)) {
      auto d = ParseDuration(*s);
      if (!d.ok()) return WrapErrorf(d.error(), "{}: {}", v.name, d.error().message());
      *v.field = *d;
    }
  }
  if (auto s = get("ZV_FANOUT_AGGREGATE_DAYS")) {
    auto n = ParseInt(*s);
    if (!n.ok()) return WrapErrorf(n.error(), "ZV_FANOUT_AGGREGATE_DAYS: {}", n.error().message());
    c.fanout.aggregate_days = *n;
  }
  if (auto s = get("ZV_TRUSTED_PROXIES")) c.trusted_proxies = SplitList(*s);
  return Ok();
}

// --- addresses ---------------------------------------------------------------------------

// Host and port of "host:port" or "[host]:port"; nullopt when the address does not split.
std::optional<std::string_view> SplitHost(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  std::string_view port = address.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

bool IsLoopbackIP(std::string_view host) {
  std::optional<IPAddress> a = ParseIP(host);
  if (!a) return false;
  // 127.0.0.0/8, written as IPv4 or IPv4-mapped, and ::1.
  static const std::optional<IPNetwork> kLoopV4 = ParseNetwork("127.0.0.0/8");
  static const std::optional<IPNetwork> kLoopV6 = ParseNetwork("::1");
  return kLoopV4->Contains(*a) || kLoopV6->Contains(*a);
}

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
    if (n < 0 && errno == EINTR) continue;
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
    return std::string(v);
  });
}

Result<Config> Load(const Getenv& getenv) {
  Config c = Default();
  std::optional<std::string> env_path = getenv("CONFIG_PATH");
  bool explicit_path = env_path && !env_path->empty();
  std::string path = explicit_path ? *env_path : std::string(kDefaultPath);

  int err = 0;
  auto text = ReadFile(path, &err);
  if (!text.ok()) {
    if (!(err == ENOENT && !explicit_path)) {
      return WrapErrorf(text.error(), "read config {}: {}", path, text.error().message());
    }
  } else {
    auto decoded = DecodeYAML(*text, c);
    if (!decoded.ok()) {
      return WrapErrorf(decoded.error(), "parse config {}: {}", path, decoded.error().message());
    }
  }
  ZV_TRY(ApplyEnv(c, getenv));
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
  if (auth.mode == "off") return Ok();
  if (auth.mode != "static" && auth.mode != "ldap") {
    return Errorf("auth.mode must be off|static|ldap, got {}", Quote(auth.mode));
  }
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
    if (l.url.empty() || l.bind_dn.empty() || l.bind_password.empty() || l.user_base.empty() ||
        l.users_group_dn.empty() || l.admins_group_dn.empty()) {
      return Errorf(
          "auth.ldap requires url, bind_dn, bind_password, user_base, users_group_dn, "
          "admins_group_dn");
    }
  }
  return Ok();
}

bool IsLoopback(std::string_view address) {
  auto host = SplitHost(address);
  if (!host) return false;
  if (*host == "localhost") return true;
  return IsLoopbackIP(*host);
}

bool ValidProxyEntry(std::string_view text) { return ParseNetwork(text).has_value(); }

}  // namespace zv::config
