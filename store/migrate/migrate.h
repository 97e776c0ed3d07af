#pragma once

// The static description of the manager's five tables, built from the schema
// declarations, and the migration that brings a database up to them: it creates what is
// missing, changes what differs, drops nothing, touches no other table, and applies its
// changes in one transaction under a transaction-scoped advisory lock, so two managers
// starting at once do not collide.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/driver.h"

namespace zv::store::migrate {

struct Column {
  std::string name{};
  std::string type{};  // "bigint", "timestamp with time zone", "character varying", ...
  int size = 0;        // declared size; enforced by the field's validator, not the type
  bool nullable = false;
  bool unique = false;
  bool identity = false;
  std::string default_expr{};  // the database default, "" for none
};

struct Index {
  std::string name{};
  bool unique = false;
  std::vector<std::string> columns{};
};

struct Table {
  std::string name{};
  std::vector<Column> columns{};
  std::vector<Index> indexes{};
  std::vector<std::string> primary_key{};
};

// The five tables: api_tokens, audit_events, click_aggs, links, nodes.
const std::vector<Table>& Tables();

// Options of a migration; none is needed by the manager.
struct Options {};
using Option = std::function<void(Options&)>;

// Migrates the database behind `drv` to `tables`. With `write_to`, every statement that
// would change the database is written there (ended by ";\n") instead of being run; the
// reads of the current schema still run.
Result<void> Create(const Context& ctx, dialect::Driver* drv, const std::vector<Table>& tables,
                    const std::vector<Option>& opts, std::ostream* write_to = nullptr);

// The migrator over a client's driver.
class Schema {
 public:
  explicit Schema(std::shared_ptr<dialect::Driver> drv) : drv_(std::move(drv)) {}
  Result<void> Create(const Context& ctx, const std::vector<Option>& opts = {}) const;
  // The same migration, writing its changing statements to `w` instead of running them.
  Result<void> WriteTo(const Context& ctx, std::ostream& w,
                       const std::vector<Option>& opts = {}) const;

 private:
  std::shared_ptr<dialect::Driver> drv_;
};

}  // namespace zv::store::migrate
