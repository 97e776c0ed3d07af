#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/fanout/catalog.h"
#include "store/client.h"

namespace zv::fanout {

// The Catalog over the shared entity-store client. A plain value: copies are
// interchangeable, it keeps no state between calls, and every call is one statement of its
// own outside any transaction. Errors are the store's, unchanged.
class EntCatalog final : public Catalog {
 public:
  explicit EntCatalog(store::Client c) : client(std::move(c)) {}

  Result<std::vector<nodeclient::Row>> AllRows(const Context& ctx) override;
  Result<std::vector<NodeInfo>> EnabledNodes(const Context& ctx) override;
  // The codes go to the database as one array parameter, whatever their number.
  Result<std::vector<nodeclient::Row>> Rows(const Context& ctx,
                                            const std::vector<std::string>& codes) override;
  Result<RowPage> RowsAfter(const Context& ctx, int64_t after_id, size_t limit) override;
  Result<void> SetNodeHealth(const Context& ctx, std::string_view name, bool ok,
                             std::string_view health) override;

  store::Client client;
};

}  // namespace zv::fanout
