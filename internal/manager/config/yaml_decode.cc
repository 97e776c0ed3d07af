/*
 * Decodes the configuration's YAML text onto a Config that already holds its defaults. DecodeYAML
 * checks and loads the text, then gives DecodeMapping a table of Field entries, each pairing a key
 * with a closure that holds a pointer into the Config. DecodeMapping walks the document's keys,
 * not the table's, and recurses through Mapping and StaticUsers, extending a dotted path that
 * error messages carry. Values are written as they are met, so after an error the fields decoded
 * earlier keep their new values.
 */
#include <yaml-cpp/yaml.h>

#include <functional>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/yaml.h"
#include "internal/manager/config/sections.h"

namespace zv::config::detail {
namespace {

// yaml-cpp converts between node kinds quietly (and keeps the first of two equal keys, which
// CheckYAML refuses before it runs); the decoder below walks the mappings itself so that it
// can refuse wrong kinds, naming the line. Keys the record does not know are ignored, as are
// their values.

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

// `where` is the path of `node` itself, empty at the root, so the dot is added only below it: key
// "url" under "auth.ldap" becomes "auth.ldap.url". The first error ends the walk, and the keys
// after it are not decoded.
Result<void> DecodeMapping(const YAML::Node& node, const std::string& where,
                           const std::vector<Field>& fields) {
  if (!node.IsMap()) return WrongKind(node, where.empty() ? "config" : where, "a mapping");
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node k = it->first;  // the iterator hands out temporaries
    const YAML::Node v = it->second;
    if (!k.IsScalar()) return At(k, "mapping key must be a scalar");
    const std::string& key = k.Scalar();
    std::string path = where;
    if (!path.empty()) path += '.';
    path += key;
    for (const Field& f : fields) {
      if (f.key != key) continue;
      // A null value (an empty value, "~" or "null") leaves the default, as an absent key does.
      if (!v.IsNull()) ZV_TRY(f.decode(v, path));
      break;
    }
  }
  return Ok();
}

// Returns the scalar's text without yaml-cpp's conversions: a Text field takes 8080 or true as
// strings, and a quoted "yes" still reads as a boolean in Bool.
Result<std::string> ScalarText(const YAML::Node& n, const std::string& where) {
  if (!n.IsScalar()) return WrongKind(n, where, "a scalar");
  return n.Scalar();
}

// `out` is captured as a bare pointer, so its target must stay in place until decoding has
// finished. The same holds for the other field builders.
Field Text(std::string_view key, std::string* out) {
  return {key, [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            ZV_ASSIGN_OR_RETURN(*out, ScalarText(n, where));
            return Ok();
          }};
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

// The closure owns the nested table, which is moved in; only the pointers inside it refer to the
// Config. `where` already includes this mapping's key, so nested errors show the full path.
Field Mapping(std::string_view key, std::vector<Field> fields) {
  return {key, [fields = std::move(fields)](const YAML::Node& n, const std::string& where) {
            return DecodeMapping(n, where, fields);
          }};
}

// Replaces the whole list instead of merging into it, so an empty sequence clears it. Entries
// gather in a local vector first, and an error in a later entry leaves `*out` as it was.
Field StaticUsers(std::vector<StaticUser>* out) {
  return {"static", [out](const YAML::Node& n, const std::string& where) -> Result<void> {
            if (!n.IsSequence()) return WrongKind(n, where, "a sequence");
            std::vector<StaticUser> users;
            for (size_t i = 0; i < n.size(); ++i) {
              StaticUser u;
              std::string item = fmt::format("{}[{}]", where, i);
              const YAML::Node& e = n[i];
              // A null entry still takes a place, as a default StaticUser; DecodeMapping would
              // refuse it as no mapping.
              if (e.IsNull()) {
                users.push_back(u);
                continue;
              }
              // The table is rebuilt for each entry because it points into this `u`, which may be
              // moved from only after the call returns.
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

// Unlike in StaticUsers, a null item is an error: `[~]` under trusted_proxies gives
// "trusted_proxies[0]: expected a scalar, got nothing". The list is replaced as a whole, on
// success only.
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

}  // namespace

// Matches whole spellings exactly, with no trimming or case folding, so "tRue", "1" and the empty
// string are errors.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return Errorf("invalid boolean {}", Quote(s));
}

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

Result<void> DecodeYAML(const std::string& text, Config& c) {
  ZV_TRY(CheckYAML(text));
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Marks count lines from zero, hence the + 1; e.msg is the bare message, while what() would
    // add a position of its own.
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
  // DecodeMapping would refuse a null root as no mapping; a text of comments alone ends here too.
  if (root.IsNull()) return Ok();  // an empty file
  try {
    return DecodeMapping(
        root, "",
        {Text("listen", &c.listen),
         Mapping("database", {Text("driver", &c.database.driver), Text("url", &c.database.url),
                              Bool("prepared_statements", &c.database.prepared_statements)}),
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

}  // namespace zv::config::detail
