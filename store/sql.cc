/*
 * Turns conditions, column lists and assignments into PostgreSQL text plus the list of arguments
 * that text refers to. Condition makers return closures owning their names and values; nothing is
 * written until a build function calls them with a Builder. Each Param call appends one argument
 * and writes its number, so the order of rendering fixes the numbering. Selector, UpdateSet and
 * ConflictRecord gather their parts first, and the build functions then write the clauses in the
 * order SQL needs. The sensitive mark travels with each argument, set when a condition is made or
 * while a statement is rendered, and LogArg reads it.
 */
#include "store/sql.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "internal/base/time.h"
#include "store/schema/schema.h"

namespace zv::store::sql {
namespace {

std::string FormatTimestamptz(Time t) {
  // "YYYY-MM-DD HH:MM:SS.ffffff+00": parameters carry many of them.
  std::string out;
  // 19 characters of date and time plus the 10 of the tail.
  out.reserve(29);
  AppendDateTime(out, t, ' ');
  // Flooring, unlike truncation, keeps the remainder non-negative before the epoch: a quarter
  // second before it gives 750000, not -250000.
  auto us = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  char tail[10] = {'.', '0', '0', '0', '0', '0', '0', '+', '0', '0'};
  // Fills the digits from right to left, leaving the dot and "+00" alone; 42 becomes ".000042+00".
  for (int i = 6; i > 0; --i, us /= 10) tail[i] = static_cast<char>('0' + us % 10);
  out.append(tail, sizeof tail);
  return out;
}

// Base of the comparisons and LIKE forms. The operator is copied into a string because the closure
// may run long after the caller's view has gone.
Cond Compare(std::string table, std::string column, std::string_view op, Arg v) {
  // Must come before the moves below, which empty table and column. The OR keeps a mark the caller
  // has already set.
  v.sensitive = v.sensitive || SensitiveColumn(table, column);
  return [table = std::move(table), column = std::move(column), op = std::string(op),
          v = std::move(v)](Builder& b) {
    // Param gets a copy of v, so the same condition can be rendered more than once.
    b.Column(table, column).Raw(" ").Raw(op).Raw(" ").Param(v);
  };
}

std::string EscapeLike(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Backslash is the default escape of LIKE, so it needs escaping too: a value ending in one
    // would otherwise turn the closing % of a pattern into a literal. "50%_a" becomes "50\%\_a".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string LowerASCII(std::string_view v) {
  // ILIKE folds case on the server; lower-casing ASCII here keeps the pattern's form
  // stable for readers of the statement.
  std::string out(v);
  // tolower is undefined for negative values, which a plain char above 127 may be; hence the cast
  // to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Cond Like(std::string table, std::string column, std::string_view op, std::string pattern) {
  return Compare(std::move(table), std::move(column), op, ArgOf(std::move(pattern)));
}

// The parentheses keep a group whole when it lands beside other operators: a with Or(b, c) under
// And gives (a AND (b OR c)). A lone condition gets none, so code placing it under a tighter
// operator must add its own, as Not does.
Cond Join(std::vector<Cond> conds, std::string_view sep) {
  if (conds.size() == 1) return std::move(conds[0]);
  return [conds = std::move(conds), sep = std::string(sep)](Builder& b) {
    b.Raw("(");
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i > 0) b.Raw(sep);
      conds[i](b);
    }
    b.Raw(")");
  };
}

}  // namespace

Arg ArgOf(Value v) {
  // Stays text for strings, enums and NULL, which none of the tests below match.
  ArgType t = ArgType::kText;
  if (std::holds_alternative<bool>(v)) t = ArgType::kBool;
  if (std::holds_alternative<int64_t>(v)) t = ArgType::kInt8;
  if (std::holds_alternative<double>(v)) t = ArgType::kFloat8;
  if (std::holds_alternative<Time>(v)) t = ArgType::kTimestamptz;
  if (std::holds_alternative<std::vector<std::string>>(v)) t = ArgType::kJsonb;
  return Arg{std::move(v), t, {}, false};
}

// The type is taken as given and not checked against the value held.
Arg TypedArg(Value v, ArgType type) { return Arg{std::move(v), type, {}, false}; }

// The scalar slot stays at its default; the code for array types reads elems instead.
Arg ArrayArg(std::vector<Value> elems, ArgType type) {
  return Arg{Value(), type, std::move(elems), false};
}

ArgType ArrayTypeOf(const Value& v) {
  if (std::holds_alternative<bool>(v)) return ArgType::kBoolArray;
  if (std::holds_alternative<int64_t>(v)) return ArgType::kInt8Array;
  if (std::holds_alternative<double>(v)) return ArgType::kFloat8Array;
  if (std::holds_alternative<Time>(v)) return ArgType::kTimestamptzArray;
  // Also reached for NULL, so a caller choosing the type from a sample element should pick one
  // that is not NULL.
  return ArgType::kTextArray;
}

std::string WireText(const Value& v) {
  struct Visitor {
    // Same text as an empty string, so callers must test for NULL first, as FormatArg does.
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    // fmt's plain form is the shortest text that reads back as the same double: 0.1 gives "0.1".
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Time t) const { return FormatTimestamptz(t); }
    std::string operator()(const std::vector<std::string>& l) const { return EncodeJSONStrings(l); }
    std::string operator()(const EnumValue& e) const { return e.value; }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatArg(const Arg& a) {
  auto one = [](const Value& v) -> std::string {
    if (IsNull(v)) return "NULL";
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<EnumValue>(v) ||
        std::holds_alternative<std::vector<std::string>>(v)) {
      // Inner quotes are left as they are; this form is for reading, not for use as SQL.
      return "'" + WireText(v) + "'";
    }
    return WireText(v);
  };
  // The type decides, not whether elems is filled, so an empty array prints as {} rather than as
  // the unused scalar.
  switch (a.type) {
    case ArgType::kTextArray:
    case ArgType::kInt8Array:
    case ArgType::kTimestamptzArray:
    case ArgType::kBoolArray:
    case ArgType::kFloat8Array: {
      std::string out = "{";
      for (size_t i = 0; i < a.elems.size(); ++i) {
        if (i > 0) out += ",";
        out += one(a.elems[i]);
      }
      return out + "}";
    }
    default:
      return one(a.value);
  }
}

std::string LogArg(const Arg& a) { return a.sensitive ? "<sensitive>" : FormatArg(a); }

// Scans the schema's entities and lets the first one with this table name decide. An unknown table
// or column counts as not sensitive.
bool SensitiveColumn(std::string_view table, std::string_view column) {
  for (const schema::Entity* e : schema::Entities()) {
    if (e->table != table) continue;
    const schema::Field* f = e->Column(column);
    return f != nullptr && f->Has(schema::kSensitive);
  }
  return false;
}

void AppendIdent(std::string& out, std::string_view name) {
  // Names without a quote (all of the schema's) go in one piece.
  out.push_back('"');
  for (size_t at = 0;;) {
    size_t q = name.find('"', at);
    if (q == std::string_view::npos) {
      out.append(name.substr(at));
      break;
    }
    // Copies up to and including the quote, then adds a second one: a"b is written as "a""b". The
    // search resumes after the original quote, so the added one is never seen again.
    out.append(name.substr(at, q + 1 - at));
    out.push_back('"');
    at = q + 1;
  }
  out.push_back('"');
}

void AppendColumn(std::string& out, std::string_view table, std::string_view column) {
  // The 5 extra bytes are four quotes and the dot.
  out.reserve(out.size() + table.size() + column.size() + 5);
  AppendIdent(out, table);
  out.push_back('.');
  AppendIdent(out, column);
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendIdent(out, name);
  return out;
}

Builder& Builder::Ident(std::string_view name) {
  AppendIdent(sql_, name);
  return *this;
}

Builder& Builder::Column(std::string_view table, std::string_view column) {
  AppendColumn(sql_, table, column);
  return *this;
}

Builder& Builder::Int(int64_t n) {
  // The longest int64_t, the minimum, takes 20 characters, so to_chars cannot run out of room and
  // its error code needs no test.
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, n).ptr;
  sql_.append(num, static_cast<size_t>(end - num));
  return *this;
}

Builder& Builder::Param(Arg a) {
  // Pushed before the number is written, so the new size is the 1-based number: the first call
  // writes $1. Binding an equal value again still takes a new number.
  args_.push_back(std::move(a));
  sql_.push_back('$');
  return Int(static_cast<int64_t>(args_.size()));
}

// Callers note args().size() before rendering a value and pass it here afterwards, which covers
// just the parameters that value added.
void Builder::MarkSensitive(size_t from) {
  for (size_t i = from; i < args_.size(); ++i) args_[i].sensitive = true;
}

// With a NULL argument the comparison yields NULL and matches no row; use IsNull to find NULLs.
Cond EQ(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), "=", std::move(v));
}
// Rows whose column is NULL do not match either, since NULL <> x is NULL.
Cond NEQ(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), "<>", std::move(v));
}
Cond GT(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), ">", std::move(v));
}
Cond GTE(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), ">=", std::move(v));
}
Cond LT(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), "<", std::move(v));
}
Cond LTE(std::string t, std::string c, Arg v) {
  return Compare(std::move(t), std::move(c), "<=", std::move(v));
}

Cond In(std::string table, std::string column, Arg array) {
  // Looks at elems only, so a scalar Arg passed here also becomes FALSE.
  if (array.elems.empty()) return False();
  // Read before the moves below empty the names.
  array.sensitive = array.sensitive || SensitiveColumn(table, column);
  return [table = std::move(table), column = std::move(column), a = std::move(array)](Builder& b) {
    b.Column(table, column).Raw(" = ANY(").Param(a).Raw(")");
  };
}

Cond NotIn(std::string table, std::string column, Arg array) {
  // An empty list matches rows with a NULL column as well, while a non-empty one leaves them out,
  // because NOT (NULL = ANY(...)) is NULL.
  if (array.elems.empty()) return [](Builder& b) { b.Raw("TRUE"); };
  return Not(In(std::move(table), std::move(column), std::move(array)));
}

Cond IsNull(std::string table, std::string column) {
  return [table = std::move(table), column = std::move(column)](Builder& b) {
    b.Column(table, column).Raw(" IS NULL");
  };
}

Cond NotNull(std::string table, std::string column) {
  return [table = std::move(table), column = std::move(column)](Builder& b) {
    b.Column(table, column).Raw(" IS NOT NULL");
  };
}

std::string ContainsFoldPattern(std::string_view v) {
  // The wildcards are added after escaping, so they alone act as such: "50%_Off" gives
  // "%50\%\_off%".
  return "%" + EscapeLike(LowerASCII(v)) + "%";
}

Cond ContainsFold(std::string t, std::string c, std::string_view v) {
  return Like(std::move(t), std::move(c), "ILIKE", ContainsFoldPattern(v));
}
Cond Contains(std::string t, std::string c, std::string_view v) {
  return Like(std::move(t), std::move(c), "LIKE", "%" + EscapeLike(v) + "%");
}
Cond HasPrefix(std::string t, std::string c, std::string_view v) {
  return Like(std::move(t), std::move(c), "LIKE", EscapeLike(v) + "%");
}
Cond HasSuffix(std::string t, std::string c, std::string_view v) {
  return Like(std::move(t), std::move(c), "LIKE", "%" + EscapeLike(v));
}
Cond EqualFold(std::string t, std::string c, std::string_view v) {
  // Without wildcards ILIKE must match the whole value. Escaping still matters: a bare "a_b" would
  // also match "axb".
  return Like(std::move(t), std::move(c), "ILIKE", EscapeLike(LowerASCII(v)));
}

Cond And(std::vector<Cond> conds) { return Join(std::move(conds), " AND "); }
Cond Or(std::vector<Cond> conds) { return Join(std::move(conds), " OR "); }

Cond Not(Cond c) {
  return [c = std::move(c)](Builder& b) {
    // NOT binds tighter than AND and OR, and the inner condition may be bare, as the one from
    // WhereCond is.
    b.Raw("NOT (");
    c(b);
    b.Raw(")");
  };
}

Cond False() {
  return [](Builder& b) { b.Raw("FALSE"); };
}

std::string Selector::C(std::string_view column) const {
  std::string out;
  AppendColumn(out, table_, column);
  return out;
}

void Selector::SetColumns(std::vector<std::string> exprs) {
  columns_ = std::move(exprs);
  // columns() prefers the shared list, so leaving it set would hide the new expressions.
  shared_columns_.reset();
}

std::shared_ptr<const SelectList> NewSelectList(std::vector<std::string> exprs) {
  auto out = std::make_shared<SelectList>();
  for (size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out->text += ", ";
    out->text += exprs[i];
  }
  // Moved only after the loop above has read the expressions for the text.
  out->exprs = std::move(exprs);
  return out;
}

void Selector::ShareColumns(std::shared_ptr<const SelectList> list) {
  // Passing a null list therefore leaves no columns at all, and the statement selects *.
  columns_.clear();
  shared_columns_ = std::move(list);
}

void Selector::AppendSelect(std::string expr) {
  // The shared list is const and may serve other selectors, so the first append copies its
  // expressions and drops the share. BuildUnchecked then joins them one by one, as the ready-made
  // text would lack the new one.
  if (shared_columns_) {
    columns_ = shared_columns_->exprs;
    shared_columns_.reset();
  }
  columns_.push_back(std::move(expr));
}

// The result copies the conditions, so later Where calls do not change it. The empty function
// returned for no conditions is what BuildUpdate and BuildDelete test for.
Cond Selector::WhereCond() const {
  if (where_.empty()) return nullptr;
  if (where_.size() == 1) return where_[0];
  // Written without outer parentheses; whoever sets this beside an OR must add them.
  return [conds = where_](Builder& b) {
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i > 0) b.Raw(" AND ");
      conds[i](b);
    }
  };
}

std::optional<Error> Selector::Err() const {
  if (errors_.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i].message();
  }
  return Error(std::move(text));
}

Result<Statement> Selector::Build() const {
  if (auto err = Err()) return *err;
  return BuildUnchecked();
}

Statement Selector::BuildUnchecked() const {
  const std::vector<std::string>& columns = this->columns();
  // Only an estimate to save reallocations; the text may outgrow it without harm.
  size_t size = 32 + table_.size();
  if (shared_columns_) {
    size += shared_columns_->text.size();
  } else {
    for (const std::string& c : columns) size += c.size() + 2;
  }
  Builder b(size + 64 * where_.size());
  b.Raw("SELECT ");
  if (distinct_) b.Raw("DISTINCT ");
  if (columns.empty()) {
    b.Raw("*");
  } else if (shared_columns_) {
    b.Raw(shared_columns_->text);
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) b.Raw(", ");
      b.Raw(columns[i]);
    }
  }
  b.Raw(" FROM ").Ident(table_);
  // As WhereCond() renders them, without copying the conditions.
  for (size_t i = 0; i < where_.size(); ++i) {
    // Conditions go in bare. Or() brackets itself, but a hand-written closure containing OR must
    // bring its own parentheses.
    b.Raw(i == 0 ? " WHERE " : " AND ");
    where_[i](b);
  }
  if (!group_.empty()) {
    b.Raw(" GROUP BY ");
    for (size_t i = 0; i < group_.size(); ++i) {
      if (i > 0) b.Raw(", ");
      // Group and order terms are written as they come, so they must already be quoted SQL, such
      // as the result of C().
      b.Raw(group_[i]);
    }
  }
  if (!order_.empty()) {
    b.Raw(" ORDER BY ");
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) b.Raw(", ");
      b.Raw(order_[i]);
    }
  }
  // Tests presence, not value: a limit of 0 is written as LIMIT 0.
  if (limit_) {
    b.Raw(" LIMIT ").Int(*limit_);
  } else if (offset_) {
    b.Raw(" LIMIT 2147483647");
  }
  if (offset_) b.Raw(" OFFSET ").Int(*offset_);
  return b.Take();
}

namespace {
// Keeps one entry per column in this list, since PostgreSQL refuses a SET that assigns a column
// twice. After a and b, a new value for a still renders ahead of b.
void Assign(std::vector<std::pair<std::string, Cond>>& sets, const std::string& column, Cond v) {
  for (auto& [c, val] : sets) {
    if (c == column) {
      val = std::move(v);
      return;
    }
  }
  sets.emplace_back(column, std::move(v));
}
}  // namespace

UpdateSet& UpdateSet::Set(const std::string& column, Arg v) {
  Assign(sets_, column, [v = std::move(v)](Builder& b) { b.Param(v); });
  return *this;
}

UpdateSet& UpdateSet::SetNull(const std::string& column) {
  nulls_.push_back(column);
  return *this;
}

UpdateSet& UpdateSet::SetExcluded(const std::string& column) {
  // PostgreSQL knows the excluded row only inside ON CONFLICT DO UPDATE, so this does not belong
  // in a plain UPDATE.
  Assign(sets_, column, [column](Builder& b) { b.Raw("\"excluded\".").Ident(column); });
  return *this;
}

UpdateSet& UpdateSet::SetIgnore(const std::string& column) {
  // The table name is needed: in an upsert a bare column could mean the stored row or the excluded
  // one.
  Assign(sets_, column, [t = table_, column](Builder& b) { b.Column(t, column); });
  return *this;
}

UpdateSet& UpdateSet::Add(const std::string& column, Arg v) {
  Assign(sets_, column, [t = table_, column, v = std::move(v)](Builder& b) {
    // NULL + 5 would stay NULL; with COALESCE an unset counter becomes 5.
    b.Raw("COALESCE(").Column(t, column).Raw(", 0) + ").Param(v);
  });
  return *this;
}

UpdateSet& UpdateSet::Append(const std::string& column, Arg v) {
  // A stored JSON null is replaced, not extended: null || '["a"]' would give [null, "a"].
  Assign(sets_, column, [t = table_, column, v = std::move(v)](Builder& b) {
    // v is bound twice because each Param call takes its own number: as the first assignment it
    // uses $1 and $2. For a stored ["a"] and v ["b"] the result is ["a", "b"].
    b.Raw("CASE WHEN ").Column(t, column).Raw(" IS NULL OR ").Column(t, column);
    b.Raw(" = 'null'::jsonb THEN ").Param(v).Raw(" ELSE ").Column(t, column).Raw(" || ");
    b.Param(v).Raw(" END");
  });
  return *this;
}

UpdateSet& UpdateSet::SetExpr(const std::string& column, Cond expr) {
  Assign(sets_, column, std::move(expr));
  return *this;
}

// NULLs take no parameters, so the numbering starts with the first entry of sets_. An empty set
// writes nothing, which would leave a bare SET; callers need to test empty() first.
void UpdateSet::Render(Builder& b) const {
  bool first = true;
  for (const std::string& c : nulls_) {
    if (!first) b.Raw(", ");
    first = false;
    b.Ident(c).Raw(" = NULL");
  }
  for (const auto& [c, v] : sets_) {
    if (!first) b.Raw(", ");
    first = false;
    b.Ident(c).Raw(" = ");
    // Taken before the value is rendered, so the mark covers this column's parameters, including
    // those of a SetExpr closure, and not those of earlier ones.
    size_t from = b.args().size();
    v(b);
    if (SensitiveColumn(table_, c)) b.MarkSensitive(from);
  }
}

ConflictOption ConflictColumns(std::vector<std::string> columns) {
  // Copies rather than moves, so one option can serve several statements. A later target of the
  // same kind replaces the earlier one.
  return [columns = std::move(columns)](ConflictRecord& r) { r.target_columns = columns; };
}
ConflictOption ConflictConstraint(std::string name) {
  return [name = std::move(name)](ConflictRecord& r) { r.target_constraint = name; };
}
// Belongs to the conflict target and is written before DO, where PostgreSQL uses it to infer a
// partial unique index. UpdateWhere instead goes after the SET list and filters which conflicting
// rows get updated.
ConflictOption ConflictWhere(Cond c) {
  return [c = std::move(c)](ConflictRecord& r) { r.target_where = c; };
}
ConflictOption UpdateWhere(Cond c) {
  return [c = std::move(c)](ConflictRecord& r) { r.update_where = c; };
}
ConflictOption DoNothing() {
  // Takes precedence over any actions in the record, which are then not run.
  return [](ConflictRecord& r) { r.do_nothing = true; };
}
ConflictOption ResolveWithNewValues() {
  return [](ConflictRecord& r) {
    // Deferred because the insert's columns are known only once BuildInsert makes the UpdateSet.
    r.actions.push_back([](UpdateSet& u) {
      // Looping over Columns() is sound here since SetExcluded changes only the assignments.
      for (const std::string& c : u.Columns()) u.SetExcluded(c);
    });
  };
}
ConflictOption ResolveWithIgnore() {
  return [](ConflictRecord& r) {
    r.actions.push_back([](UpdateSet& u) {
      for (const std::string& c : u.Columns()) u.SetIgnore(c);
    });
  };
}
ConflictOption ResolveWith(UpdateAction fn) {
  // Actions run in the order added, so a later one can override: after ResolveWithNewValues, an
  // Add on one column replaces just that column's excluded value.
  return [fn = std::move(fn)](ConflictRecord& r) { r.actions.push_back(fn); };
}

namespace {

// ") SELECT * FROM unnest($1, $2, ...)" with column i's values as parameter i. False, and
// nothing written, when a column has no array type.
bool RenderUnnest(const Insert& ins, Builder& b) {
  // All types are settled before any text is written, so that a refusal leaves the builder
  // untouched and BuildInsert can go on with VALUES.
  std::vector<ArgType> types;
  for (size_t c = 0; c < ins.columns.size(); ++c) {
    // The first row speaks for the whole column: the other rows must hold the same type there, and
    // each needs a cell for every column, as the indexing is unchecked.
    ArgType t = ins.rows.empty() ? ArgType::kText : ins.rows[0][c].type;
    switch (t) {
      case ArgType::kText:
        types.push_back(ArgType::kTextArray);
        break;
      case ArgType::kInt8:
        types.push_back(ArgType::kInt8Array);
        break;
      case ArgType::kBool:
        types.push_back(ArgType::kBoolArray);
        break;
      case ArgType::kFloat8:
        types.push_back(ArgType::kFloat8Array);
        break;
      case ArgType::kTimestamptz:
        types.push_back(ArgType::kTimestamptzArray);
        break;
      default:
        return false;
    }
  }
  // The leading parenthesis closes the column list that BuildInsert opened.
  b.Raw(") SELECT * FROM unnest(");
  for (size_t c = 0; c < ins.columns.size(); ++c) {
    std::vector<Value> elems;
    elems.reserve(ins.rows.size());
    Arg array = ArrayArg({}, types[c]);
    array.sensitive = SensitiveColumn(ins.table, ins.columns[c]);
    // Turns rows into columns: ("a", 1), ("b", 2) become $1 = {'a','b'} and $2 = {1,2}.
    for (const auto& row : ins.rows) {
      elems.push_back(row[c].value);
      // The array is logged as one argument, so a single sensitive cell hides all of it.
      array.sensitive = array.sensitive || row[c].sensitive;
    }
    array.elems = std::move(elems);
    if (c > 0) b.Raw(", ");
    b.Param(std::move(array));
  }
  b.Raw(")");
  return true;
}

}  // namespace

Result<Statement> BuildInsert(const Insert& ins, ConflictRecord* record_out) {
  Builder b;
  b.Raw("INSERT INTO ").Ident(ins.table);
  // Any rows are ignored here; DEFAULT VALUES inserts exactly one row.
  if (ins.columns.empty()) {
    b.Raw(" DEFAULT VALUES");
  } else {
    b.Raw(" (");
    for (size_t i = 0; i < ins.columns.size(); ++i) {
      if (i > 0) b.Raw(", ");
      b.Ident(ins.columns[i]);
    }
    if (!ins.as_arrays || !RenderUnnest(ins, b)) {
      // Looked up once per column instead of once per cell, as each lookup scans the schema.
      std::vector<bool> sensitive;
      for (const std::string& c : ins.columns) sensitive.push_back(SensitiveColumn(ins.table, c));
      b.Raw(") VALUES ");
      for (size_t r = 0; r < ins.rows.size(); ++r) {
        if (r > 0) b.Raw(", ");
        b.Raw("(");
        for (size_t i = 0; i < ins.rows[r].size(); ++i) {
          if (i > 0) b.Raw(", ");
          size_t from = b.args().size();
          // Numbered row by row: two rows of two columns give ($1, $2), ($3, $4).
          b.Param(ins.rows[r][i]);
          if (i < sensitive.size() && sensitive[i]) b.MarkSensitive(from);
        }
        b.Raw(")");
      }
    }
  }
  if (!ins.conflict.empty()) {
    ConflictRecord rec;
    for (const ConflictOption& opt : ins.conflict) {
      // An empty function is skipped, since calling it would throw.
      if (opt) opt(rec);
    }
    // PostgreSQL accepts one form of conflict target, either columns or a constraint name.
    if (!rec.target_columns.empty() && !rec.target_constraint.empty()) {
      return Error("sql: conflict target given both as columns and as a constraint");
    }
    b.Raw(" ON CONFLICT");
    if (!rec.target_columns.empty()) {
      b.Raw(" (");
      for (size_t i = 0; i < rec.target_columns.size(); ++i) {
        if (i > 0) b.Raw(", ");
        b.Ident(rec.target_columns[i]);
      }
      b.Raw(")");
    } else if (!rec.target_constraint.empty()) {
      b.Raw(" ON CONSTRAINT ").Ident(rec.target_constraint);
    }
    if (rec.target_where) {
      b.Raw(" WHERE ");
      rec.target_where(b);
    }
    if (rec.do_nothing) {
      b.Raw(" DO NOTHING");
    } else {
      if (rec.actions.empty()) return Error("sql: missing action for ON CONFLICT DO UPDATE");
      UpdateSet set(ins.table, ins.columns);
      for (const UpdateAction& a : rec.actions) a(set);
      // Actions may run and still assign nothing, so the set is tested again after them.
      if (set.empty()) return Error("sql: missing action for ON CONFLICT DO UPDATE");
      b.Raw(" DO UPDATE SET ");
      set.Render(b);
      if (rec.update_where) {
        b.Raw(" WHERE ");
        rec.update_where(b);
      }
    }
    // Reached only when the clause was accepted; without conflict options, or on an error, the
    // caller's record stays as it was.
    if (record_out != nullptr) *record_out = rec;
  }
  // After DO NOTHING, PostgreSQL returns no row for a conflicting one, so fewer rows may come back
  // than were sent.
  if (!ins.returning.empty()) {
    b.Raw(" RETURNING ");
    for (size_t i = 0; i < ins.returning.size(); ++i) {
      if (i > 0) b.Raw(", ");
      b.Ident(ins.returning[i]);
    }
  }
  return b.Take();
}

Statement BuildUpdate(const std::string& table, const UpdateSet& set, const Cond& where) {
  Builder b;
  b.Raw("UPDATE ").Ident(table).Raw(" SET ");
  // Rendered before the condition, so its parameters come first: with two bound assignments, the
  // condition starts at $3.
  set.Render(b);
  // An empty condition means no WHERE, and the update then reaches every row of the table.
  if (where) {
    b.Raw(" WHERE ");
    where(b);
  }
  return b.Take();
}

Statement BuildDelete(const std::string& table, const Cond& where) {
  Builder b;
  b.Raw("DELETE FROM ").Ident(table);
  // As in BuildUpdate, an empty condition applies to the whole table: every row is deleted.
  if (where) {
    b.Raw(" WHERE ");
    where(b);
  }
  return b.Take();
}

}  // namespace zv::store::sql
