#include "internal/manager/api/rest/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zv::api {
namespace json = boost::json;
namespace {

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

template <typename T>
json::array List(const std::vector<T>& v) {
  json::array a;
  for (const auto& item : v) a.push_back(ToJSON(item));
  return a;
}

void PutText(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void PutTime(json::object& o, std::string_view key, const std::optional<Time>& v) {
  if (v) o[key] = TimeJSON(*v);
}

template <typename T>
void PutOpt(json::object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

void ReadFields(ObjectReader& r, LoginRequest& v) {
  r.Field("username", &v.username);
  r.Field("password", &v.password);
}

json::value ToJSON(const LoginRequest& v) {
  return json::object{{"username", v.username}, {"password", v.password}};
}

json::value ToJSON(const MeResponse& v) {
  json::object o;
  o["kind"] = v.kind;
  o["username"] = v.username;
  PutText(o, "name", v.name);
  PutText(o, "email", v.email);
  o["admin"] = v.admin;
  o["scopes"] = Strings(v.scopes);
  o["authMode"] = v.authMode;
  return o;
}

void ReadFields(ObjectReader& r, CreateLinkRequest& v) {
  r.Field("targetURL", &v.targetURL);
  r.Field("code", &v.code);
  r.Field("title", &v.title);
  r.Field("fallbackURL", &v.fallbackURL);
  r.Field("tracking", &v.tracking);
  r.Field("domain", &v.domain);
  r.Field("source", &v.source);
  r.Field("expiresAt", &v.expiresAt);
  r.Field("ref", &v.ref);
}

json::value ToJSON(const CreateLinkRequest& v) {
  json::object o;
  PutText(o, "targetURL", v.targetURL);
  PutText(o, "code", v.code);
  PutText(o, "title", v.title);
  PutText(o, "fallbackURL", v.fallbackURL);
  PutText(o, "tracking", v.tracking);
  PutText(o, "domain", v.domain);
  PutText(o, "source", v.source);
  PutTime(o, "expiresAt", v.expiresAt);
  PutText(o, "ref", v.ref);
  return o;
}

void ReadFields(ObjectReader& r, UpdateLinkRequest& v) {
  r.Field("targetURL", &v.targetURL);
  r.Field("title", &v.title);
  r.Field("expiresAt", &v.expiresAt);
  r.Field("clearExpiresAt", &v.clearExpiresAt);
  r.Field("fallbackURL", &v.fallbackURL);
  r.Field("tracking", &v.tracking);
}

json::value ToJSON(const UpdateLinkRequest& v) {
  json::object o;
  PutOpt(o, "targetURL", v.targetURL);
  PutOpt(o, "title", v.title);
  PutTime(o, "expiresAt", v.expiresAt);
  PutOpt(o, "clearExpiresAt", v.clearExpiresAt);
  PutOpt(o, "fallbackURL", v.fallbackURL);
  PutOpt(o, "tracking", v.tracking);
  return o;
}

json::value ToJSON(const LinkResponse& v) {
  json::object o;
  o["code"] = v.code;
  o["shortURL"] = v.shortURL;
  o["targetURL"] = v.targetURL;
  PutText(o, "title", v.title);
  PutTime(o, "expiresAt", v.expiresAt);
  o["expired"] = v.expired;
  PutText(o, "fallbackURL", v.fallbackURL);
  o["tracking"] = v.tracking;
  o["domain"] = v.domain;
  PutText(o, "createdBy", v.createdBy);
  PutText(o, "ref", v.ref);
  PutText(o, "source", v.source);
  o["createTime"] = TimeJSON(v.createTime);
  o["updateTime"] = TimeJSON(v.updateTime);
  return o;
}

json::value ToJSON(const ListLinksResponse& v) {
  return json::object{
      {"links", List(v.links)}, {"total", v.total}, {"limit", v.limit}, {"offset", v.offset}};
}

void ReadFields(ObjectReader& r, BulkRequest& v) {
  r.Field("create", &v.create);
  r.Field("expire", &v.expire);
  r.Field("delete", &v.delete_);
}

json::value ToJSON(const BulkRequest& v) {
  json::object o;
  if (!v.create.empty()) o["create"] = List(v.create);
  if (!v.expire.empty()) o["expire"] = Strings(v.expire);
  if (!v.delete_.empty()) o["delete"] = Strings(v.delete_);
  return o;
}

json::value ToJSON(const BulkItemResult& v) {
  json::object o;
  PutText(o, "code", v.code);
  PutText(o, "targetURL", v.targetURL);
  o["ok"] = v.ok;
  PutText(o, "error", v.error);
  PutText(o, "errorCode", v.errorCode);
  return o;
}

json::value ToJSON(const BulkResponse& v) {
  return json::object{{"created", List(v.created)},
                      {"expired", List(v.expired)},
                      {"deleted", List(v.deleted)},
                      {"ok", v.ok},
                      {"failed", v.failed}};
}

json::value ToJSON(const DayCountJSON& v) {
  return json::object{{"day", v.day}, {"count", v.count}};
}

json::value ToJSON(const KeyCountJSON& v) {
  return json::object{{"key", v.key}, {"count", v.count}};
}

json::value ToJSON(const LinkStatsResponse& v) {
  json::object o;
  o["code"] = v.code;
  o["clicks"] = v.clicks;
  o["days"] = v.days;
  o["byDay"] = List(v.byDay);
  o["byCountry"] = List(v.byCountry);
  o["byReferrer"] = List(v.byReferrer);
  PutTime(o, "updatedAt", v.updatedAt);
  return o;
}

json::value ToJSON(const StatsResponse& v) {
  return json::object{{"links", v.links},
                      {"clicks", v.clicks},
                      {"days", v.days},
                      {"byDay", List(v.byDay)},
                      {"topLinks", List(v.topLinks)}};
}

void ReadFields(ObjectReader& r, CreateTokenRequest& v) {
  r.Field("name", &v.name);
  r.Field("scopes", &v.scopes);
}

json::value ToJSON(const CreateTokenRequest& v) {
  return json::object{{"name", v.name}, {"scopes", Strings(v.scopes)}};
}

json::value ToJSON(const TokenResponse& v) {
  json::object o;
  o["id"] = v.id;
  o["name"] = v.name;
  o["scopes"] = Strings(v.scopes);
  PutTime(o, "lastUsed", v.lastUsed);
  PutTime(o, "revokedAt", v.revokedAt);
  o["createTime"] = TimeJSON(v.createTime);
  PutText(o, "token", v.token);
  return o;
}

json::value ToJSON(const ListTokensResponse& v) { return json::object{{"tokens", List(v.tokens)}}; }

void ReadFields(ObjectReader& r, RegisterNodeRequest& v) {
  r.Field("name", &v.name);
  r.Field("dsn", &v.dsn);
  r.Field("certCN", &v.certCN);
  r.Field("enabled", &v.enabled);
}

json::value ToJSON(const RegisterNodeRequest& v) {
  json::object o;
  o["name"] = v.name;
  o["dsn"] = v.dsn;
  PutText(o, "certCN", v.certCN);
  PutOpt(o, "enabled", v.enabled);
  return o;
}

void ReadFields(ObjectReader& r, UpdateNodeRequest& v) {
  r.Field("dsn", &v.dsn);
  r.Field("certCN", &v.certCN);
  r.Field("enabled", &v.enabled);
}

json::value ToJSON(const UpdateNodeRequest& v) {
  json::object o;
  PutOpt(o, "dsn", v.dsn);
  PutOpt(o, "certCN", v.certCN);
  PutOpt(o, "enabled", v.enabled);
  return o;
}

json::value ToJSON(const NodeResponse& v) {
  json::object o;
  o["name"] = v.name;
  PutText(o, "certCN", v.certCN);
  o["enabled"] = v.enabled;
  PutTime(o, "lastSeen", v.lastSeen);
  PutText(o, "health", v.health);
  o["createTime"] = TimeJSON(v.createTime);
  o["updateTime"] = TimeJSON(v.updateTime);
  return o;
}

json::value ToJSON(const ListNodesResponse& v) { return json::object{{"nodes", List(v.nodes)}}; }

json::value ToJSON(const SyncResponse& v) {
  return json::object{{"reconciled", v.reconciled},
                      {"pulledNodes", v.pulledNodes},
                      {"pullFailed", v.pullFailed},
                      {"pulledRows", v.pulledRows}};
}

// Answers as clients read them.

void ReadFields(ObjectReader& r, MeResponse& v) {
  r.Field("kind", &v.kind);
  r.Field("username", &v.username);
  r.Field("name", &v.name);
  r.Field("email", &v.email);
  r.Field("admin", &v.admin);
  r.Field("scopes", &v.scopes);
  r.Field("authMode", &v.authMode);
}

void ReadFields(ObjectReader& r, LinkResponse& v) {
  r.Field("code", &v.code);
  r.Field("shortURL", &v.shortURL);
  r.Field("targetURL", &v.targetURL);
  r.Field("title", &v.title);
  r.Field("expiresAt", &v.expiresAt);
  r.Field("expired", &v.expired);
  r.Field("fallbackURL", &v.fallbackURL);
  r.Field("tracking", &v.tracking);
  r.Field("domain", &v.domain);
  r.Field("createdBy", &v.createdBy);
  r.Field("ref", &v.ref);
  r.Field("source", &v.source);
  r.Field("createTime", &v.createTime);
  r.Field("updateTime", &v.updateTime);
}

void ReadFields(ObjectReader& r, ListLinksResponse& v) {
  r.Field("links", &v.links);
  r.Field("total", &v.total);
  r.Field("limit", &v.limit);
  r.Field("offset", &v.offset);
}

void ReadFields(ObjectReader& r, BulkItemResult& v) {
  r.Field("code", &v.code);
  r.Field("targetURL", &v.targetURL);
  r.Field("ok", &v.ok);
  r.Field("error", &v.error);
  r.Field("errorCode", &v.errorCode);
}

void ReadFields(ObjectReader& r, BulkResponse& v) {
  r.Field("created", &v.created);
  r.Field("expired", &v.expired);
  r.Field("deleted", &v.deleted);
  r.Field("ok", &v.ok);
  r.Field("failed", &v.failed);
}

void ReadFields(ObjectReader& r, DayCountJSON& v) {
  r.Field("day", &v.day);
  r.Field("count", &v.count);
}

void ReadFields(ObjectReader& r, KeyCountJSON& v) {
  r.Field("key", &v.key);
  r.Field("count", &v.count);
}

void ReadFields(ObjectReader& r, LinkStatsResponse& v) {
  r.Field("code", &v.code);
  r.Field("clicks", &v.clicks);
  r.Field("days", &v.days);
  r.Field("byDay", &v.byDay);
  r.Field("byCountry", &v.byCountry);
  r.Field("byReferrer", &v.byReferrer);
  r.Field("updatedAt", &v.updatedAt);
}

void ReadFields(ObjectReader& r, StatsResponse& v) {
  r.Field("links", &v.links);
  r.Field("clicks", &v.clicks);
  r.Field("days", &v.days);
  r.Field("byDay", &v.byDay);
  r.Field("topLinks", &v.topLinks);
}

void ReadFields(ObjectReader& r, TokenResponse& v) {
  r.Field("id", &v.id);
  r.Field("name", &v.name);
  r.Field("scopes", &v.scopes);
  r.Field("lastUsed", &v.lastUsed);
  r.Field("revokedAt", &v.revokedAt);
  r.Field("createTime", &v.createTime);
  r.Field("token", &v.token);
}

void ReadFields(ObjectReader& r, ListTokensResponse& v) { r.Field("tokens", &v.tokens); }

void ReadFields(ObjectReader& r, NodeResponse& v) {
  r.Field("name", &v.name);
  r.Field("certCN", &v.certCN);
  r.Field("enabled", &v.enabled);
  r.Field("lastSeen", &v.lastSeen);
  r.Field("health", &v.health);
  r.Field("createTime", &v.createTime);
  r.Field("updateTime", &v.updateTime);
}

void ReadFields(ObjectReader& r, ListNodesResponse& v) { r.Field("nodes", &v.nodes); }

void ReadFields(ObjectReader& r, SyncResponse& v) {
  r.Field("reconciled", &v.reconciled);
  r.Field("pulledNodes", &v.pulledNodes);
  r.Field("pullFailed", &v.pullFailed);
  r.Field("pulledRows", &v.pulledRows);
}

}  // namespace zv::api
