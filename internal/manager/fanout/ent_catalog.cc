#include "internal/manager/fanout/ent_catalog.h"

#include "internal/manager/nodeclient/row_from_link.h"

namespace zv::fanout {

namespace {

std::vector<nodeclient::Row> ToRows(const std::vector<store::Link>& links) {
  std::vector<nodeclient::Row> rows;
  rows.reserve(links.size());
  for (const auto& l : links) rows.push_back(nodeclient::RowFromLink(l));
  return rows;
}

}  // namespace

Result<std::vector<nodeclient::Row>> EntCatalog::AllRows(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::vector<store::Link> links,
                      client.Link.Query().Order(store::Asc(store::LinkEntity::kID)).All(ctx));
  return ToRows(links);
}

Result<std::vector<NodeInfo>> EntCatalog::EnabledNodes(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::vector<store::Node> nodes,
                      client.Node.Query()
                          .Where(store::node::Enabled(true))
                          .Order(store::Asc(store::NodeEntity::kName))
                          .All(ctx));
  std::vector<NodeInfo> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) out.push_back(NodeInfo{std::move(n.name), std::move(n.dsn)});
  return out;
}

Result<std::vector<nodeclient::Row>> EntCatalog::Rows(const Context& ctx,
                                                      const std::vector<std::string>& codes) {
  if (codes.empty()) return std::vector<nodeclient::Row>{};
  ZV_ASSIGN_OR_RETURN(std::vector<store::Link> links,
                      client.Link.Query().Where(store::link::CodeIn(codes)).All(ctx));
  return ToRows(links);
}

Result<RowPage> EntCatalog::RowsAfter(const Context& ctx, int64_t after_id, size_t limit) {
  ZV_ASSIGN_OR_RETURN(std::vector<store::Link> links,
                      client.Link.Query()
                          .Where(store::predicate::GTE(store::LinkEntity::kID, after_id + 1))
                          .Order(store::Asc(store::LinkEntity::kID))
                          .Limit(static_cast<int64_t>(limit))
                          .All(ctx));
  RowPage page;
  page.last_id = links.empty() ? after_id : links.back().id;
  page.rows = ToRows(links);
  return page;
}

Result<void> EntCatalog::SetNodeHealth(const Context& ctx, std::string_view name, bool ok,
                                       std::string_view health) {
  auto update = client.Node.Update().Where(store::node::Name(std::string(name)));
  update.SetHealth(std::string(health));
  if (ok) update.SetLastSeen(Now());
  ZV_TRY(update.Save(ctx));
  return Ok();
}

}  // namespace zv::fanout
