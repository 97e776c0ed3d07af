/*
 * Turns entity-neutral specs into SQL statements, runs them on a driver and hands the results
 * back. Writes go from a spec through the builders in sql to Exec or Query, with new ids stored
 * into the specs. Reads go through ReadSelector, then RowScanner, which converts each cell by its
 * column's kind, and end in the spec's assign callback. The count functions reuse the same query
 * spec, and UpdateRow joins a write and a read in one transaction. The layer keeps no state of its
 * own beyond two shared error values.
 */
#include "store/graph.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace zv::store::graph {
namespace {

// Each argument is sent with an explicit type, so a NULL, which shows no type by itself, is still
// typed. Enums travel as text. The return after the switch serves a value outside the enumeration.
sql::ArgType ArgTypeOf(schema::Kind k) {
  switch (k) {
    case schema::Kind::kInt64:
      return sql::ArgType::kInt8;
    case schema::Kind::kTime:
      return sql::ArgType::kTimestamptz;
    case schema::Kind::kBool:
      return sql::ArgType::kBool;
    case schema::Kind::kJSON:
      return sql::ArgType::kJsonb;
    case schema::Kind::kString:
    case schema::Kind::kEnum:
      return sql::ArgType::kText;
  }
  return sql::ArgType::kText;
}

const Error& ErrNoRows() {
  static const Error e("sql: no rows in result set");
  return e;
}

// The conflict options evaluated once, to learn the target before the statement is built.
sql::ConflictRecord Evaluate(const std::vector<sql::ConflictOption>& conflict) {
  sql::ConflictRecord rec;
  // Empty options are skipped. The same list is also given to the insert, so an option should do
  // no more than fill in the record it receives.
  for (const auto& opt : conflict) {
    if (opt) opt(rec);
  }
  return rec;
}

bool SameValue(const Value& a, const Value& b) {
  // NULL matches NULL here, unlike in SQL, because this compares a sent row with a returned one.
  // Other values are compared as wire text: an enum column is read back as a plain string, while
  // the row's own value may be an EnumValue.
  if (IsNull(a) || IsNull(b)) return IsNull(a) && IsNull(b);
  return sql::WireText(a) == sql::WireText(b);
}

sql::Cond IDCond(const std::string& table, const std::string& column, int64_t id) {
  return sql::EQ(table, column, sql::ArgOf(id));
}

// Runs `fn` in a transaction of the driver: committed when it succeeds, rolled back when
// it fails.
Result<void> InTx(const Context& ctx, dialect::Driver& drv,
                  const std::function<Result<void>(dialect::Driver&)>& fn) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<dialect::Transaction> tx, drv.Tx(ctx));
  // The callback must use the driver it is given; statements sent through the outer one would not
  // belong to this transaction.
  Result<void> r = fn(*tx);
  if (!r.ok()) {
    auto rb = tx->Rollback();
    if (!rb.ok()) {
      // Both failures appear in the text, but the callback's error stays the cause, so tests by
      // type still see the original problem.
      return WrapErrorf(r.error(), "{}: rolling back: {}", r.error().message(),
                        rb.error().message());
    }
    return r;
  }
  return tx->Commit();
}

}  // namespace

// One shared value for the three ways UpdateRow finds no row: no id in the spec, an update that
// touched nothing, and an empty read back.
const Error& ErrNotFound() {
  static const Error e("sql: no rows to update or read back");
  return e;
}

sql::Arg ArgOfKind(schema::Kind kind, Value v) {
  if (auto* e = std::get_if<EnumValue>(&v)) {
    // The text is copied out first, because assigning to v destroys the EnumValue that e points
    // into.
    std::string text = e->value;
    v = std::move(text);
  }
  return sql::TypedArg(std::move(v), ArgTypeOf(kind));
}

Result<sql::Statement> InsertRowStatement(const CreateSpec& spec) {
  sql::Insert ins;
  ins.table = spec.table;
  ins.conflict = spec.conflict;
  ins.returning = {spec.id_column};
  std::vector<sql::Arg> row;
  // Column and value are added in the same step, which keeps the two lists aligned by position.
  for (const FieldSpec& f : spec.fields) {
    ins.columns.push_back(f.column);
    row.push_back(ArgOfKind(f.kind, f.value));
  }
  ins.rows.push_back(std::move(row));
  return sql::BuildInsert(ins);
}

Result<void> TakeInsertedID(const Result<pg::Rows>& answer, CreateSpec& spec) {
  if (!answer.ok()) return answer.error();
  // An insert can succeed and return no row, as when a conflict clause skips it; the caller then
  // gets an error and the spec's id is left as it was.
  if (answer->size() == 0) return ErrNoRows();
  ZV_ASSIGN_OR_RETURN(int64_t id, (*answer)[0].Int64(0));
  spec.id = id;
  return Ok();
}

// Inserts all specs with one statement and stores each new id in its spec. When every row comes
// back, ids are paired by position. When a conflict clause has skipped some, the returned target
// columns are compared with the values sent.
Result<void> InsertRows(const Context& ctx, dialect::Driver& drv, std::vector<CreateSpec>& specs,
                        const std::vector<sql::ConflictOption>& conflict, bool as_arrays) {
  if (specs.empty()) return Ok();
  // Table and id column are taken from the first spec, so all specs must belong to the same table.
  const std::string& table = specs[0].table;
  sql::Insert ins;
  ins.as_arrays = as_arrays;
  ins.table = table;
  ins.conflict = conflict;
  ins.returning = {specs[0].id_column};
  std::vector<schema::Kind> kinds;
  // The statement has a single column list, so it is the union of all specs' fields in the order
  // first seen. Specs with {code, title} and {code, domain} give code, title, domain. A column's
  // kind comes from the first spec that has it.
  for (const CreateSpec& s : specs) {
    for (const FieldSpec& f : s.fields) {
      bool known = false;
      for (const std::string& c : ins.columns) known = known || c == f.column;
      if (!known) {
        ins.columns.push_back(f.column);
        kinds.push_back(f.kind);
      }
    }
  }
  std::vector<std::vector<Value>> values(specs.size());
  for (size_t r = 0; r < specs.size(); ++r) {
    std::vector<sql::Arg> row;
    for (size_t c = 0; c < ins.columns.size(); ++c) {
      // A column this spec does not set stays a NULL value, so every row has the same width; in
      // the example above the first row sends NULL for domain.
      Value v;
      for (const FieldSpec& f : specs[r].fields) {
        if (f.column == ins.columns[c]) v = f.value;
      }
      // A copy is kept before the value is moved into the argument, as the matching of returned
      // rows below needs it.
      values[r].push_back(v);
      row.push_back(ArgOfKind(kinds[c], std::move(v)));
    }
    ins.rows.push_back(std::move(row));
  }
  // The target's columns come back with the ids, so that skipped rows can be told apart.
  std::vector<size_t> target;
  if (!conflict.empty()) {
    for (const std::string& t : Evaluate(conflict).target_columns) {
      for (size_t c = 0; c < ins.columns.size(); ++c) {
        if (ins.columns[c] == t) target.push_back(c);
      }
    }
    // The id is column 0 of the answer and the target columns follow it, which is why the reading
    // below starts at k + 1.
    for (size_t c : target) ins.returning.push_back(ins.columns[c]);
  }
  auto wrap = [&](const Error& err) {
    return WrapErrorf(err, "insert nodes to table {}: {}", Quote(table), err.message());
  };
  auto st = sql::BuildInsert(ins);
  if (!st.ok()) return wrap(st.error());
  auto rows = drv.Query(ctx, *st);
  if (!rows.ok()) return wrap(rows.error());
  // As many rows as specs means that none was skipped, and row r of the answer is taken to belong
  // to spec r.
  if (static_cast<size_t>(rows->size()) == specs.size()) {
    for (size_t r = 0; r < specs.size(); ++r) {
      ZV_ASSIGN_OR_RETURN(int64_t id, (*rows)[static_cast<int>(r)].Int64(0));
      specs[r].id = id;
    }
    return Ok();
  }
  // Rows are missing and there is nothing to tell them apart by, so the call succeeds without
  // filling in any id.
  if (target.empty()) return Ok();
  // Marks specs that already have their id, so two specs with equal keys cannot both take the same
  // row. If codes a, b, c were sent and b was skipped, the answer (10, a), (11, c) gives 10 to the
  // first spec and 11 to the third; the second keeps what it had.
  std::vector<bool> taken(specs.size(), false);
  for (int i = 0; i < rows->size(); ++i) {
    pg::Row row = (*rows)[i];
    ZV_ASSIGN_OR_RETURN(int64_t id, row.Int64(0));
    std::vector<Value> key;
    for (size_t k = 0; k < target.size(); ++k) {
      int col = static_cast<int>(k) + 1;
      if (row.IsNull(col)) {
        key.emplace_back();
        continue;
      }
      // The key is read in the column's own type, so that its wire text is formed in the same way
      // as that of the value sent. The remaining kinds are compared as the text returned.
      switch (kinds[target[k]]) {
        case schema::Kind::kInt64: {
          ZV_ASSIGN_OR_RETURN(int64_t v, row.Int64(col));
          key.emplace_back(v);
          break;
        }
        case schema::Kind::kTime: {
          ZV_ASSIGN_OR_RETURN(Time v, row.Time(col));
          key.emplace_back(v);
          break;
        }
        case schema::Kind::kBool: {
          ZV_ASSIGN_OR_RETURN(bool v, row.Bool(col));
          key.emplace_back(v);
          break;
        }
        default:
          key.emplace_back(std::string(row.Text(col)));
      }
    }
    for (size_t r = 0; r < specs.size(); ++r) {
      if (taken[r]) continue;
      bool same = true;
      for (size_t k = 0; k < target.size() && same; ++k) {
        same = SameValue(values[r][target[k]], key[k]);
      }
      if (same) {
        taken[r] = true;
        specs[r].id = id;
        break;
      }
    }
  }
  return Ok();
}

// Names and kinds are worked out once for all rows. The scanner keeps a pointer to the rows, so
// they must outlive it.
RowScanner::RowScanner(const pg::Rows& rows, const KindOf& kind_of) : rows_(&rows) {
  const int n = rows.columns();
  names_.reserve(static_cast<size_t>(n));
  kinds_.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    std::string_view name = rows.ColumnName(c);
    names_.emplace_back(name);
    // Without a lookup function, or when it does not know the column, the kind stays empty and
    // Scan hands the cell over as text.
    kinds_.push_back(kind_of ? kind_of(c, name) : std::nullopt);
  }
}

Result<void> RowScanner::Scan(int i, std::vector<Value>* out) const {
  pg::Row row = (*rows_)[i];
  // Clearing keeps the capacity, so a caller that passes the same vector for each row saves the
  // allocations. After an error the vector holds just the cells before the failing one.
  out->clear();
  out->reserve(kinds_.size());
  for (size_t ci = 0; ci < kinds_.size(); ++ci) {
    const int c = static_cast<int>(ci);
    // NULL is handled before the kind is looked at, so the typed reads below see only cells with a
    // value.
    if (row.IsNull(c)) {
      out->emplace_back();
      continue;
    }
    const std::optional<schema::Kind>& kind = kinds_[ci];
    if (!kind) {
      out->emplace_back(std::in_place_type<std::string>, row.Text(c));
      continue;
    }
    switch (*kind) {
      case schema::Kind::kInt64: {
        ZV_ASSIGN_OR_RETURN(int64_t v, row.Int64(c));
        out->emplace_back(v);
        break;
      }
      case schema::Kind::kTime: {
        ZV_ASSIGN_OR_RETURN(Time v, row.Time(c));
        out->emplace_back(v);
        break;
      }
      case schema::Kind::kBool: {
        ZV_ASSIGN_OR_RETURN(bool v, row.Bool(c));
        out->emplace_back(v);
        break;
      }
      case schema::Kind::kJSON: {
        // A stored value that is no list of strings fails the read; it is never taken
        // for an empty list.
        auto v = DecodeJSONStrings(row.Text(c));
        if (!v.ok()) {
          return WrapErrorf(v.error(), "unmarshal field {}: {}", names_[ci], v.error().message());
        }
        out->emplace_back(std::move(v).value());
        break;
      }
      case schema::Kind::kString:
      case schema::Kind::kEnum:
        out->emplace_back(std::in_place_type<std::string>, row.Text(c));
        break;
    }
  }
  return Ok();
}

Result<std::vector<Value>> ScanRow(const pg::Rows& rows, int i, const KindOf& kind_of,
                                   std::vector<std::string>* names) {
  RowScanner scan(rows, kind_of);
  if (names != nullptr) {
    // Only names beyond those already present are added: an empty list receives all of them, and
    // one that is already full stays unchanged.
    for (size_t c = names->size(); c < scan.names().size(); ++c) {
      names->push_back(scan.names()[c]);
    }
  }
  std::vector<Value> out;
  ZV_TRY(scan.Scan(i, &out));
  return out;
}

sql::Selector ReadSelector(const QuerySpec& spec) {
  sql::Selector s(spec.table);
  // A shared column function, when set, takes the place of the spec's own column list.
  if (spec.qualified) {
    s.ShareColumns(spec.qualified);
  } else {
    std::vector<std::string> cols;
    cols.reserve(spec.columns.size());
    for (const std::string& c : spec.columns) cols.push_back(s.C(c));
    s.SetColumns(std::move(cols));
  }
  s.SetDistinct(spec.unique);
  if (spec.predicate) spec.predicate(s);
  if (spec.order) spec.order(s);
  // Zero stands for "not set" in both fields, so a spec cannot ask for a page of zero rows this
  // way.
  if (spec.offset != 0) s.SetOffset(spec.offset);
  if (spec.limit != 0) s.SetLimit(spec.limit);
  return s;
}

// Hands every row to spec.assign.
static Result<void> AssignRows(const pg::Rows& rows, const QuerySpec& spec) {
  if (rows.size() == 0) return Ok();
  RowScanner scan(rows, spec.kind_of);
  // One vector serves all rows and is overwritten by the next scan, so assign must copy or move
  // out what it wants to keep.
  std::vector<Value> values;
  for (int i = 0; i < rows.size(); ++i) {
    ZV_TRY(scan.Scan(i, &values));
    if (spec.assign) ZV_TRY(spec.assign(scan.names(), values));
  }
  return Ok();
}

Result<void> SelectRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& spec) {
  ZV_ASSIGN_OR_RETURN(sql::Statement st, ReadSelector(spec).Build());
  ZV_ASSIGN_OR_RETURN(pg::Rows rows, drv.Query(ctx, st));
  return AssignRows(rows, spec);
}

// The statement of CountRows.
static Result<sql::Statement> CountStatement(const QuerySpec& spec) {
  sql::Selector s(spec.table);
  if (spec.predicate) spec.predicate(s);
  if (spec.order) spec.order(s);  // records a bad column; the ORDER BY itself is dropped
  s.ClearOrder();
  std::vector<std::string> cols = spec.columns;
  // Without chosen columns the id is counted. COUNT passes over NULL, so with a single nullable
  // column the rows that have no value there are not counted.
  if (cols.empty()) cols.push_back(spec.id_column);
  std::string inner;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) inner += ", ";
    inner += s.C(cols[i]);
  }
  // Several columns are put in parentheses to form one row value, as in COUNT(DISTINCT (a, b)),
  // since COUNT takes a single expression.
  if (cols.size() > 1) inner = "(" + inner + ")";
  s.SetColumns({fmt::format("COUNT({}{})", spec.unique ? "DISTINCT " : "", inner)});
  return s.Build();
}

static Result<int64_t> ReadCount(const pg::Rows& rows) {
  // A count always answers with one row, so an empty answer is an error and is not read as zero.
  if (rows.size() == 0) return ErrNoRows();
  return rows[0].Int64(0);
}

Result<int64_t> CountRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& spec) {
  ZV_ASSIGN_OR_RETURN(sql::Statement st, CountStatement(spec));
  ZV_ASSIGN_OR_RETURN(pg::Rows rows, drv.Query(ctx, st));
  return ReadCount(rows);
}

Result<int64_t> CountAndSelectRows(const Context& ctx, dialect::Driver& drv, const QuerySpec& count,
                                   const QuerySpec& select) {
  // The count has a spec of its own, so it may leave out columns or ordering that the page needs.
  ZV_ASSIGN_OR_RETURN(sql::Statement count_st, CountStatement(count));
  return TotalAndSelectRows(ctx, drv, count_st, select);
}

Result<int64_t> ReadTotal(const Context& ctx, dialect::Driver& drv, const sql::Statement& total) {
  ZV_ASSIGN_OR_RETURN(pg::Rows rows, drv.Query(ctx, total));
  return ReadCount(rows);
}

Result<int64_t> TotalAndSelectRows(const Context& ctx, dialect::Driver& drv,
                                   const sql::Statement& total, const QuerySpec& select) {
  // The page's statement is built before anything is sent, so a mistake in it costs no query. Both
  // then go out in one pipeline, and answer 0 is the total while answer 1 is the page.
  ZV_ASSIGN_OR_RETURN(sql::Statement select_st, ReadSelector(select).Build());
  std::vector<Result<pg::Rows>> rows = drv.QueryPipeline(ctx, {total, select_st});
  // As when the count ran first and alone: its failure is the one to report.
  if (!rows[0].ok()) return rows[0].error();
  ZV_ASSIGN_OR_RETURN(int64_t n, ReadCount(*rows[0]));
  if (!rows[1].ok()) return rows[1].error();
  ZV_TRY(AssignRows(*rows[1], select));
  return n;
}

// Returns no statement when the spec changes no column, since an UPDATE needs at least one
// assignment; the callers decide what that means.
std::optional<sql::Statement> UpdateStatement(const UpdateSpec& spec) {
  sql::UpdateSet set(spec.table, {});
  for (const std::string& c : spec.clear) set.SetNull(c);
  for (const FieldSpec& f : spec.set) set.Set(f.column, ArgOfKind(f.kind, f.value));
  for (const FieldSpec& f : spec.add) set.Add(f.column, ArgOfKind(f.kind, f.value));
  for (const FieldSpec& f : spec.append) set.Append(f.column, ArgOfKind(f.kind, f.value));
  if (set.empty()) return std::nullopt;
  sql::Selector where(spec.table);
  // Id and predicate narrow the same condition together. With neither of them the statement covers
  // the whole table.
  if (spec.id) where.Where(IDCond(spec.table, spec.id_column, *spec.id));
  if (spec.predicate) spec.predicate(where);
  return sql::BuildUpdate(spec.table, set, where.WhereCond());
}

Result<int64_t> UpdateRows(const Context& ctx, dialect::Driver& drv, const UpdateSpec& spec) {
  std::optional<sql::Statement> st = UpdateStatement(spec);
  // Nothing to write counts as 0 rows changed, whatever the predicate would match, and the driver
  // is not called.
  if (!st) return int64_t{0};
  return drv.Exec(ctx, *st);
}

Result<void> UpdateRow(const Context& ctx, dialect::Driver& drv, const UpdateSpec& spec) {
  if (!spec.id) return ErrNotFound();
  // Write and read back share a transaction, so the values handed to assign belong to this update,
  // and a failure at any later step, assign included, undoes the write.
  return InTx(ctx, drv, [&](dialect::Driver& tx) -> Result<void> {
    std::optional<sql::Statement> st = UpdateStatement(spec);
    sql::Selector read(spec.table);
    std::vector<std::string> cols;
    for (const std::string& c : spec.columns) cols.push_back(read.C(c));
    read.SetColumns(std::move(cols));
    // After a write the row is read by id alone, since the update may have changed the very column
    // the predicate tests: setting status from a to b where status is a would otherwise find no
    // row.
    read.Where(IDCond(spec.table, spec.id_column, *spec.id));
    if (st) {
      ZV_ASSIGN_OR_RETURN(int64_t n, tx.Exec(ctx, *st));
      if (n == 0) return ErrNotFound();
    } else if (spec.predicate) {
      // No update ran to apply the predicate, so the read has to do it; a row that does not match
      // then counts as not found.
      spec.predicate(read);
    }
    ZV_ASSIGN_OR_RETURN(sql::Statement sel, read.Build());
    ZV_ASSIGN_OR_RETURN(pg::Rows rows, tx.Query(ctx, sel));
    if (rows.size() == 0) return ErrNotFound();
    std::vector<std::string> names;
    ZV_ASSIGN_OR_RETURN(std::vector<Value> values, ScanRow(rows, 0, spec.kind_of, &names));
    if (spec.assign) ZV_TRY(spec.assign(names, values));
    return Ok();
  });
}

Result<int64_t> DeleteRows(const Context& ctx, dialect::Driver& drv, const std::string& table,
                           const std::function<void(sql::Selector&)>& predicate) {
  // The selector serves only to collect the condition. Without a predicate none is added, and all
  // rows of the table are deleted.
  sql::Selector where(table);
  if (predicate) predicate(where);
  return drv.Exec(ctx, sql::BuildDelete(table, where.WhereCond()));
}

}  // namespace zv::store::graph
