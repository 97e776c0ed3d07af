#pragma once

// The bodies of the REST API and their JSON forms, shared by the server and its clients.
// Requests are read with ReadFields (through DecodeRecord) and written with ToJSON; answers
// are written with ToJSON and read by clients with ReadFields (through DecodeAnswer); the
// server writes them with JSONText, the text EncodeJSON(ToJSON(v)) gives, without building
// the JSON value first. Keys
// left out when empty are marked below. Each body has one table in records.cc (key, member,
// presence, the console's type, limits) from which its reader, its writer and the console's
// types in web/src/api/types.ts follow; the link bodies and their tables are written from
// store/schema/columns.txt, as are the console's types of them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/manager/api/rest/link_bodies.h"

namespace zv::api {

struct LoginRequest {
  std::string username;
  std::string password;
};
void ReadFields(ObjectReader& r, LoginRequest& v);
boost::json::value ToJSON(const LoginRequest& v);

// name and email are left out when empty.
struct MeResponse {
  std::string kind;  // "token" or "session"
  std::string username;
  std::string name;
  std::string email;
  bool admin = false;
  std::vector<std::string> scopes;
  std::string authMode;
};
boost::json::value ToJSON(const MeResponse& v);
std::string JSONText(const MeResponse& v);
void ReadFields(ObjectReader& r, MeResponse& v);

// CreateLinkRequest, UpdateLinkRequest and LinkResponse are written from the column list
// (internal/manager/api/rest/link_bodies.h).
void ReadFields(ObjectReader& r, CreateLinkRequest& v);
boost::json::value ToJSON(const CreateLinkRequest& v);
void ReadFields(ObjectReader& r, UpdateLinkRequest& v);
boost::json::value ToJSON(const UpdateLinkRequest& v);
boost::json::value ToJSON(const LinkResponse& v);
std::string JSONText(const LinkResponse& v);
void ReadFields(ObjectReader& r, LinkResponse& v);

struct ListLinksResponse {
  std::vector<LinkResponse> links;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
};
boost::json::value ToJSON(const ListLinksResponse& v);
std::string JSONText(const ListLinksResponse& v);
void ReadFields(ObjectReader& r, ListLinksResponse& v);

struct BulkRequest {
  std::vector<CreateLinkRequest> create;
  std::vector<std::string> expire;
  std::vector<std::string> delete_;  // the key "delete"
};
void ReadFields(ObjectReader& r, BulkRequest& v);
boost::json::value ToJSON(const BulkRequest& v);

// code, targetURL, error and errorCode are left out when empty.
struct BulkItemResult {
  std::string code;
  std::string targetURL;
  bool ok = false;
  std::string error;
  std::string errorCode;
};
boost::json::value ToJSON(const BulkItemResult& v);
std::string JSONText(const BulkItemResult& v);
void ReadFields(ObjectReader& r, BulkItemResult& v);

struct BulkResponse {
  std::vector<BulkItemResult> created;
  std::vector<BulkItemResult> expired;
  std::vector<BulkItemResult> deleted;
  int64_t ok = 0;
  int64_t failed = 0;
};
boost::json::value ToJSON(const BulkResponse& v);
std::string JSONText(const BulkResponse& v);
void ReadFields(ObjectReader& r, BulkResponse& v);

struct DayCountJSON {
  std::string day;  // "2026-03-01"
  int64_t count = 0;
};
boost::json::value ToJSON(const DayCountJSON& v);
std::string JSONText(const DayCountJSON& v);
void ReadFields(ObjectReader& r, DayCountJSON& v);

struct KeyCountJSON {
  std::string key;
  int64_t count = 0;
};
boost::json::value ToJSON(const KeyCountJSON& v);
std::string JSONText(const KeyCountJSON& v);
void ReadFields(ObjectReader& r, KeyCountJSON& v);

// updatedAt is left out when absent.
struct LinkStatsResponse {
  std::string code;
  int64_t clicks = 0;
  int64_t days = 0;
  std::vector<DayCountJSON> byDay;
  std::vector<KeyCountJSON> byCountry;
  std::vector<KeyCountJSON> byReferrer;
  std::optional<Time> updatedAt;
};
boost::json::value ToJSON(const LinkStatsResponse& v);
std::string JSONText(const LinkStatsResponse& v);
void ReadFields(ObjectReader& r, LinkStatsResponse& v);

struct StatsResponse {
  int64_t links = 0;
  int64_t clicks = 0;
  int64_t days = 0;
  std::vector<DayCountJSON> byDay;
  std::vector<KeyCountJSON> topLinks;
};
boost::json::value ToJSON(const StatsResponse& v);
std::string JSONText(const StatsResponse& v);
void ReadFields(ObjectReader& r, StatsResponse& v);

struct CreateTokenRequest {
  std::string name;
  std::vector<std::string> scopes;
};
void ReadFields(ObjectReader& r, CreateTokenRequest& v);
boost::json::value ToJSON(const CreateTokenRequest& v);

// lastUsed, revokedAt and token are left out when empty; token is the plain text, given
// only by the creation.
struct TokenResponse {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> scopes;
  std::optional<Time> lastUsed;
  std::optional<Time> revokedAt;
  Time createTime = kZeroTime;
  std::string token;
};
boost::json::value ToJSON(const TokenResponse& v);
std::string JSONText(const TokenResponse& v);
void ReadFields(ObjectReader& r, TokenResponse& v);

struct ListTokensResponse {
  std::vector<TokenResponse> tokens;
};
boost::json::value ToJSON(const ListTokensResponse& v);
std::string JSONText(const ListTokensResponse& v);
void ReadFields(ObjectReader& r, ListTokensResponse& v);

struct RegisterNodeRequest {
  std::string name;
  std::string dsn;
  std::string certCN;
  std::optional<bool> enabled;
};
void ReadFields(ObjectReader& r, RegisterNodeRequest& v);
boost::json::value ToJSON(const RegisterNodeRequest& v);

struct UpdateNodeRequest {
  std::optional<std::string> dsn;
  std::optional<std::string> certCN;
  std::optional<bool> enabled;
};
void ReadFields(ObjectReader& r, UpdateNodeRequest& v);
boost::json::value ToJSON(const UpdateNodeRequest& v);

// certCN, lastSeen and health are left out when empty. The connection string is never part
// of an answer.
struct NodeResponse {
  std::string name;
  std::string certCN;
  bool enabled = false;
  std::optional<Time> lastSeen;
  std::string health;
  Time createTime = kZeroTime;
  Time updateTime = kZeroTime;
};
boost::json::value ToJSON(const NodeResponse& v);
std::string JSONText(const NodeResponse& v);
void ReadFields(ObjectReader& r, NodeResponse& v);

struct ListNodesResponse {
  std::vector<NodeResponse> nodes;
};
boost::json::value ToJSON(const ListNodesResponse& v);
std::string JSONText(const ListNodesResponse& v);
void ReadFields(ObjectReader& r, ListNodesResponse& v);

struct SyncResponse {
  bool reconciled = false;
  int64_t pulledNodes = 0;
  int64_t pullFailed = 0;
  int64_t pulledRows = 0;
};
boost::json::value ToJSON(const SyncResponse& v);
std::string JSONText(const SyncResponse& v);
void ReadFields(ObjectReader& r, SyncResponse& v);

// The console's declarations of the bodies, as web/src/api/types.ts must hold them: one
// interface per body ("?" on keys that may be absent), then the length limits as constants.
std::string TypeScriptBodies();

}  // namespace zv::api
