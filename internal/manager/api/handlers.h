#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/log.h"
#include "internal/manager/api/authn.h"
#include "internal/manager/api/http/http.h"
#include "internal/manager/api/http/json_io.h"
#include "internal/manager/api/rest/records.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/nodes.h"
#include "internal/manager/service/ports.h"
#include "internal/manager/service/stats.h"
#include "internal/manager/service/tokens.h"

namespace zv::api::detail {

// The REST API's handlers and the state they share; built once by New, then only read.
// Each handler gives its answer or its error, which Respond writes.
struct Handlers {
  std::shared_ptr<const service::Links> links;
  std::shared_ptr<const service::Tokens> tokens;
  std::shared_ptr<const service::Stats> stats;
  std::shared_ptr<const service::Nodes> nodes;
  std::shared_ptr<api::Southbound> sb;
  std::optional<AuthDeps> auth;
  log::Logger log;
  std::string scheme;

  Result<Reply> Login(Request& req) const;
  Result<Reply> Logout(Request& req) const;
  Result<Reply> Me(Request& req) const;

  Result<Reply> CreateLink(Request& req) const;
  Result<Reply> GetLink(Request& req) const;
  Result<Reply> ListLinks(Request& req) const;
  Result<Reply> UpdateLink(Request& req) const;
  Result<Reply> ExpireLink(Request& req) const;
  Result<Reply> DeleteLink(Request& req) const;
  Result<Reply> BulkLinks(Request& req) const;
  Result<Reply> LinkStats(Request& req) const;
  Result<Reply> GlobalStats(Request& req) const;

  Result<Reply> CreateToken(Request& req) const;
  Result<Reply> ListTokens(Request& req) const;
  Result<Reply> RevokeToken(Request& req) const;

  Result<Reply> RegisterNode(Request& req) const;
  Result<Reply> ListNodes(Request& req) const;
  Result<Reply> GetNode(Request& req) const;
  Result<Reply> UpdateNode(Request& req) const;
  Result<Reply> DeleteNode(Request& req) const;
  Result<Reply> SyncNode(Request& req) const;

  // Aligns the node workers after a change of nodes; a failure is logged, not answered.
  void RefreshSouthbound(const Request& req) const;

  LinkResponse ToLink(const store::Link& l) const;
};

// A stored token or node as answers give it (never the hash or the connection string).
TokenResponse ToToken(const store::ApiToken& t);
NodeResponse ToNode(const store::Node& n);

// The request's actor name, or empty when it is "system" or missing.
std::string Actor(const Request& req);
// Whether `s` is well-formed UTF-8 without NUL: what a text column can hold.
bool PlainText(std::string_view s);
// `s` with every NUL and invalid byte replaced by U+FFFD.
std::string ScrubText(std::string_view s);
// The decoded value of query parameter `name` of the request target, if present, whatever
// the target's form.
std::optional<std::string> QueryValue(const Request& req, std::string_view name);
// The query value `name`, empty when absent; refused with 400 when it is no plain text.
Result<std::string> QueryText(const Request& req, std::string_view name);
// Refuses a path parameter `name` that is no plain text: 404 for a GET (nothing stored can
// have that name), else 400.
Result<void> PathText(const Request& req, std::string_view name);

}  // namespace zv::api::detail
