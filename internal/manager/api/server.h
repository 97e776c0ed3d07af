#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/log.h"
#include "internal/manager/api/authn.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/rest/records.h"
#include "internal/manager/api/southbound.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/nodes.h"
#include "internal/manager/service/stats.h"
#include "internal/manager/service/tokens.h"

namespace zv::api::detail {

// The state that every handler shares; built once by New, then only read.
struct Server {
  std::shared_ptr<const service::Links> links;
  std::shared_ptr<const service::Tokens> tokens;
  std::shared_ptr<const service::Stats> stats;
  std::shared_ptr<const service::Nodes> nodes;
  std::shared_ptr<api::Southbound> sb;
  std::optional<AuthDeps> auth;
  log::Logger log;
  std::string scheme;

  void Fail(ResponseWriter& w, const Request& req, const Error& err) const;

  void Login(ResponseWriter& w, Request& req) const;
  void Logout(ResponseWriter& w, Request& req) const;
  void Me(ResponseWriter& w, Request& req) const;

  void CreateLink(ResponseWriter& w, Request& req) const;
  void GetLink(ResponseWriter& w, Request& req) const;
  void ListLinks(ResponseWriter& w, Request& req) const;
  void UpdateLink(ResponseWriter& w, Request& req) const;
  void ExpireLink(ResponseWriter& w, Request& req) const;
  void DeleteLink(ResponseWriter& w, Request& req) const;
  void BulkLinks(ResponseWriter& w, Request& req) const;
  void LinkStats(ResponseWriter& w, Request& req) const;
  void GlobalStats(ResponseWriter& w, Request& req) const;

  void CreateToken(ResponseWriter& w, Request& req) const;
  void ListTokens(ResponseWriter& w, Request& req) const;
  void RevokeToken(ResponseWriter& w, Request& req) const;
  void RegisterNode(ResponseWriter& w, Request& req) const;
  void ListNodes(ResponseWriter& w, Request& req) const;
  void GetNode(ResponseWriter& w, Request& req) const;
  void UpdateNode(ResponseWriter& w, Request& req) const;
  void DeleteNode(ResponseWriter& w, Request& req) const;
  void SyncNode(ResponseWriter& w, Request& req) const;

  void RefreshSouthbound(const Request& req) const;
  void SouthboundError(ResponseWriter& w, const Request& req, const Error& err) const;

  LinkResponse ToLink(const store::Link& l) const;
};

// A stored token or node as answers give it (never the hash or the connection string).
TokenResponse ToToken(const store::ApiToken& t);
NodeResponse ToNode(const store::Node& n);

// The request's actor name, or empty when it is "system" or missing.
std::string Actor(const Request& req);
// The text cut to at most `max` bytes at a UTF-8 character boundary.
std::string_view CutUTF8(std::string_view s, size_t max);
// Whether `s` is well-formed UTF-8 without NUL: what a text column can hold.
bool PlainText(std::string_view s);
// `s` with every NUL and invalid byte replaced by U+FFFD.
std::string ScrubText(std::string_view s);
// The decoded value of query parameter `name` of the request target, if present, whatever
// the target's form.
std::optional<std::string> QueryValue(const Request& req, std::string_view name);
// The query value `name` (empty when absent) into `out`; false when it is no plain text and
// the 400 answer has been written.
bool QueryText(ResponseWriter& w, const Request& req, std::string_view name, std::string* out);
// Whether path parameter `name` is plain text; otherwise answers 404 for a GET (nothing
// stored can have that name) or 400, and gives false.
bool PathText(ResponseWriter& w, const Request& req, std::string_view name);
// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace zv::api::detail
