// The reads: the query of records, the grouped and selected reads, the interceptors'
// runner, the scan of rows into records and the records' text and JSON forms.

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "internal/base/quote.h"
#include "store/detail/query.h"
#include "store/detail/record.h"
#include "store/driver.h"
#include "store/errors.h"

namespace zv::store::detail {

// Carries out an entity's reads and turns rows into records, text and JSON. A terminal operation
// of QueryCore first runs PrepareQuery, then passes through the interceptors to its own step,
// which builds a statement and runs it on the driver. Record reads go through Spec and
// AssignValues, grouped and selected ones through SqlQuery, SelectorCore::Statement and ScanRows.
// Operations write their limit and columns into the query context, which a plain copy of the query
// shares until DetachContext, so they stay set for later reads. Wrapping runs from the back of the
// list: with {A, B}, A is outermost and B sits next to the base step.
QuerierPtr Wrap(QuerierPtr q, const std::vector<InterceptorPtr>& inters) {
  for (size_t i = inters.size(); i-- > 0;) {
    if (inters[i]) q = inters[i]->Intercept(q);
  }
  return q;
}

// An interceptor may return any std::any in place of the base step's result, so the type is
// checked here and callers can cast without checking again. An empty std::any has type void and is
// refused like any other mismatch.
Result<std::any> WithInterceptors(const Context& ctx, Query& q, QuerierPtr base,
                                  const std::vector<InterceptorPtr>& inters,
                                  const std::type_info& want) {
  QuerierPtr qr = Wrap(std::move(base), inters);
  ZV_ASSIGN_OR_RETURN(std::any v, qr->Query(ctx, q));
  if (v.type() == want) return v;
  return Error(fmt::format("unexpected type {} returned from {}. expected type: {}",
                           TypeName(v.type()), TypeName(typeid(q)), TypeName(want)));
}

// The returned function keeps a reference to `decl`, so the declaration must outlive it. The
// position is only a hint that saves a search: it counts when the column declared there has the
// same name. Otherwise the name is looked up, and a name that is not declared, such as an
// aggregate's alias, gives nullopt.
graph::KindOf KindOf(const schema::Entity& decl) {
  return [&decl](int position, std::string_view column) -> std::optional<schema::Kind> {
    // A negative position turns into a huge size_t here, fails the bound check and falls through
    // to the lookup by name.
    const auto at = static_cast<size_t>(position);
    if (at < decl.columns.size()) {
      const schema::Field& f = decl.columns[at];
      if (f.column.size() == column.size() &&
          std::memcmp(f.column.data(), column.data(), column.size()) == 0) {
        return f.kind;
      }
    }
    if (const schema::Field* f = decl.Column(column)) return f->kind;
    return std::nullopt;
  };
}

// Builds the table-qualified columns once, in declaration order, as a shared list: Spec and
// SqlQuery hand out the same list for each read of whole records instead of building it again.
std::shared_ptr<const sql::SelectList> QualifiedColumns(const schema::Entity& decl) {
  std::vector<std::string> cols;
  cols.reserve(decl.columns.size());
  for (const schema::Field& f : decl.columns) {
    std::string c;
    sql::AppendColumn(c, decl.table, f.column);
    cols.push_back(std::move(c));
  }
  return sql::NewSelectList(std::move(cols));
}

// Gives the position in declaration order, which is also the index into the get and assign tables
// of EntityInfo, or -1 for an undeclared name. Callers must test for -1 before casting to size_t.
int ColumnIndex(const schema::Entity& decl, std::string_view column) {
  const auto& cols = decl.columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].column == column) return static_cast<int>(i);
  }
  return -1;
}

// The match is exact, without conversions: an int64 is refused for a bool column, and NULL matches
// no kind, so callers deal with NULL first.
bool HasKind(const schema::Field& f, const Value& v) {
  switch (f.kind) {
    case schema::Kind::kInt64:
      return std::holds_alternative<int64_t>(v);
    case schema::Kind::kTime:
      return std::holds_alternative<Time>(v);
    case schema::Kind::kString:
      return std::holds_alternative<std::string>(v);
    case schema::Kind::kBool:
      return std::holds_alternative<bool>(v);
    case schema::Kind::kJSON:
      return std::holds_alternative<std::vector<std::string>>(v);
    case schema::Kind::kEnum: {
      const auto* e = std::get_if<EnumValue>(&v);
      // Two enums both travel as EnumValue, so the enum type has to agree as well.
      return e != nullptr && e->type == f.enum_type;
    }
  }
  return false;
}

// A scanned enum cell is still plain text, so here a string is right for an enum column and an
// EnumValue is not; the other kinds follow HasKind.
bool HasScanKind(const schema::Field& f, const Value& v) {
  if (f.kind == schema::Kind::kEnum) return std::holds_alternative<std::string>(v);
  return HasKind(f, v);
}

// Fills one record from one scanned row, moving the cells out of `values`, so the row cannot be
// read again afterwards. On an error the cells before the failing one are already assigned.
// Surplus values beyond `columns` are ignored, while too few are refused before anything is
// written.
Result<void> AssignValues(const EntityInfo& info, void* rec,
                          const std::vector<std::string>& columns, std::vector<Value>& values) {
  if (values.size() < columns.size()) {
    return Error(
        fmt::format("mismatch number of scan values: {} != {}", values.size(), columns.size()));
  }
  const schema::Entity& decl = *info.decl;
  for (size_t i = 0; i < columns.size(); ++i) {
    // A read of whole records has the columns in column order. The names are compared by
    // hand: this runs for every cell, and std::string_view::compare is not always inlined.
    const std::string& name = columns[i];
    // Suppose the declaration is id, name, age. A full read matches at each position; a read of
    // id, age matches at 0, then finds age at position 1 where name is declared, and ColumnIndex
    // gives 2.
    const bool in_order = i < decl.columns.size() && decl.columns[i].column.size() == name.size() &&
                          std::memcmp(decl.columns[i].column.data(), name.data(), name.size()) == 0;
    int idx = in_order ? static_cast<int>(i) : ColumnIndex(decl, name);
    Value& v = values[i];
    // A column the entity does not declare is no error: its value is kept by name in the record's
    // map of selected values.
    if (idx < 0) {
      (*info.selected(rec))[columns[i]] = std::move(v);
      continue;
    }
    const schema::Field& f = decl.columns[static_cast<size_t>(idx)];
    // NULL has no kind and would fail the check below. The member keeps the value the record was
    // created with, except the id in column 0, which is set to 0 explicitly.
    if (IsNull(v)) {
      if (idx == 0) info.assign[0](rec, Value(int64_t{0}));
      continue;
    }
    // The kind is checked first, so the assigner runs only on a value of the column's scan kind;
    // it can still refuse the value, and both cases end in the same error.
    if (!HasScanKind(f, v) || !info.assign_moving[static_cast<size_t>(idx)](rec, v)) {
      return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), f.column));
    }
  }
  return Ok();
}

// Sensitive columns appear by name with a fixed mask, tested before the value is fetched, so their
// content never reaches the text. The mask is therefore the same whether the column is NULL or
// set.
std::string RecordString(const EntityInfo& info, const void* rec) {
  const schema::Entity& decl = *info.decl;
  std::string out = std::string(decl.name) + "(";
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    if (i > 0) out += ", ";
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) {
      out += std::string(f.column) + "=<sensitive>";
      continue;
    }
    Value v = info.get[i](rec);
    if (IsNull(v)) continue;
    out += std::string(f.column) + "=" + FormatValue(v);
  }
  return out + ")";
}

// Looks the column up by name and reads it through its getter. A NULL column is a successful
// result holding a null Value; only an undeclared name is an error.
Result<Value> RecordField(const EntityInfo& info, const void* rec, std::string_view column) {
  const std::vector<schema::Field>& cols = info.decl->columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].column == column) return info.get[i](rec);
  }
  return Error(fmt::format("unknown {} field {}", info.decl->name, column));
}

// Sensitive columns are left out altogether, unlike in RecordString. Empty values are dropped too:
// NULL, false, 0, an empty string and an empty list do not appear, so a reader cannot tell a
// missing member from an empty one.
std::string RecordJSON(const EntityInfo& info, const void* rec) {
  const schema::Entity& decl = *info.decl;
  std::vector<std::pair<std::string_view, Value>> members;
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) continue;
    Value v = info.get[i](rec);
    // A time value never counts as empty below, so this matters only for NULL: a required time
    // column is written even then, an optional one is dropped.
    bool always = f.kind == schema::Kind::kTime && !f.Has(schema::kOptional);
    bool empty = std::visit(
        [](const auto& x) -> bool {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>)
            return true;
          else if constexpr (std::is_same_v<X, bool>)
            return !x;
          else if constexpr (std::is_same_v<X, int64_t> || std::is_same_v<X, double>)
            return x == 0;
          else if constexpr (std::is_same_v<X, Time>)
            return false;
          else if constexpr (std::is_same_v<X, EnumValue>)
            return x.value.empty();
          else
            return x.empty();
        },
        v);
    if (empty && !always) continue;
    members.emplace_back(f.column, std::move(v));
  }
  return EncodeJSONObject(members);
}

// Moves a record read in a transaction onto the driver beneath it, so that later work through the
// record no longer uses the transaction. It changes the record's own config in place, and throws
// std::logic_error when the record's driver is not a TxDriver.
void RecordUnwrap(const EntityInfo& info, void* rec) {
  Config& config = *info.config(rec);
  auto* tx = dynamic_cast<TxDriver*>(config.driver.get());
  if (tx == nullptr) {
    throw std::logic_error(
        fmt::format("{}{} is not a transactional entity", kPrefix, info.decl->name));
  }
  config.driver = tx->base();
}

// Keeps a pointer to `info`, which must outlive the query and its copies; its address also serves
// as the entity's identity in OwnStep.
QueryCore::QueryCore(const EntityInfo& info, Config config, std::vector<InterceptorPtr> inters)
    : info_(&info),
      config_(std::move(config)),
      ctx_(std::make_shared<QueryContext>()),
      inters_(std::move(inters)) {
  ctx_->Type = std::string(info.decl->name);
}

// The limit is written into the query context and replaces one set earlier; it is not restored, so
// a later All on the same query also reads at most one record.
Result<std::any> QueryCore::FirstAny(const Context& ctx) {
  ctx_->Limit = 1;
  ZV_ASSIGN_OR_RETURN(std::any l, AllAny(SetContextOp(ctx, ctx_, "First")));
  if (info_->size(l) == 0) return NotFoundError::Make(info_->decl->label);
  return info_->take(l, 0);
}

Result<int64_t> QueryCore::FirstID(const Context& ctx) {
  ctx_->Limit = 1;
  ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(SetContextOp(ctx, ctx_, "FirstID")));
  if (ids.empty()) return NotFoundError::Make(info_->decl->label);
  return ids[0];
}

// Two rows are enough to tell one match from several: with five matching rows two are read and the
// result is NotSingularError. The limit of 2 stays on the query.
Result<std::any> QueryCore::OnlyAny(const Context& ctx) {
  ctx_->Limit = 2;
  ZV_ASSIGN_OR_RETURN(std::any l, AllAny(SetContextOp(ctx, ctx_, "Only")));
  size_t n = info_->size(l);
  if (n == 1) return info_->take(l, 0);
  if (n == 0) return NotFoundError::Make(info_->decl->label);
  return NotSingularError::Make(info_->decl->label);
}

// The same limit of 2 as in OnlyAny, on ids instead of whole records.
Result<int64_t> QueryCore::OnlyID(const Context& ctx) {
  ctx_->Limit = 2;
  ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(SetContextOp(ctx, ctx_, "OnlyID")));
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) return NotFoundError::Make(info_->decl->label);
  return NotSingularError::Make(info_->decl->label);
}

// The step of a terminal operation that runs beneath the interceptors, on the query they
// hand on (which must be a query of the same entity).
template <class F>
static QuerierPtr OwnStep(const EntityInfo& info, F run) {
  return std::make_shared<QuerierFunc>(
      [&info, run = std::move(run)](const Context& cc, Query& q) -> Result<std::any> {
        auto* typed = dynamic_cast<QueryCore*>(&q);
        // An interceptor may hand on another query object, and `run` then works on that one.
        // Entities are compared by the address of their description, so a query of another entity
        // is refused before its rows could be taken for this entity's records.
        if (typed == nullptr || &typed->info() != &info) {
          return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
        }
        return run(cc, *typed);
      });
}

// PrepareQuery comes before the interceptors are wrapped, so a Traverser's changes to the query
// are in place when SqlAll builds the statement.
Result<std::any> QueryCore::AllAny(const Context& ctx) {
  Context c = SetContextOp(ctx, ctx_, "All");
  ZV_TRY(PrepareQuery(c));
  auto base = OwnStep(*info_, [](const Context& cc, QueryCore& q) { return q.SqlAll(cc); });
  return WithInterceptors(c, *this, base, inters_, *info_->list_type);
}

Result<std::any> QueryCore::AllCountedAny(const Context& ctx, int64_t* total) {
  // Count runs on a clone because preparing it lets each Traverser change the query. Predicates
  // added for the count stay in the clone's list; on this query they would be applied a second
  // time when AllAny prepares it.
  if (!inters_.empty()) {
    // Each interceptor sees the two reads it would have seen without the pairing.
    ZV_ASSIGN_OR_RETURN(*total, CloneQuery()->Count(ctx));
    return AllAny(ctx);
  }
  // Without interceptors Count's and All's own steps are all that runs: their statements
  // may travel together.
  Context c = SetContextOp(ctx, ctx_, "All");
  // With no interceptors in the list, this only checks the selected columns.
  ZV_TRY(PrepareQuery(c));
  // ListSpec keeps a reference to this list and appends to it while rows arrive, so it must exist
  // before the call and stay in place until the call returns.
  std::any out = info_->new_list(0, config_);
  ZV_ASSIGN_OR_RETURN(*total,
                      graph::CountAndSelectRows(c, *config_.driver, CountSpec(), ListSpec(out)));
  return out;
}

Result<std::any> QueryCore::AllTotalledAny(const Context& ctx, const sql::Statement& total,
                                           int64_t* n) {
  if (!inters_.empty()) {
    // The total goes straight to the driver, so interceptors do not see it, and a filter that one
    // of them adds narrows the records but not this number.
    ZV_ASSIGN_OR_RETURN(*n, graph::ReadTotal(ctx, *config_.driver, total));
    return AllAny(ctx);
  }
  Context c = SetContextOp(ctx, ctx_, "All");
  ZV_TRY(PrepareQuery(c));
  std::any out = info_->new_list(0, config_);
  ZV_ASSIGN_OR_RETURN(*n, graph::TotalAndSelectRows(c, *config_.driver, total, ListSpec(out)));
  return out;
}

Result<std::vector<int64_t>> QueryCore::IDs(const Context& ctx) {
  Context c = SetContextOp(ctx, ctx_, "IDs");
  // The column must be added before the clone is made, since the selected read runs on the clone.
  // It also stays in this query's own column list after the call.
  ctx_->Fields.push_back("id");
  std::vector<int64_t> ids;
  SelectorCore select(CloneQuery(), SelectorCore::Kind::kSelect);
  ZV_TRY(select.Scan(c, &ids));
  return ids;
}

Result<int64_t> QueryCore::Count(const Context& ctx) {
  Context c = SetContextOp(ctx, ctx_, "Count");
  ZV_TRY(PrepareQuery(c));
  auto base = OwnStep(*info_, [](const Context& cc, QueryCore& q) -> Result<std::any> {
    ZV_ASSIGN_OR_RETURN(int64_t n, q.SqlCount(cc));
    return std::any(n);
  });
  ZV_ASSIGN_OR_RETURN(std::any n, WithInterceptors(c, *this, base, inters_, typeid(int64_t)));
  // The cast cannot throw: WithInterceptors has already refused any type but int64_t.
  return std::any_cast<int64_t>(n);
}

// Reads one id instead of counting, so the limit and column that FirstID sets remain on the query.
// Only a not-found error means false; any other failure is returned, never taken for absence.
Result<bool> QueryCore::Exist(const Context& ctx) {
  auto r = FirstID(SetContextOp(ctx, ctx_, "Exist"));
  if (r.ok()) return true;
  if (IsNotFound(r.error())) return false;
  return PrefixedWrap(r.error(), fmt::format("check existence: {}", r.error().message()));
}

// Must run before a statement is built. A null interceptor is an error here, although Wrap would
// skip it, and the first failure stops the read.
Result<void> QueryCore::PrepareQuery(const Context& ctx) {
  for (const InterceptorPtr& i : inters_) {
    if (!i) return Prefixed(fmt::format("uninitialized interceptor {}", kRuntimeHint));
    if (const auto* t = dynamic_cast<const Traverser*>(i.get())) ZV_TRY(t->Traverse(ctx, *this));
  }
  // Checked after the traversers, so columns they select are validated too.
  for (const std::string& f : ctx_->Fields) {
    if (info_->decl->Column(f) == nullptr) {
      return ValidationError::Make(f,
                                   Prefixed(fmt::format("invalid field {} for query", Quote(f))));
    }
  }
  return Ok();
}

// With selected columns, id always comes first and only once: Fields {name, id} gives id, name. A
// partly read record thus still has its id.
graph::QuerySpec QueryCore::Spec() const {
  graph::QuerySpec spec{.table = std::string(info_->decl->table)};
  if (ctx_->Fields.empty()) {
    spec.qualified = info_->qualified_columns;
  } else {
    spec.columns.emplace_back("id");
    for (const std::string& f : ctx_->Fields) {
      if (f != "id") spec.columns.push_back(f);
    }
  }
  spec.unique = ctx_->Unique.value_or(false);
  // An unset limit or offset becomes 0, so in this description it looks the same as an explicit 0;
  // SqlQuery keeps the two apart.
  spec.limit = ctx_->Limit.value_or(0);
  spec.offset = ctx_->Offset.value_or(0);
  // The description is run before this query changes or goes (by SqlAll, SqlCount and
  // AllCountedAny), so its steps read the query's lists rather than copies of them.
  if (!predicates_.empty()) {
    spec.predicate = [this](sql::Selector& s) {
      for (const auto& p : predicates_) p(s);
    };
  }
  if (!order_.empty()) {
    spec.order = [this](sql::Selector& s) {
      for (const auto& o : order_) o(s);
    };
  }
  spec.kind_of = KindOf(*info_->decl);
  return spec;
}

graph::QuerySpec QueryCore::ListSpec(std::any& out) {
  graph::QuerySpec spec = Spec();
  // Called once per row: it appends a new record carrying this query's config to `out`, then fills
  // it. Both this query and `out` must outlive the run.
  spec.assign = [this, &out](const std::vector<std::string>& cols, std::vector<Value>& vals) {
    return AssignValues(*info_, info_->append(out, config_), cols, vals);
  };
  return spec;
}

// The bare read, without PrepareQuery or interceptors; AllAny reaches it through OwnStep after
// both.
Result<std::any> QueryCore::SqlAll(const Context& ctx) {
  std::any out = info_->new_list(0, config_);
  ZV_TRY(graph::SelectRows(ctx, *config_.driver, ListSpec(out)));
  return out;
}

graph::QuerySpec QueryCore::CountSpec() const {
  graph::QuerySpec spec = Spec();
  // Replaces Spec's column list, which puts id first, with exactly the selected columns: for
  // Fields {name}, the spec holds name rather than id, name. Without selected columns both lists
  // are left empty.
  spec.columns = ctx_->Fields;
  spec.qualified.reset();
  if (!ctx_->Fields.empty()) spec.unique = ctx_->Unique.value_or(false);
  return spec;
}

Result<int64_t> QueryCore::SqlCount(const Context& ctx) {
  return graph::CountRows(ctx, *config_.driver, CountSpec());
}

// Unlike Spec, this adds no id to the selected columns: Fields {name} reads one column, which
// scans into a list of scalars.
sql::Selector QueryCore::SqlQuery() const {
  sql::Selector s{std::string(info_->decl->table)};
  if (ctx_->Fields.empty()) {
    s.ShareColumns(info_->qualified_columns);
  } else {
    std::vector<std::string> cols;
    cols.reserve(ctx_->Fields.size());
    for (const std::string& f : ctx_->Fields) cols.push_back(s.C(f));
    s.SetColumns(std::move(cols));
  }
  s.SetDistinct(ctx_->Unique.value_or(false));
  for (const auto& p : predicates_) p(s);
  for (const auto& o : order_) o(s);
  // Set only when given, so an explicit 0 reaches the selector.
  if (ctx_->Offset) s.SetOffset(*ctx_->Offset);
  if (ctx_->Limit) s.SetLimit(*ctx_->Limit);
  return s;
}

Result<void> QueryCore::ScanRows(const Context& ctx, const sql::Statement& st,
                                 const RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(pg::Rows rows, config_.driver->Query(ctx, st));
  if (rows.size() == 0) return Ok();
  graph::RowScanner scan(rows, KindOf(*info_->decl));
  // One buffer serves all rows, so the sink may move values out but must not keep references to
  // it. If a row fails, earlier rows have already gone to the sink; RunScan collects them in a
  // list of its own and leaves the caller's target unchanged.
  std::vector<Value> vals;
  for (int i = 0; i < rows.size(); ++i) {
    ZV_TRY(scan.Scan(i, &vals));
    ZV_TRY(sink(scan.names(), vals));
  }
  return Ok();
}

Result<sql::Statement> SelectorCore::Statement(QueryCore& root) const {
  sql::Selector s = root.SqlQuery();
  std::vector<std::string> aggs;
  if (kind_ == Kind::kSelect) {
    // The functions get the selector itself, so they run after SqlQuery has set it up and before
    // the column list is settled.
    for (const auto& fn : fns_) aggs.push_back(fn(s));
    if (!aggs.empty()) {
      // Without selected columns the aggregates replace the entity's full column list; otherwise
      // they follow the chosen ones, so Fields {name} and one aggregate give two columns.
      if (root.query_context()->Fields.empty()) {
        s.SetColumns(std::move(aggs));
      } else {
        for (auto& a : aggs) s.AppendSelect(std::move(a));
      }
    }
    return s.BuildUnchecked();
  }
  // Emptied so that the check below can tell whether an aggregate function put columns on the
  // selector itself. If one did, those columns stand and the returned expressions are not added.
  s.SetColumns({});
  for (const auto& fn : fns_) aggs.push_back(fn(s));
  std::vector<std::string> group;
  for (const std::string& f : query_->query_context()->Fields) group.push_back(s.C(f));
  if (s.columns().empty()) {
    // Grouped columns come first and aggregates after them, in the order they were added: grouping
    // by status with one aggregate yields status, then the aggregate. `group` is copied because
    // GROUP BY still needs it.
    std::vector<std::string> cols = group;
    cols.insert(cols.end(), aggs.begin(), aggs.end());
    s.SetColumns(std::move(cols));
  }
  s.GroupBy(std::move(group));
  return s.Build();
}

// Refuses before anything is read, since a scalar holds one column. Only selected or grouped
// columns are counted, so a read of a lone aggregate counts 0 and passes.
template <class T>
Result<std::vector<T>> SelectorCore::List(const Context& ctx, std::string_view name) {
  if (FieldCount() > 1) {
    return Prefixed(fmt::format("{} is not achievable when selecting more than 1 field", name));
  }
  std::vector<T> out;
  ZV_TRY(Scan(ctx, &out));
  return out;
}

// Sets no limit, so all rows are read before the count is checked. No row is NotFoundError; two or
// more are an error that states how many came.
template <class T>
Result<T> SelectorCore::One(const Context& ctx, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(std::vector<T> l, List<T>(ctx, name));
  if (l.size() == 1) return std::move(l[0]);
  if (l.empty()) return NotFoundError::Make(query_->info().decl->label);
  return Prefixed(fmt::format("{} returned {} results when one was expected", name, l.size()));
}

Result<std::vector<std::string>> SelectorCore::Strings(const Context& ctx) {
  return List<std::string>(ctx, "Strings");
}
Result<std::vector<int64_t>> SelectorCore::Ints(const Context& ctx) {
  return List<int64_t>(ctx, "Ints");
}
Result<std::vector<double>> SelectorCore::Float64s(const Context& ctx) {
  return List<double>(ctx, "Float64s");
}
Result<std::vector<bool>> SelectorCore::Bools(const Context& ctx) {
  return List<bool>(ctx, "Bools");
}
// The single-value readers pass the plural name, so their error texts say Strings, Ints, Float64s
// or Bools.
Result<std::string> SelectorCore::String(const Context& ctx) {
  return One<std::string>(ctx, "Strings");
}
Result<int64_t> SelectorCore::Int(const Context& ctx) { return One<int64_t>(ctx, "Ints"); }
Result<double> SelectorCore::Float64(const Context& ctx) { return One<double>(ctx, "Float64s"); }
Result<bool> SelectorCore::Bool(const Context& ctx) { return One<bool>(ctx, "Bools"); }

}  // namespace zv::store::detail
