/*
 * Answers the REST calls on nodes and keeps the southbound side in step with the node store.
 * Register, update and delete first change the store and then refresh the southbound as a best
 * effort, while SyncNode makes it the point of the call and returns its errors.
 */
#include "internal/manager/aggregate/aggregator.h"
#include "internal/manager/api/handlers.h"

namespace zv::api::detail {
namespace http = boost::beast::http;

// Filled by position, so the order here must follow the members of NodeResponse. The node's dsn is
// not among them.
NodeResponse ToNode(const store::Node& n) {
  return NodeResponse{n.name,   n.cert_cn,     n.enabled,    n.last_seen,
                      n.health, n.create_time, n.update_time};
}

// Returns nothing on purpose: the change is already stored, so a failed refresh is logged and
// doesn't fail the request. An unavailable southbound passes without a log line.
void Handlers::RefreshSouthbound(const Request& req) const {
  if (!sb) return;
  Result<void> r = sb->Refresh(req.ctx);
  if (r.ok() || Is(r.error(), ErrSouthboundUnavailable())) return;
  log.Warn("southbound refresh", {{"err", r.error()}});
}

Result<Reply> Handlers::RegisterNode(Request& req) const {
  RegisterNodeRequest body;
  ZV_TRY(ReadJSON(req, body));
  ZV_ASSIGN_OR_RETURN(store::Node n,
                      nodes->Register(req.ctx, body.name, body.dsn, body.certCN, body.enabled));
  RefreshSouthbound(req);
  Reply out = JSONTextReply(201, JSONText(ToNode(n)));
  out.header.set(http::field::location, "/nodes/" + n.name);
  return out;
}

Result<Reply> Handlers::ListNodes(Request& req) const {
  ZV_ASSIGN_OR_RETURN(auto list, nodes->List(req.ctx));
  ListNodesResponse out;
  for (const auto& n : list) out.nodes.push_back(ToNode(n));
  return JSONTextReply(200, JSONText(out));
}

Result<Reply> Handlers::GetNode(Request& req) const {
  ZV_TRY(PathText(req, "name"));
  ZV_ASSIGN_OR_RETURN(store::Node n, nodes->Get(req.ctx, req.Param("name")));
  return JSONTextReply(200, JSONText(ToNode(n)));
}

Result<Reply> Handlers::UpdateNode(Request& req) const {
  ZV_TRY(PathText(req, "name"));
  UpdateNodeRequest body;
  ZV_TRY(ReadJSON(req, body));
  ZV_ASSIGN_OR_RETURN(store::Node n, nodes->Update(req.ctx, req.Param("name"), body.dsn,
                                                   body.certCN, body.enabled));
  RefreshSouthbound(req);
  return JSONTextReply(200, JSONText(ToNode(n)));
}

Result<Reply> Handlers::DeleteNode(Request& req) const {
  ZV_TRY(PathText(req, "name"));
  ZV_TRY(nodes->Delete(req.ctx, req.Param("name")));
  RefreshSouthbound(req);
  return EmptyReply(204);
}

Result<Reply> Handlers::SyncNode(Request& req) const {
  ZV_TRY(PathText(req, "name"));
  // Looked up only so that an unknown name fails here; the node itself isn't used.
  ZV_TRY(nodes->Get(req.ctx, req.Param("name")));
  // Unlike in RefreshSouthbound, a missing southbound is an error, as there is nothing else to do.
  if (!sb) return ErrSouthboundUnavailable();
  ZV_TRY(sb->Refresh(req.ctx));
  sb->Reconcile();
  // Pull takes no node name, so the counts in the answer are those of the whole pull, not of the
  // named node.
  ZV_ASSIGN_OR_RETURN(aggregate::Result pulled, sb->Pull(req.ctx));
  return JSONTextReply(202, JSONText(SyncResponse{true, pulled.nodes, pulled.failed, pulled.rows}));
}

}  // namespace zv::api::detail
