#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/manager/nodeclient/nodeclient.h"

namespace zv::fanout {

// A node as the southbound side needs it: its unique name and its connection string as
// stored.
struct NodeInfo {
  std::string name;
  std::string dsn;

  bool operator==(const NodeInfo&) const = default;
};

// One page of the links in id order, as node rows, and the id of its last link.
struct RowPage {
  std::vector<nodeclient::Row> rows;
  int64_t last_id = 0;
};

// The southbound side's view of the manager's own database: the links to push, the nodes
// to serve, and each node's health. Implementations are safe for use from many threads at
// once; every call is one statement of its own and errors come back unchanged.
class Catalog {
 public:
  virtual ~Catalog() = default;

  // Every link as a node row (code in node form), ordered by id.
  virtual Result<std::vector<nodeclient::Row>> AllRows(const Context& ctx) = 0;
  // The enabled nodes, ordered by name.
  virtual Result<std::vector<NodeInfo>> EnabledNodes(const Context& ctx) = 0;
  // The rows of the links whose codes (manager form) are among `codes`, in the database's
  // order; codes without a link are missing. An empty list sends no query.
  virtual Result<std::vector<nodeclient::Row>> Rows(const Context& ctx,
                                                    const std::vector<std::string>& codes) = 0;
  // The links whose id is greater than `after_id`, ordered by id, at most `limit` of them:
  // a catalog read in pages, each of which can have a deadline of its own.
  virtual Result<RowPage> RowsAfter(const Context& ctx, int64_t after_id, size_t limit) = 0;
  // Sets the node's health text as given and, when `ok`, its last-seen time to now. An
  // unknown name changes nothing and is no error.
  virtual Result<void> SetNodeHealth(const Context& ctx, std::string_view name, bool ok,
                                     std::string_view health) = 0;
};

// The health text of a node after a successful push or pull.
inline constexpr std::string_view kHealthOK = "ok";
// The health text of a node after a failure: "error: " and the error's text, cut to at most
// 200 bytes without splitting a UTF-8 character.
std::string ErrorHealth(const Error& err);

}  // namespace zv::fanout
