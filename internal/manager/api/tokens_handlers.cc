/*
 * Creates, lists and revokes API tokens through the shared token service, with ToToken shaping
 * stored records for the answers. The token's text is given only in the answer to its creation;
 * lists leave that field empty.
 */
#include "internal/base/strings.h"
#include "internal/manager/api/handlers.h"

namespace zv::api::detail {

TokenResponse ToToken(const store::ApiToken& t) {
  return TokenResponse{t.id, t.name, t.scopes, t.last_used, t.revoked_at, t.create_time, ""};
}

Result<Reply> Handlers::CreateToken(Request& req) const {
  CreateTokenRequest body;
  ZV_TRY(ReadJSON(req, body));
  ZV_ASSIGN_OR_RETURN(auto r, tokens->Create(req.ctx, body.name, body.scopes));
  TokenResponse out = ToToken(r.token);
  // ToToken left this empty, since the text comes from the creation result and not from the stored
  // record.
  out.token = r.text;
  return JSONTextReply(201, JSONText(out));
}

Result<Reply> Handlers::ListTokens(Request& req) const {
  ZV_ASSIGN_OR_RETURN(auto list, tokens->List(req.ctx));
  ListTokensResponse out;
  for (const auto& t : list) out.tokens.push_back(ToToken(t));
  return JSONTextReply(200, JSONText(out));
}

Result<Reply> Handlers::RevokeToken(Request& req) const {
  std::optional<int64_t> id = ParseDecimal(req.Param("id"));
  // Text that is no number, "0" and negative ids are refused before the service is called.
  if (!id || *id <= 0) return Refuse(400, "bad_request", "token id must be a positive integer");
  ZV_TRY(tokens->Revoke(req.ctx, *id));
  return EmptyReply(204);
}

}  // namespace zv::api::detail
