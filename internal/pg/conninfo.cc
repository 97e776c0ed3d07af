#include "internal/pg/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "fmt/format.h"

namespace zv::pg {
namespace {

constexpr std::string_view kRedactedPassword = "xxxxx";

// Whether the raw string may carry a password (as a key, a URL query parameter or the
// user-info of a URL). Over-reporting is harmless: it only makes an error less specific.
// libpq takes the user-info of a URL up to the first '@' before any '/' (so '?' and '#' may
// be in it), and decodes a URL's query keywords ("pass%77ord"), so both are checked.
bool MayHoldPassword(std::string_view raw) {
  static const std::regex kKeyValue(R"((^|[\s&?])(ssl)?password\s*=)", std::regex::icase);
  static const std::regex kUserInfo(R"(^\s*postgres(ql)?://[^/@]*:[^/@]*@)", std::regex::icase);
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  const std::string s(raw);
  return std::regex_search(s, kKeyValue) || std::regex_search(s, kUserInfo) ||
         std::regex_search(decoded, kKeyValue);
}

// libpq's parse messages quote pieces of the string; when a password may be among them, the
// quoted text is blanked out. The string's own piece is always the last quoted one, and it
// may itself contain quotes, so everything from the first quote that is not one of libpq's
// punctuation marks ("=", "]", ":", "/") to the last quote of the message goes.
std::string RedactParseMessage(std::string msg, std::string_view raw) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (!MayHoldPassword(raw)) return msg;
  size_t i = 0;
  while ((i = msg.find('"', i)) != std::string::npos) {
    const bool mark = i + 2 < msg.size() && msg[i + 2] == '"' &&
                      std::string_view("=]:/").find(msg[i + 1]) != std::string_view::npos;
    if (mark) {
      i += 3;
      continue;
    }
    size_t last = msg.rfind('"');
    if (last == i) last = msg.size() - 1;
    msg.replace(i, last - i + 1, "\"...\"");
    break;
  }
  return msg;
}

std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string PercentEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string KeyValueForm(const ConnInfo& info, bool redact) {
  std::string out;
  for (const auto& [k, v] : info.params) {
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    const bool secret = k == "password" || k == "sslpassword";
    out += QuoteValue(redact && secret ? kRedactedPassword : std::string_view(v));
  }
  return out;
}

}  // namespace

std::string ConnInfo::Get(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

ConnInfo ConnInfo::With(std::string_view key, std::string value) const {
  ConnInfo out = *this;
  for (auto& [k, v] : out.params) {
    if (k == key) {
      v = std::move(value);
      return out;
    }
  }
  out.params.emplace_back(std::string(key), std::move(value));
  return out;
}

std::string ConnInfo::String() const { return KeyValueForm(*this, false); }

std::string ConnInfo::Redacted() const { return KeyValueForm(*this, true); }

std::string ConnInfo::URL() const {
  std::string user = Get("user"), password = Get("password"), host = Get("host"),
              port = Get("port"), dbname = Get("dbname");
  // Socket directories, host lists and IPv6 addresses go to the query, where they need no
  // special syntax.
  const bool plain_host =
      host.find_first_of("/,:") == std::string::npos && port.find(',') == std::string::npos;
  std::string out = "postgresql://";
  if (!user.empty() || !password.empty()) {
    out += PercentEncode(user);
    if (!password.empty()) out += ":" + PercentEncode(password);
    out += '@';
  }
  if (plain_host) {
    out += PercentEncode(host);
    if (!port.empty()) out += ":" + PercentEncode(port);
  }
  out += '/';
  out += PercentEncode(dbname);
  char sep = '?';
  for (const auto& [k, v] : params) {
    if (k == "user" || k == "password" || k == "dbname") continue;
    if (plain_host && (k == "host" || k == "port")) continue;
    out += sep;
    out += PercentEncode(k) + "=" + PercentEncode(v);
    sep = '&';
  }
  return out;
}

std::vector<ConnInfo> HostAttempts(const ConnInfo& info) {
  auto split = [](const std::string& list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
      const size_t comma = list.find(',', at);
      out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) return out;
      at = comma + 1;
    }
  };
  const std::vector<std::string> hosts = split(info.Get("host"));
  const std::vector<std::string> addrs = split(info.Get("hostaddr"));
  const std::vector<std::string> ports = split(info.Get("port"));
  // libpq counts the hosts by host, else by hostaddr; the other lists have as many entries,
  // or (port) one for all.
  const size_t n = std::max(hosts.size(), addrs.size());
  const bool fits = (hosts.size() == n || info.Get("host").empty()) &&
                    (addrs.size() == n || info.Get("hostaddr").empty()) &&
                    (ports.size() == n || ports.size() == 1);
  const std::string attrs = info.Get("target_session_attrs");
  const bool prefer_standby = attrs == "prefer-standby";
  if (!fits || (n == 1 && !prefer_standby)) return {info};
  auto entry = [](const std::vector<std::string>& list, size_t i) {
    return list.size() == 1 ? list.front() : list[i];
  };
  std::vector<ConnInfo> out;
  for (const char* round : prefer_standby ? std::vector<const char*>{"standby", "any"}
                                          : std::vector<const char*>{nullptr}) {
    for (size_t i = 0; i < n; ++i) {
      ConnInfo one;
      for (const auto& [k, v] : info.params) {
        if (k == "host" || k == "hostaddr" || k == "port") {
          const std::string own = entry(split(v), i);
          if (!own.empty()) one.params.emplace_back(k, own);
        } else if (k == "target_session_attrs" && round != nullptr) {
          one.params.emplace_back(k, round);
        } else {
          one.params.emplace_back(k, v);
        }
      }
      out.push_back(std::move(one));
    }
  }
  return out;
}

Result<ConnInfo> ParseConnInfo(std::string_view conninfo) {
  if (conninfo.find('\0') != std::string_view::npos) {
    return Errorf("pg: invalid connection string: contains a NUL byte");
  }
  const std::string raw(conninfo);
  char* errmsg = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(raw.c_str(), &errmsg), &PQconninfoFree);
  if (!opts) {
    std::string msg = errmsg != nullptr ? errmsg : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Errorf("pg: invalid connection string: {}", RedactParseMessage(std::move(msg), raw));
  }
  ConnInfo info;
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) info.params.emplace_back(o->keyword, o->val);
  }
  return info;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out;
  bool backslash = false;
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\') {
      out += '\\';
      backslash = true;
    }
    out += c;
  }
  return (backslash ? " E'" : "'") + out + "'";
}

}  // namespace zv::pg
