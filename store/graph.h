#pragma once

// The statement layer: the generic statements of the entity store over a driver. Create one
// row or a batch, read with a scanner, count, update many rows, update one row with a
// re-read in one transaction, and delete. The builders describe what to do; this layer
// builds the statements with the statement builder and runs them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/driver.h"
#include "store/schema/schema.h"
#include "store/sql.h"

namespace zv::store::graph {

// The layer's own not-found error: no row to update or to read back.
const Error& ErrNotFound();

struct FieldSpec {
  std::string column{};
  schema::Kind kind{};
  Value value{};
};

// The argument of a field's value, typed after the column's kind (NULL stays typed).
sql::Arg ArgOfKind(schema::Kind kind, Value v);

struct CreateSpec {
  std::string table{};
  std::string id_column = "id";
  std::vector<FieldSpec> fields{};
  std::vector<sql::ConflictOption> conflict{};
  std::optional<int64_t> id{};  // set by the create
};

// One INSERT with RETURNING of the id, and what its answer gives: the new row's id, into
// spec.id (the driver's error as it came).
Result<sql::Statement> InsertRowStatement(const CreateSpec& spec);
Result<void> TakeInsertedID(const Result<pg::Rows>& answer, CreateSpec& spec);

// One INSERT of all rows over the union of their columns (NULL where a row does not write
// one), RETURNING the ids. When the database returns fewer rows than it was given (rows
// skipped by DO NOTHING), an id is given only to the row whose conflict-target values it
// returned; ids are never handed out by position then. A failure is wrapped as
// "insert nodes to table %q: %w". With `as_arrays` the rows go as one array parameter per
// column (sql::Insert::as_arrays), so any number of rows fits in one statement.
Result<void> InsertRows(const Context& ctx, dialect::Driver& drv, std::vector<CreateSpec>& specs,
                        const std::vector<sql::ConflictOption>& conflict, bool as_arrays = false);

// The kind of a named column, or nullopt for a name that is no column (read as text).
// `position` is the column's place in the result: a hint where the column may be found
// (a read of whole records has them in column order), never a part of the answer.
using KindOf = std::function<std::optional<schema::Kind>(int position, std::string_view column)>;
// Receives the row's column names and values.
using Assigner = std::function<Result<void>(const std::vector<std::string>& columns,
                                            std::vector<Value>& values)>;

// Scans one row: each column by its kind; other columns as their text (NULL as NULL).
Result<std::vector<Value>> ScanRow(const pg::Rows& rows, int i, const KindOf& kind_of,
                                   std::vector<std::string>* names);

// ScanRow for every row of one result: the column names and kinds are looked up once, and
// each row's values are scanned into the same list. `rows` must outlive the scanner.
class RowScanner {
 public:
  RowScanner(const pg::Rows& rows, const KindOf& kind_of);
  const std::vector<std::string>& names() const { return names_; }
  // Row i's values into *out (replacing what it held).
  Result<void> Scan(int i, std::vector<Value>* out) const;

 private:
  const pg::Rows* rows_;
  std::vector<std::string> names_;
  std::vector<std::optional<schema::Kind>> kinds_;
};

struct QuerySpec {
  std::string table{};
  std::vector<std::string> columns{};
  // The columns read, already qualified by the table, kept by the caller (an entity's whole
  // column list); read in place of `columns` (then empty) when set.
  std::shared_ptr<const sql::SelectList> qualified{};
  std::string id_column = "id";
  bool unique = false;
  int64_t limit = 0;   // 0: none
  int64_t offset = 0;  // 0: none
  std::function<void(sql::Selector&)> predicate{};
  std::function<void(sql::Selector&)> order{};
  KindOf kind_of{};
  Assigner assign{};
};

// The SELECT of a read (also used by the golden tests).
sql::Selector ReadSelector(const QuerySpec& spec);
Result<void> SelectRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& spec);
// COUNT of the columns (of the id when none), DISTINCT when unique; no ORDER BY.
Result<int64_t> CountRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& spec);
// CountRows of `count` and SelectRows of `select`, both statements sent together
// (dialect::Driver::QueryPipeline); the count's failure comes before the read's, as if the
// count had run first.
Result<int64_t> CountAndSelectRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& count,
                                   const QuerySpec& select);
// The number that `total` reads (one row of one integer).
Result<int64_t> ReadTotal(const Context& ctx, dialect::Driver& drv, const sql::Statement& total);
// CountAndSelectRows with the number read by `total` (one row of one integer) in place of the
// count.
Result<int64_t> TotalAndSelectRows(const Context& ctx, dialect::Driver& drv,
                                   const sql::Statement& total, const QuerySpec& select);

struct UpdateSpec {
  std::string table{};
  std::string id_column = "id";
  std::optional<int64_t> id{};  // update of one row
  std::function<void(sql::Selector&)> predicate{};
  std::vector<FieldSpec> set{};
  std::vector<std::string> clear{};
  std::vector<FieldSpec> add{};        // column = COALESCE(column, 0) + value
  std::vector<FieldSpec> append{};     // JSON list column = column || value
  std::vector<std::string> columns{};  // read back by UpdateRow
  KindOf kind_of{};
  Assigner assign{};
};

// The UPDATE of a spec, or nullopt when it sets nothing (also used by the golden tests).
std::optional<sql::Statement> UpdateStatement(const UpdateSpec& spec);
Result<int64_t> UpdateRows(const Context& ctx, dialect::Driver& drv, const UpdateSpec& spec);
// UPDATE of the row with spec.id (and the predicates), then SELECT of spec.columns of that
// row, in one transaction of the driver; no such row gives ErrNotFound().
Result<void> UpdateRow(const Context& ctx, dialect::Driver& drv, const UpdateSpec& spec);

Result<int64_t> DeleteRows(const Context& ctx, dialect::Driver& drv, const std::string& table,
                           const std::function<void(sql::Selector&)>& predicate);

}  // namespace zv::store::graph
