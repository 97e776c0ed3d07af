/*
 * Applies environment overrides on top of a configuration that already holds defaults and file
 * values. Text values are copied as they are, while durations, the integer and the boolean are
 * parsed, and the first that fails ends the work with the variable's name in the error. Whether a
 * value is allowed is left to Config::Validate, which Load calls afterwards.
 */
#include <optional>
#include <string>
#include <vector>

#include "internal/manager/config/sections.h"

namespace zv::config::detail {
namespace {

// Splits at commas, trims spaces and drops empty items: "a, ,b" gives "a" and "b".
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    // Without a further comma the length is npos, and substr then takes the whole rest.
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<void> ApplyEnv(Config& c, const Getenv& getenv) {
  // Treats an empty variable as unset, so setting one to "" can't clear a value from the file.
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
  // The order here decides which of several bad durations is reported.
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
  if (auto s = get("ZV_DATABASE_PREPARED_STATEMENTS")) {
    auto b = ParseBool(*s);
    if (!b.ok()) {
      return WrapErrorf(b.error(), "ZV_DATABASE_PREPARED_STATEMENTS: {}", b.error().message());
    }
    c.database.prepared_statements = *b;
  }
  // Replaces the file's list instead of adding to it.
  if (auto s = get("ZV_TRUSTED_PROXIES")) c.trusted_proxies = SplitList(*s);
  return Ok();
}

}  // namespace zv::config::detail
