/*
 * Describes each REST body by one constexpr table and derives its reader, its writers and its
 * TypeScript declaration from that table. The functions that the macros define near the end call
 * Read, Write or Text, which look up kBody<R> and visit its keys in order, and the member's type
 * picks the Put overload at compile time. Nested bodies recurse, through ToJSON when an object is
 * built and through Encode when text is written. The two families of Put must skip and write the
 * same keys, or the two forms of an answer drift apart.
 */
#include "internal/manager/api/rest/records.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/schema/limits.h"

namespace zv::api {
namespace json = boost::json;
namespace {

// Whether a key is always written (required) or left out when its value is empty or absent
// (optional, "?" in the console's types).
enum class Presence { kRequired, kOptional };

// One key of a body: its JSON name, the member that holds it, its presence, the console's
// type when it is not the plain one of the member's kind, and a length limit in bytes with
// the name of the console's constant for it.
template <typename R, typename M>
struct Key {
  std::string_view name;
  // A pointer to member lets one constant table serve both directions: v.*member is read by the
  // writers, and its address is taken by Read.
  M R::*member;
  Presence presence = Presence::kRequired;
  // Empty means that RenderTS derives the type with TSType. A text given here is printed as it
  // stands and has no effect on reading or writing.
  std::string_view ts = {};
  // At zero RenderLimits prints no constant. Read hands on just the name and the member's address,
  // so this number is not checked there.
  size_t max_bytes = 0;
  std::string_view ts_limit = {};
};
// The deduction a key's initializers give (the member's record and type), spelled out for
// compilers without aggregate deduction.
template <typename R, typename M>
Key(std::string_view, M R::*) -> Key<R, M>;
template <typename R, typename M>
Key(std::string_view, M R::*, Presence) -> Key<R, M>;
template <typename R, typename M>
Key(std::string_view, M R::*, Presence, std::string_view) -> Key<R, M>;
// The limit and its constant's name come together, because RenderLimits prints both in one line.
template <typename R, typename M>
Key(std::string_view, M R::*, Presence, std::string_view, size_t, std::string_view) -> Key<R, M>;

// Keeps the rows short. In the tables written out here kRequired, the default, is spelled out only
// where a console type has to follow it.
constexpr Presence kOpt = Presence::kOptional;

// The table of a body: the console's name of it and its keys in the order they are read and
// written.
template <typename... K>
struct Table {
  std::string_view ts;
  // A tuple, because each Key has its own type. std::apply turns it into a pack, and a fold over
  // the comma operator visits it from first to last.
  std::tuple<K...> keys;
};
template <typename... K>
Table(std::string_view, std::tuple<K...>) -> Table<K...>;

// The primary is a plain int, so a body without a table fails to compile as soon as its keys or ts
// are asked for. A specialization must be declared before the first use that would instantiate the
// primary for that body.
template <typename R>
constexpr int kBody = 0;

template <>
constexpr auto kBody<LoginRequest> =
    Table{"LoginRequest", std::tuple{Key{"username", &LoginRequest::username},
                                     Key{"password", &LoginRequest::password}}};

// kind is a std::string, for which TSType would give "string"; the text in its row narrows the
// console's type to the two values. scopes is required, so an empty list is written as [].
template <>
constexpr auto kBody<MeResponse> =
    Table{"MeResponse",
          std::tuple{Key{"kind", &MeResponse::kind, Presence::kRequired, R"("token" | "session")"},
                     Key{"username", &MeResponse::username}, Key{"name", &MeResponse::name, kOpt},
                     Key{"email", &MeResponse::email, kOpt}, Key{"admin", &MeResponse::admin},
                     Key{"scopes", &MeResponse::scopes}, Key{"authMode", &MeResponse::authMode}}};

// The link bodies, from the column list.
#include "internal/manager/api/rest/link_tables.inc"

template <>
constexpr auto kBody<ListLinksResponse> = Table{
    "ListLinksResponse",
    std::tuple{Key{"links", &ListLinksResponse::links}, Key{"total", &ListLinksResponse::total},
               Key{"limit", &ListLinksResponse::limit}, Key{"offset", &ListLinksResponse::offset}}};

// delete is a C++ keyword, hence the underscore in the member but not in the key. With three
// optional lists, an empty request is written as {}.
template <>
constexpr auto kBody<BulkRequest> =
    Table{"BulkRequest", std::tuple{Key{"create", &BulkRequest::create, kOpt},
                                    Key{"expire", &BulkRequest::expire, kOpt},
                                    Key{"delete", &BulkRequest::delete_, kOpt}}};

// Only ok is required, so a default item is written as {"ok":false}.
template <>
constexpr auto kBody<BulkItemResult> =
    Table{"BulkItemResult",
          std::tuple{Key{"code", &BulkItemResult::code, kOpt},
                     Key{"targetURL", &BulkItemResult::targetURL, kOpt},
                     Key{"ok", &BulkItemResult::ok}, Key{"error", &BulkItemResult::error, kOpt},
                     Key{"errorCode", &BulkItemResult::errorCode, kOpt}}};

template <>
constexpr auto kBody<BulkResponse> =
    Table{"BulkResponse",
          std::tuple{Key{"created", &BulkResponse::created}, Key{"expired", &BulkResponse::expired},
                     Key{"deleted", &BulkResponse::deleted}, Key{"ok", &BulkResponse::ok},
                     Key{"failed", &BulkResponse::failed}}};

// The console's name differs from the struct's. TSType takes it from here, so a list of these is
// declared as DayCount[].
template <>
constexpr auto kBody<DayCountJSON> = Table{
    "DayCount", std::tuple{Key{"day", &DayCountJSON::day}, Key{"count", &DayCountJSON::count}}};

template <>
constexpr auto kBody<KeyCountJSON> = Table{
    "KeyCount", std::tuple{Key{"key", &KeyCountJSON::key}, Key{"count", &KeyCountJSON::count}}};

// updatedAt keeps the default presence and is still left out when unset: the writers of optionals
// do not look at presence, and kMayBeAbsent adds the "?" for the console.
template <>
constexpr auto kBody<LinkStatsResponse> = Table{
    "LinkStatsResponse",
    std::tuple{Key{"code", &LinkStatsResponse::code}, Key{"clicks", &LinkStatsResponse::clicks},
               Key{"days", &LinkStatsResponse::days}, Key{"byDay", &LinkStatsResponse::byDay},
               Key{"byCountry", &LinkStatsResponse::byCountry},
               Key{"byReferrer", &LinkStatsResponse::byReferrer},
               Key{"updatedAt", &LinkStatsResponse::updatedAt}}};

template <>
constexpr auto kBody<StatsResponse> =
    Table{"StatsResponse",
          std::tuple{Key{"links", &StatsResponse::links}, Key{"clicks", &StatsResponse::clicks},
                     Key{"days", &StatsResponse::days}, Key{"byDay", &StatsResponse::byDay},
                     Key{"topLinks", &StatsResponse::topLinks}}};

template <>
constexpr auto kBody<CreateTokenRequest> =
    Table{"CreateTokenRequest", std::tuple{Key{"name", &CreateTokenRequest::name},
                                           Key{"scopes", &CreateTokenRequest::scopes}}};

// createTime is a plain Time and is written even at kZeroTime, unlike the two optional instants
// before it.
template <>
constexpr auto kBody<TokenResponse> =
    Table{"Token", std::tuple{Key{"id", &TokenResponse::id}, Key{"name", &TokenResponse::name},
                              Key{"scopes", &TokenResponse::scopes},
                              Key{"lastUsed", &TokenResponse::lastUsed},
                              Key{"revokedAt", &TokenResponse::revokedAt},
                              Key{"createTime", &TokenResponse::createTime},
                              Key{"token", &TokenResponse::token, kOpt}}};

template <>
constexpr auto kBody<ListTokensResponse> =
    Table{"ListTokensResponse", std::tuple{Key{"tokens", &ListTokensResponse::tokens}}};

// enabled is a std::optional<bool>, so false is written and only an unset value is left out; a
// plain bool could not tell the two apart.
template <>
constexpr auto kBody<RegisterNodeRequest> =
    Table{"RegisterNodeRequest",
          std::tuple{Key{"name", &RegisterNodeRequest::name}, Key{"dsn", &RegisterNodeRequest::dsn},
                     Key{"certCN", &RegisterNodeRequest::certCN, kOpt},
                     Key{"enabled", &RegisterNodeRequest::enabled}}};

// A text that is set but empty is written as "" and only an unset one is left out, so the receiver
// can tell the two apart.
template <>
constexpr auto kBody<UpdateNodeRequest> =
    Table{"UpdateNodeRequest",
          std::tuple{Key{"dsn", &UpdateNodeRequest::dsn}, Key{"certCN", &UpdateNodeRequest::certCN},
                     Key{"enabled", &UpdateNodeRequest::enabled}}};

template <>
constexpr auto kBody<NodeResponse> = Table{
    "Node",
    std::tuple{Key{"name", &NodeResponse::name}, Key{"certCN", &NodeResponse::certCN, kOpt},
               Key{"enabled", &NodeResponse::enabled}, Key{"lastSeen", &NodeResponse::lastSeen},
               Key{"health", &NodeResponse::health, kOpt},
               Key{"createTime", &NodeResponse::createTime},
               Key{"updateTime", &NodeResponse::updateTime}}};

template <>
constexpr auto kBody<ListNodesResponse> =
    Table{"ListNodesResponse", std::tuple{Key{"nodes", &ListNodesResponse::nodes}}};

template <>
constexpr auto kBody<SyncResponse> =
    Table{"SyncResponse", std::tuple{Key{"reconciled", &SyncResponse::reconciled},
                                     Key{"pulledNodes", &SyncResponse::pulledNodes},
                                     Key{"pullFailed", &SyncResponse::pullFailed},
                                     Key{"pulledRows", &SyncResponse::pulledRows}}};

// The writer of one key, by the member's type. Instants are RFC 3339 texts; an absent
// optional value is left out, and so is an empty optional text or list.
void Put(json::object& o, std::string_view k, Presence p, const std::string& v) {
  if (p == Presence::kRequired || !v.empty()) o[k] = v;
}
// Presence is ignored here, as for integers and plain instants: false and 0 are values, not
// absences.
void Put(json::object& o, std::string_view k, Presence, bool v) { o[k] = v; }
void Put(json::object& o, std::string_view k, Presence, int64_t v) { o[k] = v; }
void Put(json::object& o, std::string_view k, Presence, Time v) { o[k] = TimeJSON(v); }
// Not a template, so it wins over the template below for std::optional<Time>, whose value has to
// go through TimeJSON.
void Put(json::object& o, std::string_view k, Presence, const std::optional<Time>& v) {
  if (v) o[k] = TimeJSON(*v);
}
template <typename T>
void Put(json::object& o, std::string_view k, Presence, const std::optional<T>& v) {
  // The value is assigned as it stands, so T must be a type that Boost.JSON converts by itself,
  // such as the bool and the text of the node requests.
  if (v) o[k] = *v;
}
// Preferred over the template below, which would look for a ToJSON of std::string.
void Put(json::object& o, std::string_view k, Presence p, const std::vector<std::string>& v) {
  if (p == Presence::kOptional && v.empty()) return;
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  o[k] = std::move(a);
}
template <typename T>
void Put(json::object& o, std::string_view k, Presence p, const std::vector<T>& v) {
  if (p == Presence::kOptional && v.empty()) return;
  json::array a;
  // Each item goes through its own body's ToJSON, and so through its own table.
  for (const auto& item : v) a.push_back(ToJSON(item));
  o[k] = std::move(a);
}

// The same writers, straight to text: each writes what the one above puts in the object,
// as EncodeJSON would write it.
template <typename R>
void Encode(JSONWriter& w, const R& v);

void Put(JSONWriter& w, std::string_view k, Presence p, const std::string& v) {
  // The check comes before the key is written: once w.Key has run, a value has to follow.
  if (p == Presence::kOptional && v.empty()) return;
  w.Key(k);
  w.String(v);
}
void Put(JSONWriter& w, std::string_view k, Presence, bool v) {
  w.Key(k);
  w.Bool(v);
}
void Put(JSONWriter& w, std::string_view k, Presence, int64_t v) {
  w.Key(k);
  w.Int(v);
}
void Put(JSONWriter& w, std::string_view k, Presence, Time v) {
  w.Key(k);
  w.Instant(v);
}
template <typename T>
void Put(JSONWriter& w, std::string_view k, Presence, const std::optional<T>& v) {
  // Passes kRequired so that a text which is set but empty is still written, as the object writer
  // does. The inner call picks the overload for the value's type, so instants need no version of
  // their own here.
  if (v) Put(w, k, Presence::kRequired, *v);
}
void Put(JSONWriter& w, std::string_view k, Presence p, const std::vector<std::string>& v) {
  if (p == Presence::kOptional && v.empty()) return;
  w.Key(k);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
template <typename T>
void Put(JSONWriter& w, std::string_view k, Presence p, const std::vector<T>& v) {
  if (p == Presence::kOptional && v.empty()) return;
  w.Key(k);
  w.BeginArray();
  // Encode and this Put call each other, which is why Encode is declared ahead of the writers. The
  // items go into the same JSONWriter, with no text of their own in between.
  for (const auto& item : v) Encode(w, item);
  w.EndArray();
}

template <typename R>
void Encode(JSONWriter& w, const R& v) {
  w.BeginObject();
  // The comma fold runs from left to right, so the table's order is the order of the keys in the
  // text.
  std::apply([&](const auto&... k) { (Put(w, k.name, k.presence, v.*k.member), ...); },
             kBody<R>.keys);
  w.EndObject();
}

template <typename R>
std::string Text(const R& v) {
  JSONWriter w;
  Encode(w, v);
  return std::move(w).Finish();
}

template <typename R>
json::value Write(const R& v) {
  json::object o;
  // The same fold as in Encode. A Boost.JSON object keeps the order of insertion, so the keys come
  // out in the same order on both paths.
  std::apply([&](const auto&... k) { (Put(o, k.name, k.presence, v.*k.member), ...); },
             kBody<R>.keys);
  return o;
}

template <typename R>
void Read(ObjectReader& r, R& v) {
  // Presence is not passed on: kRequired speaks of writing, and nothing here tells the reader that
  // a key must be there.
  std::apply([&](const auto&... k) { (r.Field(k.name, &(v.*k.member)), ...); }, kBody<R>.keys);
}

// The console's type of a member.
template <typename M>
std::string TSType() {
  // An instant travels as RFC 3339 text, so the console sees a string.
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Time>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return "number";
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return "string[]";
  } else if constexpr (requires { typename M::value_type; } &&
                       std::is_same_v<M, std::optional<typename M::value_type>>) {
    // Vectors have a value_type too, hence the second check. std::optional<bool> gives "boolean"
    // here, and RenderTS adds the "?" to the key.
    return TSType<typename M::value_type>();
  } else {
    // What is left is taken for a list of bodies: std::vector<KeyCountJSON> gives "KeyCount[]". A
    // member of any other kind does not compile here, for want of a value_type or a table.
    return std::string(kBody<typename M::value_type>.ts) + "[]";
  }
}

template <typename M>
constexpr bool kMayBeAbsent = false;
template <typename M>
constexpr bool kMayBeAbsent<std::optional<M>> = true;

template <typename R>
void RenderTS(std::string& out) {
  out += fmt::format("export interface {} {{\n", kBody<R>.ts);
  std::apply(
      [&](const auto&... k) {
        auto line = [&](const auto& key) {
          using M = std::decay_t<decltype(std::declval<R>().*key.member)>;
          // A key may be absent by its row or by its type. The name of MeResponse gives "  name?:
          // string;" by the first, lastSeen of NodeResponse gives "  lastSeen?: string;" by the
          // second.
          bool optional = key.presence == Presence::kOptional || kMayBeAbsent<M>;
          std::string type = key.ts.empty() ? TSType<M>() : std::string(key.ts);
          out += fmt::format("  {}{}: {};\n", key.name, optional ? "?" : "", type);
        };
        (line(k), ...);
      },
      kBody<R>.keys);
  out += "}\n";
}

// Each limit once, also when more than one body declares it.
template <typename R>
void RenderLimits(std::string& out) {
  std::apply(
      [&](const auto&... k) {
        auto line = [&](const auto& key) {
          std::string text = fmt::format("export const {} = {};\n", key.ts_limit, key.max_bytes);
          // The whole line is searched for, value included, in all that has been printed so far.
          if (key.max_bytes > 0 && out.find(text) == std::string::npos) out += text;
        };
        (line(k), ...);
      },
      kBody<R>.keys);
}

template <typename... R>
std::string RenderAll() {
  // One string for both passes: the interfaces come first, then the limits, and RenderLimits finds
  // repeats because it searches this same string.
  std::string out;
  ((RenderTS<R>(out), out += "\n"), ...);
  (RenderLimits<R>(out), ...);
  return out;
}

}  // namespace

// R names a type, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZV_REQUEST(R)                                    \
  void ReadFields(ObjectReader& r, R& v) { Read(r, v); } \
  json::value ToJSON(const R& v) { return Write(v); }
// NOLINTEND(bugprone-macro-parentheses)
#define ZV_ANSWER(R) \
  ZV_REQUEST(R)      \
  std::string JSONText(const R& v) { return Text(v); }

// These stand outside the unnamed namespace, since they define what the header declares.
// ZV_REQUEST gives a reader and ToJSON, and ZV_ANSWER adds JSONText, so a body listed as a request
// has no direct text writer.
ZV_REQUEST(LoginRequest)
ZV_ANSWER(MeResponse)
ZV_REQUEST(CreateLinkRequest)
ZV_REQUEST(UpdateLinkRequest)
ZV_ANSWER(LinkResponse)
ZV_ANSWER(ListLinksResponse)
ZV_REQUEST(BulkRequest)
ZV_ANSWER(BulkItemResult)
ZV_ANSWER(BulkResponse)
ZV_ANSWER(DayCountJSON)
ZV_ANSWER(KeyCountJSON)
ZV_ANSWER(LinkStatsResponse)
ZV_ANSWER(StatsResponse)
ZV_REQUEST(CreateTokenRequest)
ZV_ANSWER(TokenResponse)
ZV_ANSWER(ListTokensResponse)
ZV_REQUEST(RegisterNodeRequest)
ZV_REQUEST(UpdateNodeRequest)
ZV_ANSWER(NodeResponse)
ZV_ANSWER(ListNodesResponse)
ZV_ANSWER(SyncResponse)

#undef ZV_ANSWER
#undef ZV_REQUEST

std::string TypeScriptBodies() {
  // The interfaces are printed in this order. A new body has to be added here as well as given a
  // table, or the console's types lack it.
  return RenderAll<MeResponse, LinkResponse, ListLinksResponse, CreateLinkRequest,
                   UpdateLinkRequest, BulkRequest, BulkItemResult, BulkResponse, DayCountJSON,
                   KeyCountJSON, LinkStatsResponse, StatsResponse, TokenResponse,
                   ListTokensResponse, RegisterNodeRequest, UpdateNodeRequest, NodeResponse,
                   ListNodesResponse, SyncResponse, LoginRequest, CreateTokenRequest>();
}

}  // namespace zv::api
