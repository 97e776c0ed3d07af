/*
 * Turns the manager database's links into node rows, lists the nodes to push to, and writes node
 * health back. Reads of whole links go through entity queries and `ToRows`, while the paged read
 * sends its own SQL through the driver and fills rows from columns. Both paths have to give equal
 * rows for the same link, since a full reconcile takes the pages and a push of changed codes takes
 * the lookup by code.
 */
#include "internal/manager/fanout/ent_catalog.h"

#include <fmt/format.h>

#include <string>

#include "internal/manager/nodeclient/row_from_link.h"
#include "internal/pg/pg.h"
#include "store/link/link.h"
#include "store/sql.h"

namespace zv::fanout {

namespace {

// A page of a full reconcile reads only what a node row needs and turns the result into rows
// directly: at 25,000 links a page, scanning whole link records cost several times the query
// itself, on each worker's own read.
// Its parameters: the id after which it starts, and the page's size.
const std::string& RowsAfterSQL() {
  namespace l = store::link;
  using store::sql::QuoteIdent;
  // Built on the first call and shared afterwards; the initialisation of a local static is
  // thread-safe, so several workers may call this at once. The column order is a contract with
  // RowsAfter, which reads by position 0 to 5.
  static const std::string sql = fmt::format(
      "SELECT {0}, {1}, {2}, {3}, {4}, {5} FROM {6} WHERE {0} > $1 ORDER BY {0} LIMIT $2",
      QuoteIdent(l::FieldID), QuoteIdent(l::FieldCode), QuoteIdent(l::FieldTargetURL),
      QuoteIdent(l::FieldExpiresAt), QuoteIdent(l::FieldFallbackURL), QuoteIdent(l::FieldTracking),
      QuoteIdent(l::Table));
  return sql;
}

std::vector<nodeclient::Row> ToRows(const std::vector<store::Link>& links) {
  std::vector<nodeclient::Row> rows;
  rows.reserve(links.size());
  for (const auto& l : links) rows.push_back(nodeclient::RowFromLink(l));
  return rows;
}

}  // namespace

Result<std::vector<nodeclient::Row>> EntCatalog::AllRows(const Context& ctx) {
  // Ordered by id, so that this read lines up with the pages of RowsAfter joined together.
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
  // Returns before the database is touched, so an empty list succeeds even while it is down.
  if (codes.empty()) return std::vector<nodeclient::Row>{};
  // No order is asked for, and a code without a link simply yields no row; a worker's push turns
  // such absent codes into deletes.
  ZV_ASSIGN_OR_RETURN(std::vector<store::Link> links,
                      client.Link.Query().Where(store::link::CodeIn(codes)).All(ctx));
  return ToRows(links);
}

Result<RowPage> EntCatalog::RowsAfter(const Context& ctx, int64_t after_id, size_t limit) {
  ZV_ASSIGN_OR_RETURN(
      pg::Rows rows,
      client.config.driver->Query(
          ctx, {RowsAfterSQL(),
                {store::sql::ArgOf(after_id), store::sql::ArgOf(static_cast<int64_t>(limit))}}));
  RowPage page;
  // An empty page hands back the caller's own position, so asking again continues from there
  // instead of from zero.
  page.last_id = after_id;
  page.rows.reserve(static_cast<size_t>(rows.size()));
  for (pg::Row r : rows) {
    // Ids ascend, so the last row leaves the highest one here: with ids 1, 2, 3, a start of 0 and
    // a limit of 2, the next page starts after 2.
    ZV_ASSIGN_OR_RETURN(page.last_id, r.Int64(0));
    nodeclient::Row row;
    row.code = nodeclient::NodeCode(r.Text(1));
    row.target_url = r.Text(2);
    ZV_ASSIGN_OR_RETURN(row.expires_at, r.OptTime(3));
    row.fallback_url = r.Text(4);
    row.tracking = r.Text(5);
    page.rows.push_back(std::move(row));
  }
  return page;
}

Result<void> EntCatalog::SetNodeHealth(const Context& ctx, std::string_view name, bool ok,
                                       std::string_view health) {
  auto update = client.Node.Update().Where(store::node::Name(std::string(name)));
  update.SetHealth(std::string(health));
  // A failure keeps the earlier time, which thus still tells when the node last answered.
  if (ok) update.SetLastSeen(Now());
  ZV_TRY(update.Save(ctx));
  return Ok();
}

}  // namespace zv::fanout
