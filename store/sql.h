#pragma once

// The statement builder beneath the entity store. It writes PostgreSQL statements with
// every identifier double-quoted and every value a bound parameter ($1, $2, ...), so no
// caller's text ever becomes SQL. Conditions are closures that render into a Builder, which
// numbers the parameters in the order they are written. Errors recorded while a SELECT is
// assembled (a bad ordering column) make Build fail with their texts joined by "; ".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "store/value.h"

namespace zv::store::sql {

// The PostgreSQL type a parameter is sent as.
enum class ArgType {
  kText,
  kInt8,
  kBool,
  kFloat8,
  kTimestamptz,
  kJsonb,
  kTextArray,
  kInt8Array,
  kTimestamptzArray,
  kBoolArray,
  kFloat8Array,
};

// One bound parameter: a scalar Value (NULL allowed), or for the array types a list of
// element values. A list is always one parameter, whatever its length.
struct Arg {
  Value value;
  ArgType type = ArgType::kText;
  std::vector<Value> elems;  // array types only
  // Bound for a column the schema marks sensitive (or marked so by its maker): logs show
  // "<sensitive>" in its place. It changes nothing of what is sent, nor equality.
  bool sensitive = false;

  bool operator==(const Arg& o) const {
    return value == o.value && type == o.type && elems == o.elems;
  }
};

// A scalar parameter typed after the Value it holds (NULL as text).
Arg ArgOf(Value v);
// A typed scalar (a NULL that should be a timestamptz, a list sent as jsonb).
Arg TypedArg(Value v, ArgType type);
// One array parameter; the type is the array type.
Arg ArrayArg(std::vector<Value> elems, ArgType type);
// The array type whose elements are like `v` (a text array for texts and enums).
ArgType ArrayTypeOf(const Value& v);
// The form of the argument in golden tables: NULL, 'text', 42, true,
// 2026-12-15 20:06:17.123456+00, {'a','b'}.
std::string FormatArg(const Arg& a);
// The form of the argument in debug logs: FormatArg, or "<sensitive>" for a sensitive one.
std::string LogArg(const Arg& a);
// Whether the schema marks `table`.`column` sensitive (the token hash, the node dsn).
bool SensitiveColumn(std::string_view table, std::string_view column);
// The text sent to the server for a non-NULL scalar (timestamptz in ISO UTC form, JSON text
// for lists), or for one array element.
std::string WireText(const Value& v);

// "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);
// QuoteIdent(name) appended to `out`.
void AppendIdent(std::string& out, std::string_view name);
// "table"."column" appended to `out`.
void AppendColumn(std::string& out, std::string_view table, std::string_view column);

// SQL text under construction with its parameters.
struct Statement;

class Builder {
 public:
  Builder() = default;
  // A builder whose text is expected to take about `size` bytes.
  explicit Builder(size_t size) { sql_.reserve(size); }

  Builder& Raw(std::string_view s) {
    sql_.append(s);
    return *this;
  }
  Builder& Ident(std::string_view name);
  // "table"."column"
  Builder& Column(std::string_view table, std::string_view column);
  Builder& Param(Arg a);
  // The decimal digits of `n`.
  Builder& Int(int64_t n);
  // Marks the parameters from the `from`-th (0-based) on as sensitive.
  void MarkSensitive(size_t from);

  const std::string& sql() const { return sql_; }
  const std::vector<Arg>& args() const { return args_; }
  std::vector<Arg> TakeArgs() { return std::move(args_); }
  // The statement built; the builder is left empty.
  Statement Take();

 private:
  std::string sql_;
  std::vector<Arg> args_;
};

// A boolean expression that renders itself into a Builder.
using Cond = std::function<void(Builder&)>;

Cond EQ(std::string table, std::string column, Arg v);
Cond NEQ(std::string table, std::string column, Arg v);
Cond GT(std::string table, std::string column, Arg v);
Cond GTE(std::string table, std::string column, Arg v);
Cond LT(std::string table, std::string column, Arg v);
Cond LTE(std::string table, std::string column, Arg v);
// column = ANY($n) with the list as one array parameter; an empty list is FALSE.
Cond In(std::string table, std::string column, Arg array);
// NOT (column = ANY($n)); an empty list is TRUE.
Cond NotIn(std::string table, std::string column, Arg array);
Cond IsNull(std::string table, std::string column);
Cond NotNull(std::string table, std::string column);
// column ILIKE '%v%' with v lower-cased and %, _ and \ escaped.
Cond ContainsFold(std::string table, std::string column, std::string_view v);
// column LIKE '%v%', 'v%', '%v' with the same escapes.
Cond Contains(std::string table, std::string column, std::string_view v);
Cond HasPrefix(std::string table, std::string column, std::string_view v);
Cond HasSuffix(std::string table, std::string column, std::string_view v);
// column ILIKE 'v' (escaped): equal ignoring case.
Cond EqualFold(std::string table, std::string column, std::string_view v);
// The conditions joined with AND or OR, in parentheses; one condition stays as it is.
Cond And(std::vector<Cond> conds);
Cond Or(std::vector<Cond> conds);
Cond Not(Cond c);
Cond False();
// The pattern of ContainsFold: "%" + lower(v) with \ % _ escaped + "%".
std::string ContainsFoldPattern(std::string_view v);

// A statement ready to run.
struct Statement {
  std::string sql;
  std::vector<Arg> args;
};

inline Statement Builder::Take() { return Statement{std::move(sql_), std::move(args_)}; }

// A select list kept for many statements (an entity's qualified columns): the expressions
// and their text joined by ", ", made once.
struct SelectList {
  std::vector<std::string> exprs;
  std::string text;
};
std::shared_ptr<const SelectList> NewSelectList(std::vector<std::string> exprs);

// A SELECT under construction. Predicates and ordering steps of the store apply themselves
// to it; a failing step records an error instead of failing at once.
class Selector {
 public:
  explicit Selector(std::string table) : table_(std::move(table)) {}

  const std::string& table() const { return table_; }
  // The column qualified by the table: "links"."code".
  std::string C(std::string_view column) const;

  // The selected expressions (already rendered: qualified columns or aggregate texts).
  void SetColumns(std::vector<std::string> exprs);
  // A list kept by the caller, shared rather than copied.
  void ShareColumns(std::shared_ptr<const SelectList> list);
  void AppendSelect(std::string expr);
  const std::vector<std::string>& columns() const {
    return shared_columns_ ? shared_columns_->exprs : columns_;
  }

  void SetDistinct(bool d) { distinct_ = d; }
  void Where(Cond c) { where_.push_back(std::move(c)); }
  const std::vector<Cond>& conds() const { return where_; }
  // The conditions joined with AND; nullptr when there is none.
  Cond WhereCond() const;
  void OrderBy(std::string term) { order_.push_back(std::move(term)); }
  void ClearOrder() { order_.clear(); }
  void GroupBy(std::vector<std::string> exprs) { group_ = std::move(exprs); }
  void SetLimit(std::optional<int64_t> n) { limit_ = n; }
  void SetOffset(std::optional<int64_t> n) { offset_ = n; }

  void AddError(Error e) { errors_.push_back(std::move(e)); }
  const std::vector<Error>& errors() const { return errors_; }
  // The recorded errors as one error, texts joined by "; "; none when there is none.
  std::optional<Error> Err() const;

  // SELECT [DISTINCT] columns FROM table WHERE ... GROUP BY ... ORDER BY ... LIMIT/OFFSET.
  // An offset without a limit gets LIMIT 2147483647. Fails with Err() when errors were
  // recorded.
  Result<Statement> Build() const;
  // The statement as Build writes it, without testing the recorded errors.
  Statement BuildUnchecked() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;  // unless shared_columns_ is set
  std::shared_ptr<const SelectList> shared_columns_;
  bool distinct_ = false;
  std::vector<Cond> where_;
  std::vector<std::string> order_;
  std::vector<std::string> group_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  std::vector<Error> errors_;
};

// The assignments of the DO UPDATE SET of an upsert, or of an UPDATE. Assigning a column
// that already has an assignment replaces its value in place; NULLs are kept apart and
// written first.
class UpdateSet {
 public:
  UpdateSet(std::string table, std::vector<std::string> insert_columns)
      : table_(std::move(table)), columns_(std::move(insert_columns)) {}

  const std::string& table() const { return table_; }
  // The insert's columns (read by the actions, never changed by them).
  const std::vector<std::string>& Columns() const { return columns_; }

  UpdateSet& Set(const std::string& column, Arg v);
  UpdateSet& SetNull(const std::string& column);
  // column = excluded.column: the value proposed for insertion.
  UpdateSet& SetExcluded(const std::string& column);
  // column = table.column: the stored value.
  UpdateSet& SetIgnore(const std::string& column);
  // column = COALESCE(table.column, 0) + $n.
  UpdateSet& Add(const std::string& column, Arg v);
  // Appends to a JSON list: column = CASE WHEN column IS NULL OR column = 'null'::jsonb
  // THEN $n ELSE column || $m END, both parameters the list.
  UpdateSet& Append(const std::string& column, Arg v);
  // column = an expression rendered by `expr`.
  UpdateSet& SetExpr(const std::string& column, Cond expr);

  bool empty() const { return nulls_.empty() && sets_.empty(); }
  // "a" = NULL, ..., "b" = $1, ...; the parameters of a sensitive column are marked so.
  void Render(Builder& b) const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::string> nulls_;
  std::vector<std::pair<std::string, Cond>> sets_;
};

using UpdateAction = std::function<void(UpdateSet&)>;

// What the conflict options of one INSERT add up to.
struct ConflictRecord {
  std::vector<std::string> target_columns{};
  std::string target_constraint{};
  Cond target_where{};
  bool do_nothing = false;
  std::vector<UpdateAction> actions{};
  Cond update_where{};
};

// One option of an INSERT's conflict clause, applied to the statement's record in order.
using ConflictOption = std::function<void(ConflictRecord&)>;

ConflictOption ConflictColumns(std::vector<std::string> columns);
ConflictOption ConflictConstraint(std::string name);
ConflictOption ConflictWhere(Cond c);
ConflictOption UpdateWhere(Cond c);
ConflictOption DoNothing();
// Every insert column takes its proposed value.
ConflictOption ResolveWithNewValues();
// Every insert column keeps its stored value (a conflicting row still returns its id).
ConflictOption ResolveWithIgnore();
ConflictOption ResolveWith(UpdateAction fn);

// An INSERT of one or more rows over `columns`, each row one Arg per column, with an
// optional conflict clause and RETURNING of `returning`.
struct Insert {
  std::string table{};
  std::vector<std::string> columns{};
  std::vector<std::vector<Arg>> rows{};
  std::vector<ConflictOption> conflict{};
  std::vector<std::string> returning;
  // Sends the rows as one array parameter per column, read back with unnest, so that the
  // statement has as many parameters as columns, whatever the number of rows (libpq takes
  // at most 65535). Rows with a jsonb column are sent as VALUES all the same.
  bool as_arrays = false;
};
// The parameters of a sensitive column (a whole array with as_arrays) are marked so.
// Fails when the conflict clause is refused: a target given both ways, or DO UPDATE with
// no action.
Result<Statement> BuildInsert(const Insert& ins, ConflictRecord* record_out = nullptr);

// UPDATE table SET ... WHERE ...; `set` must not be empty.
Statement BuildUpdate(const std::string& table, const UpdateSet& set, const Cond& where);
// DELETE FROM table WHERE ...
Statement BuildDelete(const std::string& table, const Cond& where);

}  // namespace zv::store::sql
