#pragma once

// The generic entity store. Every behaviour of the five entity families is written here
// once, as templates over an entity's traits, and each entity adds only its record struct,
// its traits and thin façade types that carry the given names as one-line forwarders.
//
// How to add an entity `Foo` (see store/link.h, the complete example):
//  1. Declare its columns in store/schema/schema.cc (kinds, flags, defaults, validators,
//     indexes); the migrator and the column checks pick them up from there.
//  2. In store/foo.h: the record `struct Foo` (public members named as the columns, a
//     `Config config` first and `SelectValues select_values` last), forward declarations of
//     the façades, and `struct FooEntity` with
//       - `using Record = Foo; using Mutation = FooMutation; using Create = FooCreate; ...`
//         for every façade (Create, CreateBulk, Upsert, UpsertOne, UpsertBulk, Query,
//         GroupBy, Select, Update, UpdateOne, Delete, DeleteOne, Client), plus
//         `using Predicate = predicate::Foo; using Root = store::Client; using RootTx =
//         store::Tx;`
//       - `static const schema::Entity& Decl()` (schema::Foo()) and
//         `static const std::vector<FieldAccess<Foo>>& Access()` with one
//         `Member<&Foo::column>()` per column, id first, in column order;
//       - `static constexpr auto kHooks = &Hooks::Foo, kInters = &Inters::Foo;`
//       - one typed handle per column: `static constexpr store::Field<std::string> kName{3};`
//         (the index is the column's position, id = 0; nillable columns carry their
//         record type as the second argument: `store::Field<Time, std::optional<Time>>`).
//  3. The façades derive from the templates below and inherit their constructors; each
//     named operation is a one-line forwarder to a generic one: on creates and updates
//     `Set`, `SetNillable`, `Clear`, `Add` (integer columns), `Append` (JSON lists); on
//     change sets `Set`, `Get`, `Old`, `Reset`, `Clear`, `Cleared`, `Add`, `Added`; on
//     upserts `SetValue`, `UpdateValue`, `ClearValue`, `AddValue`. For example
//     `FooCreate& SetName(std::string v) { return Set(E::kName, std::move(v)); }`.
//     Include "store/client.h" at the end of the header; Client and Tx already hold one
//     per-entity client of each of the five entities.
//  4. The entity directory store/foo/ holds the column names, ValidColumn, enumerations
//     (derived from StringEnum) and the predicates, made with the generic predicates of
//     store/predicate/predicate.h (`predicate::EQ<predicate::Foo>("name", v)`).
//  5. Add the sources to store/CMakeLists.txt (one library for the whole store) and give
//     the entity a Family<FooEntity> in the typed suite of store/family_pgtest.cc.
//
// Engine headers: this one (builders, change sets, runners), store/runtime.h (Config,
// Mutation, Hook, Interceptor), store/errors.h, store/order.h (Asc, Desc, Sum, As),
// store/sql.h (the statement builder) and store/graph.h (the statements over a driver).

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/quote.h"
#include "internal/base/result.h"
#include "store/driver.h"
#include "store/errors.h"
#include "store/graph.h"
#include "store/order.h"
#include "store/runtime.h"
#include "store/schema/schema.h"
#include "store/sql.h"
#include "store/value.h"

namespace zv::store {

// A typed handle of one column: its position (id = 0) and its value type T; M is the type
// the record keeps (std::optional<T> for nillable columns).
template <class T, class M = T>
struct Field {
  int index;
};

// Reads and writes one member of a record through a Value.
template <class Rec>
struct FieldAccess {
  bool (*assign)(Rec&, const Value&);  // false when the Value has another type
  Value (*get)(const Rec&);
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool AssignMember(M& m, const Value& v) {
  if constexpr (IsStringEnum<M>::value) {
    if (const auto* s = std::get_if<std::string>(&v)) return m = M(*s), true;
    return ValueTraits<M>::From(v, &m);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (!AssignMember(inner, v)) return false;
    m = std::move(inner);
    return true;
  } else {
    return ValueTraits<M>::From(v, &m);
  }
}

template <auto P>
struct MemberPtr;
template <class C, class M, M C::*P>
struct MemberPtr<P> {
  using Record = C;
  using Type = M;
};

}  // namespace detail

// The accessor of the member `P` (`Member<&Link::code>()`).
template <auto P>
FieldAccess<typename detail::MemberPtr<P>::Record> Member() {
  using Rec = typename detail::MemberPtr<P>::Record;
  return FieldAccess<Rec>{
      [](Rec& r, const Value& v) { return detail::AssignMember(r.*P, v); },
      [](const Rec& r) { return ToValue(r.*P); },
  };
}

// One row of a grouped or selected read: its column names and values.
struct ScannedRow {
  std::vector<std::string> columns;
  std::vector<Value> values;
  // The value of the column called `name`, or nullptr.
  const Value* Get(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return &values[i];
    }
    return nullptr;
  }
};

namespace detail {

inline constexpr std::string_view kRuntimeHint =
    "(the store's runtime registration may not have been loaded)";

// Converts one scanned value (typed for columns, text for other names) to T.
template <class T>
Result<void> ConvertScalar(const Value& v, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (IsNull(v)) return Error("converting NULL to string is unsupported");
    *out = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : sql::WireText(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (const auto* i = std::get_if<int64_t>(&v)) return *out = *i, Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(s->c_str(), &end, 10);
      if (errno == 0 && end != s->c_str() && *end == '\0') return *out = n, Ok();
    }
    return Error(fmt::format("converting {} to int64 is unsupported", ValueTypeName(v)));
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = std::get_if<double>(&v)) return *out = *d, Ok();
    if (const auto* i = std::get_if<int64_t>(&v)) return *out = double(*i), Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      char* end = nullptr;
      double d = std::strtod(s->c_str(), &end);
      if (end != s->c_str() && *end == '\0') return *out = d, Ok();
    }
    return Error(fmt::format("converting {} to float64 is unsupported", ValueTypeName(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = std::get_if<bool>(&v)) return *out = *b, Ok();
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (*s == "t" || *s == "true") return *out = true, Ok();
      if (*s == "f" || *s == "false") return *out = false, Ok();
    }
    return Error(fmt::format("converting {} to bool is unsupported", ValueTypeName(v)));
  } else {
    static_assert(sizeof(T) == 0, "unsupported scan target");
  }
}

// One row into a scan target: a scalar (the first column), a ScannedRow, or a type with
// `Result<void> AssignColumn(std::string_view name, const Value& v)`.
template <class T>
Result<void> ScanInto(const std::vector<std::string>& columns, std::vector<Value>& values, T* out) {
  if constexpr (std::is_same_v<T, ScannedRow>) {
    out->columns = columns;
    out->values = values;
    return Ok();
  } else if constexpr (requires(T t, std::string_view n, const Value& v) {
                         { t.AssignColumn(n, v) } -> std::same_as<Result<void>>;
                       }) {
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      ZV_TRY(out->AssignColumn(columns[i], values[i]));
    }
    return Ok();
  } else {
    if (values.empty()) return Error("sql: no columns to scan");
    return ConvertScalar(values[0], out);
  }
}

// The kind of a column of entity E, for the row scanner.
template <class E>
graph::KindOf KindOf() {
  return [](std::string_view column) -> std::optional<schema::Kind> {
    if (const schema::Field* f = E::Decl().Column(column)) return f->kind;
    return std::nullopt;
  };
}

template <class E>
int ColumnIndex(std::string_view column) {
  const auto& cols = E::Decl().columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].column == column) return static_cast<int>(i);
  }
  return -1;
}

// Whether `v` has the type of column `f` (enum values must name the column's enum type).
inline bool HasKind(const schema::Field& f, const Value& v) {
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
      return e != nullptr && e->type == f.enum_type;
    }
  }
  return false;
}

// A scanned value has the type its column's scanner gives (enums scan as text).
inline bool HasScanKind(const schema::Field& f, const Value& v) {
  if (f.kind == schema::Kind::kEnum) return std::holds_alternative<std::string>(v);
  return HasKind(f, v);
}

// assignValues: copies scanned values into the record; names that are no column go to
// the record's selected values.
template <class E>
Result<void> AssignValues(typename E::Record& rec, const std::vector<std::string>& columns,
                          const std::vector<Value>& values) {
  if (values.size() < columns.size()) {
    return Error(
        fmt::format("mismatch number of scan values: {} != {}", values.size(), columns.size()));
  }
  const auto& decl = E::Decl();
  const auto& access = E::Access();
  for (size_t i = 0; i < columns.size(); ++i) {
    int idx = ColumnIndex<E>(columns[i]);
    const Value& v = values[i];
    if (idx < 0) {
      rec.select_values[columns[i]] = v;
      continue;
    }
    const schema::Field& f = decl.columns[static_cast<size_t>(idx)];
    if (IsNull(v)) {
      if (idx == 0) access[0].assign(rec, Value(int64_t{0}));
      continue;
    }
    if (!HasScanKind(f, v) || !access[static_cast<size_t>(idx)].assign(rec, v)) {
      return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), f.column));
    }
  }
  return Ok();
}

// Value of a record: what a read selected under a name that is no field.
template <class Rec>
Result<Value> SelectedValue(const Rec& rec, std::string_view name) {
  auto it = rec.select_values.find(name);
  if (it == rec.select_values.end()) return Error(fmt::format("{} value was not selected", name));
  return it->second;
}

// String of a record: "Link(id=1, create_time=..., ...)"; sensitive columns masked, an
// absent optional value leaves its element empty.
template <class E>
std::string RecordString(const typename E::Record& rec) {
  const auto& decl = E::Decl();
  const auto& access = E::Access();
  std::string out = std::string(decl.name) + "(";
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    if (i > 0) out += ", ";
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) {
      out += std::string(f.column) + "=<sensitive>";
      continue;
    }
    Value v = access[i].get(rec);
    if (IsNull(v)) continue;
    out += std::string(f.column) + "=" + FormatValue(v);
  }
  return out + ")";
}

// The JSON form of a record: one key per column, named as the column. Sensitive columns
// are never written; a key whose value is empty (0, "", false, an absent value, an empty
// list) is left out, except required instants, which are always written.
template <class E>
std::string RecordJSON(const typename E::Record& rec) {
  const auto& decl = E::Decl();
  const auto& access = E::Access();
  std::vector<std::pair<std::string_view, Value>> members;
  for (size_t i = 0; i < decl.columns.size(); ++i) {
    const schema::Field& f = decl.columns[i];
    if (f.Has(schema::kSensitive)) continue;
    Value v = access[i].get(rec);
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

// Unwrap of a record read in a transaction: the driver beneath the transaction goes back.
template <class E>
typename E::Record& RecordUnwrap(typename E::Record& rec) {
  auto* tx = dynamic_cast<detail::TxDriver*>(rec.config.driver.get());
  if (tx == nullptr) {
    throw std::logic_error(
        fmt::format("{}{} is not a transactional entity", kPrefix, E::Decl().name));
  }
  rec.config.driver = tx->base();
  return rec;
}

// withHooks: runs `step` wrapped by `hooks`, the first outermost. A hook may hand on
// another change set of the entity; its state is copied into the builder's own.
template <class E, class R>
Result<R> WithHooks(const Context& ctx, const std::function<Result<R>(const Context&)>& step,
                    typename E::Mutation& own, const std::vector<Hook>& hooks) {
  if (hooks.empty()) return step(ctx);
  MutatorPtr m = std::make_shared<MutateFunc>(
      [&step, &own](const Context& c, Mutation& given) -> Result<std::any> {
        auto* typed = dynamic_cast<typename E::Mutation*>(&given);
        if (typed == nullptr) {
          return Error(fmt::format("unexpected mutation type {}", TypeName(typeid(given))));
        }
        if (typed != &own) own = *typed;
        ZV_ASSIGN_OR_RETURN(R r, step(c));
        return std::any(std::move(r));
      });
  for (size_t i = hooks.size(); i-- > 0;) {
    if (!hooks[i]) return Prefixed(fmt::format("uninitialized hook {}", kRuntimeHint));
    m = hooks[i](m);
  }
  ZV_ASSIGN_OR_RETURN(std::any v, m->Mutate(ctx, own));
  if (auto* r = std::any_cast<R>(&v)) return std::move(*r);
  return Error(fmt::format("unexpected node type {} returned from {}", TypeName(v.type()),
                           TypeName<typename E::Mutation>()));
}

inline QuerierPtr Wrap(QuerierPtr q, const std::vector<InterceptorPtr>& inters) {
  for (size_t i = inters.size(); i-- > 0;) {
    if (inters[i]) q = inters[i]->Intercept(q);
  }
  return q;
}

// withInterceptors: runs `base` wrapped by the interceptors, the first outermost, and
// checks the kind of the result.
template <class R>
Result<R> WithInterceptors(const Context& ctx, Query& q, QuerierPtr base,
                           const std::vector<InterceptorPtr>& inters) {
  QuerierPtr qr = Wrap(std::move(base), inters);
  ZV_ASSIGN_OR_RETURN(std::any v, qr->Query(ctx, q));
  if (auto* r = std::any_cast<R>(&v)) return std::move(*r);
  return Error(fmt::format("unexpected type {} returned from {}. expected type: {}",
                           TypeName(v.type()), TypeName(typeid(q)), TypeName<R>()));
}

// scanWithInterceptors: the builder's scan into `target`, wrapped by the interceptors; a
// list an interceptor returns replaces what the caller receives.
template <class RootQ, class T>
Result<void> ScanWithInterceptors(
    const Context& ctx, RootQ& root,
    const std::function<Result<void>(const Context&, RootQ&, std::vector<T>*)>& scan,
    const std::vector<InterceptorPtr>& inters, std::vector<T>* target) {
  auto base = std::make_shared<QuerierFunc>([&](const Context& c, Query& q) -> Result<std::any> {
    auto* typed = dynamic_cast<RootQ*>(&q);
    if (typed == nullptr) {
      return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
    }
    ZV_TRY(scan(c, *typed, target));
    if (target == nullptr) return std::any();
    return std::any(*target);
  });
  QuerierPtr qr = Wrap(base, inters);
  ZV_ASSIGN_OR_RETURN(std::any v, qr->Query(ctx, root));
  if (target == nullptr || !v.has_value()) return Ok();
  if (auto* p = std::any_cast<std::vector<T>*>(&v)) {
    if (*p != nullptr && *p != target) *target = **p;
  } else if (auto* l = std::any_cast<std::vector<T>>(&v)) {
    *target = std::move(*l);
  }
  return Ok();
}

// Maps a write's database error: the layer's not-found to the entity's NotFoundError, a
// constraint violation to ConstraintError; anything else unchanged.
template <class E>
Error MapWriteError(const Error& err) {
  if (Is(err, graph::ErrNotFound())) return NotFoundError::Make(E::Decl().label);
  if (IsConstraintViolation(err)) return ConstraintError::Make(err);
  return err;
}

// Whether entity E sends its bulk inserts as one array per column (E::kBulkAsArrays).
template <class E>
constexpr bool BulkAsArrays() {
  if constexpr (requires { E::kBulkAsArrays; }) {
    return E::kBulkAsArrays;
  } else {
    return false;
  }
}

// Refuses a bulk whose conflict clause updates (DO UPDATE on target columns) and in which
// two rows carry the same values in all target columns: the database would refuse the
// whole statement ("ON CONFLICT DO UPDATE command cannot affect row a second time").
// Rows with a NULL in the target never conflict.
template <class E>
Result<void> CheckConflictKeys(const std::vector<graph::CreateSpec>& specs,
                               const std::vector<sql::ConflictOption>& conflict) {
  if (conflict.empty() || specs.size() < 2) return Ok();
  sql::ConflictRecord rec;
  for (const auto& opt : conflict) {
    if (opt) opt(rec);
  }
  if (rec.do_nothing || rec.actions.empty() || rec.target_columns.empty()) return Ok();
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(specs.size());
  for (size_t r = 0; r < specs.size(); ++r) {
    std::string key;
    bool null = false;
    for (const std::string& col : rec.target_columns) {
      const Value* v = nullptr;
      for (const auto& f : specs[r].fields) {
        if (f.column == col) v = &f.value;
      }
      if (v == nullptr || IsNull(*v)) {
        null = true;
        break;
      }
      std::string text = sql::WireText(*v);
      key += std::to_string(text.size());
      key += ':';
      key += text;
    }
    if (null) continue;
    auto [it, fresh] = seen.emplace(std::move(key), r);
    if (!fresh) {
      std::string cols = fmt::format("{}", fmt::join(rec.target_columns, ", "));
      return ValidationError::Make(
          fmt::format("{}", fmt::join(rec.target_columns, ",")),
          Prefixed(
              fmt::format("rows {} and {} of one {}CreateBulk have the same conflict key ({}); "
                          "a row can be written only once per statement",
                          it->second, r, E::Decl().name, cols)));
    }
  }
  return Ok();
}

template <class E>
Error MissingRequired(const schema::Field& f) {
  return ValidationError::Make(
      std::string(f.column),
      Prefixed(fmt::format("missing required field \"{}.{}\"", E::Decl().name, f.column)));
}

template <class E>
Error ValidatorFailed(const schema::Field& f, const Error& cause) {
  return ValidationError::Make(
      std::string(f.column),
      PrefixedWrap(cause, fmt::format("validator failed for field \"{}.{}\": {}", E::Decl().name,
                                      f.column, cause.message())));
}

}  // namespace detail

// The change set of one write of entity E: the operation, the addressed id, one optional
// pending value per column, cleared columns, pending additions (integer columns) and
// appends (JSON lists), the done flag, the old-value loader and the predicates. Owned by
// its builder; no lock.
template <class E>
class MutationT : public Mutation {
 public:
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;
  // Gives the row before the change; `done` is the change set's done flag at the call.
  using OldLoader = std::function<Result<Record>(const Context&, bool done)>;
  using Option = std::function<void(MutationT&)>;

  MutationT(Config config, Op op, std::vector<Option> opts = {})
      : config_(std::move(config)),
        op_(op),
        values_(E::Decl().columns.size()),
        cleared_(E::Decl().columns.size(), false),
        added_(E::Decl().columns.size()),
        appended_(E::Decl().columns.size()) {
    for (auto& o : opts) o(*this);
  }

  // Typed access, used by the façades' forwarders.
  template <class T, class M>
  void Set(store::Field<T, M> f, T v) {
    values_[Idx(f)] = ToValue(v);
    added_[Idx(f)].reset();
    appended_[Idx(f)].reset();
  }
  template <class T, class M>
  std::optional<T> Get(store::Field<T, M> f) const {
    const auto& v = values_[Idx(f)];
    if (!v) return std::nullopt;
    T out{};
    if (!detail::AssignMember(out, *v)) return std::nullopt;
    return out;
  }
  template <class T, class M>
  Result<M> Old(const Context& ctx, store::Field<T, M> f) const {
    ZV_ASSIGN_OR_RETURN(Value v, OldValue(ctx, Idx(f)));
    M out{};
    if (!IsNull(v)) detail::AssignMember(out, v);
    return out;
  }
  template <class T, class M>
  void Reset(store::Field<T, M> f) {
    ResetIdx(Idx(f));
  }
  template <class T, class M>
  void Clear(store::Field<T, M> f) {
    values_[Idx(f)].reset();
    cleared_[Idx(f)] = true;
  }
  template <class T, class M>
  bool Cleared(store::Field<T, M> f) const {
    return cleared_[Idx(f)];
  }
  // Adds to the pending addition of an integer column (the first call starts it).
  void Add(store::Field<int64_t> f, int64_t v) {
    auto& a = added_[Idx(f)];
    a = a ? *a + v : v;
  }
  std::optional<int64_t> Added(store::Field<int64_t> f) const { return added_[Idx(f)]; }
  // Appends to the pending append of a JSON list column.
  void Append(store::Field<std::vector<std::string>> f, const std::vector<std::string>& v) {
    auto& a = appended_[Idx(f)];
    if (!a) a.emplace();
    a->insert(a->end(), v.begin(), v.end());
  }
  std::optional<std::vector<std::string>> Appended(store::Field<std::vector<std::string>> f) const {
    return appended_[Idx(f)];
  }

  std::optional<int64_t> ID() const { return id_; }
  void SetID(int64_t id) { id_ = id; }
  // The ids of the rows the change addresses (read through a query unless it addresses one).
  Result<std::vector<int64_t>> IDs(const Context& ctx) const {
    switch (op_) {
      case Op::kUpdateOne:
      case Op::kDeleteOne:
        if (id_) return std::vector<int64_t>{*id_};
        [[fallthrough]];
      case Op::kUpdate:
      case Op::kDelete:
        return typename E::Client(config_).Query().Where(predicates_).IDs(ctx);
      case Op::kCreate:
        break;
    }
    return Error(fmt::format("IDs is not allowed on {} operations", OpName(op_)));
  }
  // Predicates one by one; a vector of them goes to the overload below, also when it is
  // not const.
  template <class... P>
  requires(std::is_constructible_v<Predicate, P&&>&&...) void Where(P&&... ps) {
    (predicates_.push_back(Predicate(std::forward<P>(ps))), ...);
  }
  void Where(const std::vector<Predicate>& ps) {
    predicates_.insert(predicates_.end(), ps.begin(), ps.end());
  }
  // Plain selector conditions as predicates of the entity.
  void WhereP(std::vector<std::function<void(sql::Selector&)>> ps) {
    for (auto& p : ps) predicates_.push_back(Predicate(std::move(p)));
  }
  void SetOp(Op op) { op_ = op; }
  const Config& config() const { return config_; }
  // A new client on the change set's configuration.
  typename E::Root Client() const { return typename E::Root(config_); }
  // The transaction the change set runs in; fails when it runs in none.
  Result<std::unique_ptr<typename E::RootTx>> Tx() const {
    if (dynamic_cast<detail::TxDriver*>(config_.driver.get()) == nullptr) {
      return Prefixed("mutation is not running in a transaction");
    }
    return std::make_unique<typename E::RootTx>(config_, Context::Background());
  }

  // The generic interface.
  Op op() const override { return op_; }
  std::string Type() const override { return std::string(E::Decl().name); }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (size_t i = 1; i < values_.size(); ++i) {
      if (values_[i]) out.emplace_back(E::Decl().columns[i].column);
    }
    return out;
  }
  std::optional<Value> Field(std::string_view name) const override {
    int i = FieldIdx(name);
    if (i < 0) return std::nullopt;
    return values_[static_cast<size_t>(i)];
  }
  Result<Value> OldField(const Context& ctx, std::string_view name) const override {
    int i = FieldIdx(name);
    if (i < 0) return UnknownField(name);
    return OldValue(ctx, static_cast<size_t>(i));
  }
  Result<void> SetField(std::string_view name, const Value& v) override {
    int i = FieldIdx(name);
    if (i < 0) return UnknownField(name);
    const schema::Field& f = E::Decl().columns[static_cast<size_t>(i)];
    if (!detail::HasKind(f, v)) {
      return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), name));
    }
    values_[static_cast<size_t>(i)] = v;
    added_[static_cast<size_t>(i)].reset();
    appended_[static_cast<size_t>(i)].reset();
    return Ok();
  }
  std::vector<std::string> AddedFields() const override {
    std::vector<std::string> out;
    for (size_t i = 1; i < added_.size(); ++i) {
      if (added_[i]) out.emplace_back(E::Decl().columns[i].column);
    }
    return out;
  }
  std::optional<Value> AddedField(std::string_view name) const override {
    int i = FieldIdx(name);
    if (i < 0 || !added_[static_cast<size_t>(i)]) return std::nullopt;
    return Value(*added_[static_cast<size_t>(i)]);
  }
  Result<void> AddField(std::string_view name, const Value& v) override {
    int i = FieldIdx(name);
    if (i < 0 || E::Decl().columns[static_cast<size_t>(i)].kind != schema::Kind::kInt64) {
      return Error(fmt::format("unknown {} numeric field {}", E::Decl().name, name));
    }
    const auto* n = std::get_if<int64_t>(&v);
    if (n == nullptr) {
      return Error(fmt::format("unexpected type {} for field {}", ValueTypeName(v), name));
    }
    auto& a = added_[static_cast<size_t>(i)];
    a = a ? *a + *n : *n;
    return Ok();
  }
  std::vector<std::string> ClearedFields() const override {
    std::vector<std::string> out;
    for (size_t i = 1; i < cleared_.size(); ++i) {
      if (cleared_[i]) out.emplace_back(E::Decl().columns[i].column);
    }
    return out;
  }
  bool FieldCleared(std::string_view name) const override {
    int i = FieldIdx(name);
    return i >= 0 && cleared_[static_cast<size_t>(i)];
  }
  Result<void> ClearField(std::string_view name) override {
    int i = FieldIdx(name);
    if (i < 0 || !E::Decl().columns[static_cast<size_t>(i)].Has(schema::kOptional)) {
      return Error(fmt::format("unknown {} nullable field {}", E::Decl().name, name));
    }
    values_[static_cast<size_t>(i)].reset();
    cleared_[static_cast<size_t>(i)] = true;
    return Ok();
  }
  Result<void> ResetField(std::string_view name) override {
    int i = FieldIdx(name);
    if (i < 0) return UnknownField(name);
    ResetIdx(static_cast<size_t>(i));
    return Ok();
  }
  Result<void> ClearEdge(std::string_view name) override {
    return Error(fmt::format("unknown {} unique edge {}", E::Decl().name, name));
  }
  Result<void> ResetEdge(std::string_view name) override {
    return Error(fmt::format("unknown {} edge {}", E::Decl().name, name));
  }

  // The engine's view of the state (builders read and write it).
  Config config_;
  Op op_;
  std::optional<int64_t> id_;
  std::vector<std::optional<Value>> values_;  // by column position; [0] unused
  std::vector<bool> cleared_;
  std::vector<std::optional<int64_t>> added_;
  std::vector<std::optional<std::vector<std::string>>> appended_;
  bool done_ = false;
  OldLoader old_;
  std::vector<Predicate> predicates_;

 private:
  template <class T, class M>
  static size_t Idx(store::Field<T, M> f) {
    return static_cast<size_t>(f.index);
  }
  static int FieldIdx(std::string_view name) {
    int i = detail::ColumnIndex<E>(name);
    return i > 0 ? i : -1;
  }
  static Error UnknownField(std::string_view name) {
    return Error(fmt::format("unknown {} field {}", E::Decl().name, name));
  }
  void ResetIdx(size_t i) {
    values_[i].reset();
    added_[i].reset();
    appended_[i].reset();
    if (E::Decl().columns[i].Has(schema::kOptional)) cleared_[i] = false;
  }
  Result<Value> OldValue(const Context& ctx, size_t i) const {
    std::string op = "Old" + std::string(E::Decl().columns[i].name);
    if (op_ != Op::kUpdateOne) return Error(op + " is only allowed on UpdateOne operations");
    if (!id_ || !old_) return Error(op + " requires an ID field in the mutation");
    auto rec = old_(ctx, done_);
    if (!rec.ok()) {
      return WrapErrorf(rec.error(), "querying old value for {}: {}", op, rec.error().message());
    }
    return E::Access()[i].get(*rec);
  }
};

namespace detail {

// withX(record): the change set addresses the record's row and its old values are the
// record's fields.
template <class E>
typename MutationT<E>::Option WithRecord(typename E::Record rec) {
  return [rec = std::move(rec)](MutationT<E>& m) {
    Value id = E::Access()[0].get(rec);
    m.id_ = std::get<int64_t>(id);
    m.old_ = [rec](const Context&, bool) -> Result<typename E::Record> { return rec; };
  };
}

// withXID(id): the old values are read once, on first use, unless the change is done.
template <class E>
typename MutationT<E>::Option WithID(int64_t id) {
  return [id](MutationT<E>& m) {
    m.id_ = id;
    struct Once {
      std::mutex mu;
      std::optional<Result<typename E::Record>> value;
    };
    auto once = std::make_shared<Once>();
    Config config = m.config_;
    m.old_ = [once, config, id](const Context& ctx, bool done) -> Result<typename E::Record> {
      std::lock_guard lock(once->mu);
      if (!once->value) {
        if (done) {
          once->value.emplace(Error("querying old values post mutation is not allowed"));
        } else {
          once->value.emplace(typename E::Client(config).Get(ctx, id));
        }
      }
      return *once->value;
    };
  };
}

}  // namespace detail

template <class E>
class UpsertOneBuilder;
template <class E>
class UpsertBulkBuilder;

// Inserts one row of entity E: fills the create defaults, checks every column in schema
// order, runs the insert through the hooks and gives back the record built from the values
// it wrote, with the id from the database.
template <class E>
class CreateBuilder {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;
  using Self = typename E::Create;

  CreateBuilder(Config config, Mut m, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

  Mut& Mutation() { return mutation_; }

  Result<Record> Save(const Context& ctx) {
    Defaults();
    return detail::WithHooks<E, Record>(
        ctx, [this](const Context& c) { return SqlSave(c); }, mutation_, hooks_);
  }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  // Makes the insert an upsert: replaces the conflict options with `opts`.
  typename E::UpsertOne OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict_ = std::move(opts);
    return typename E::UpsertOne(Me());
  }
  // Appends a conflict target of the given columns.
  typename E::UpsertOne OnConflictColumns(std::vector<std::string> columns) {
    conflict_.push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertOne(Me());
  }

  // The create defaults of the columns left unset, in column order.
  void Defaults() {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      if (!mutation_.values_[i] && cols[i].default_create) {
        mutation_.values_[i] = cols[i].default_create();
      }
    }
  }
  // Required columns must be set; set columns must pass their validators.
  Result<void> Check() const {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (!v) {
        if (!cols[i].Has(schema::kOptional)) return detail::MissingRequired<E>(cols[i]);
        continue;
      }
      if (cols[i].validator) {
        auto r = cols[i].validator(*v);
        if (!r.ok()) return detail::ValidatorFailed<E>(cols[i], r.error());
      }
    }
    return Ok();
  }
  // The create description and the record built from the same values.
  std::pair<graph::CreateSpec, Record> Spec() const {
    graph::CreateSpec spec{.table = std::string(E::Decl().table), .conflict = conflict_};
    Record rec{};
    rec.config = config_;
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (!v) continue;
      spec.fields.push_back({std::string(cols[i].column), cols[i].kind, *v});
      E::Access()[i].assign(rec, *v);
    }
    return {std::move(spec), std::move(rec)};
  }
  Result<Record> SqlSave(const Context& ctx) {
    ZV_TRY(Check());
    auto [spec, rec] = Spec();
    auto r = graph::CreateNode(ctx, *config_.driver, spec);
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    E::Access()[0].assign(rec, Value(*spec.id));
    mutation_.id_ = *spec.id;
    mutation_.done_ = true;
    return rec;
  }

  Config config_;
  Mut mutation_;
  std::vector<Hook> hooks_;
  std::vector<sql::ConflictOption> conflict_;

 protected:
  template <class T, class M>
  Self& Set(store::Field<T, M> f, T v) {
    mutation_.Set(f, std::move(v));
    return Me();
  }
  template <class T, class M>
  Self& SetNillable(store::Field<T, M> f, const std::optional<T>& v) {
    if (v) mutation_.Set(f, *v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// Inserts several rows of entity E in one statement; the checks of all rows run first,
// in row order, and the first refusal ends the bulk with nothing inserted.
template <class E>
class CreateBulkBuilder {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;
  using Self = typename E::CreateBulk;

  CreateBulkBuilder(Config config, std::vector<typename E::Create> builders,
                    std::optional<Error> err = std::nullopt)
      : config_(std::move(config)), builders_(std::move(builders)), err_(std::move(err)) {}

  Result<std::vector<Record>> Save(const Context& ctx) {
    if (err_) return *err_;
    const size_t n = builders_.size();
    if (n == 0) return std::vector<Record>{};
    std::vector<graph::CreateSpec> specs(n);
    std::vector<Record> records(n);
    bool hooked = false;
    for (const auto& b : builders_) hooked = hooked || !b.hooks_.empty();
    if (!hooked) {
      // Without hooks the nested row steps below come down to this loop; it also keeps
      // the stack flat for bulks of many thousand rows.
      for (auto& b : builders_) b.Defaults();
      for (size_t i = 0; i < n; ++i) {
        ZV_TRY(builders_[i].Check());
        std::tie(specs[i], records[i]) = builders_[i].Spec();
      }
      ZV_TRY(Send(ctx, specs));
      for (size_t i = n; i-- > 0;) {
        auto& m = builders_[i].mutation_;
        if (specs[i].id) {
          E::Access()[0].assign(records[i], Value(*specs[i].id));
          m.id_ = *specs[i].id;
        }
        m.done_ = true;
      }
      return records;
    }
    std::vector<MutatorPtr> mutators(n);
    for (size_t i = 0; i < n; ++i) {
      builders_[i].Defaults();
      MutatorPtr m =
          std::make_shared<MutateFunc>([this, i, n, &ctx, &specs, &records, &mutators](
                                           const Context&, Mutation& given) -> Result<std::any> {
            auto* typed = dynamic_cast<Mut*>(&given);
            if (typed == nullptr) {
              return Error(fmt::format("unexpected mutation type {}", TypeName(typeid(given))));
            }
            auto& b = builders_[i];
            ZV_TRY(b.Check());
            if (typed != &b.mutation_) b.mutation_ = *typed;
            std::tie(specs[i], records[i]) = b.Spec();
            if (i + 1 < n) {
              ZV_TRY(mutators[i + 1]->Mutate(ctx, builders_[i + 1].mutation_));
            } else {
              ZV_TRY(Send(ctx, specs));
            }
            if (specs[i].id) {
              E::Access()[0].assign(records[i], Value(*specs[i].id));
              b.mutation_.id_ = *specs[i].id;
            }
            b.mutation_.done_ = true;
            return std::any(records[i]);
          });
      const auto& hooks = builders_[i].hooks_;
      for (size_t h = hooks.size(); h-- > 0;) {
        if (!hooks[h]) return Prefixed(fmt::format("uninitialized hook {}", detail::kRuntimeHint));
        m = hooks[h](m);
      }
      mutators[i] = std::move(m);
    }
    ZV_TRY(mutators[0]->Mutate(ctx, builders_[0].mutation_));
    return records;
  }
  std::vector<Record> SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  typename E::UpsertBulk OnConflict(std::vector<sql::ConflictOption> opts = {}) {
    conflict_ = std::move(opts);
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }

  // The one statement of the bulk. A DO UPDATE may change a row only once per statement,
  // so rows that repeat a conflict key are refused before anything is sent.
  Result<void> Send(const Context& ctx, std::vector<graph::CreateSpec>& specs) {
    ZV_TRY(detail::CheckConflictKeys<E>(specs, conflict_));
    auto r = graph::BatchCreate(ctx, *config_.driver, specs, conflict_, detail::BulkAsArrays<E>());
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    return Ok();
  }
  typename E::UpsertBulk OnConflictColumns(std::vector<std::string> columns) {
    conflict_.push_back(sql::ConflictColumns(std::move(columns)));
    return typename E::UpsertBulk(static_cast<Self&>(*this));
  }

  Config config_;
  std::vector<typename E::Create> builders_;
  std::optional<Error> err_;
  std::vector<sql::ConflictOption> conflict_;
};

// The update set of an upsert's DO UPDATE, with per-column actions. The façade's
// forwarders call the generic actions: SetValue assigns a bound value, UpdateValue the
// value proposed for insertion (excluded.column), ClearValue NULL, AddValue an addition.
template <class E>
class UpsertSet {
 public:
  using Self = typename E::Upsert;
  explicit UpsertSet(sql::UpdateSet* set) : set_(set) {}

  // The raw update set, for actions on any column.
  sql::UpdateSet& update_set() { return *set_; }

  template <class T, class M>
  Self& SetValue(store::Field<T, M> f, T v) {
    set_->Set(Column(f), graph::ArgOfKind(Kind(f), ToValue(v)));
    return Me();
  }
  template <class T, class M>
  Self& UpdateValue(store::Field<T, M> f) {
    set_->SetExcluded(Column(f));
    return Me();
  }
  template <class T, class M>
  Self& ClearValue(store::Field<T, M> f) {
    set_->SetNull(Column(f));
    return Me();
  }
  Self& AddValue(store::Field<int64_t> f, int64_t v) {
    set_->Add(Column(f), graph::ArgOfKind(schema::Kind::kInt64, v));
    return Me();
  }

 protected:
  template <class T, class M>
  static std::string Column(store::Field<T, M> f) {
    return std::string(E::Decl().columns[static_cast<size_t>(f.index)].column);
  }
  template <class T, class M>
  static schema::Kind Kind(store::Field<T, M> f) {
    return E::Decl().columns[static_cast<size_t>(f.index)].kind;
  }
  Self& Me() { return static_cast<Self&>(*this); }

 private:
  sql::UpdateSet* set_;
};

namespace detail {

// The rule of UpdateNewValues: immutable columns among the insert's keep their stored value.
template <class E>
sql::ConflictOption KeepImmutable() {
  return sql::ResolveWith([](sql::UpdateSet& u) {
    for (const std::string& c : u.Columns()) {
      const schema::Field* f = E::Decl().Column(c);
      if (f != nullptr && f->Has(schema::kImmutable)) u.SetIgnore(c);
    }
  });
}

// The conflict actions shared by the one-row and the bulk upsert.
template <class E, class Self>
class UpsertActions {
 public:
  Self& UpdateNewValues() {
    Options().push_back(sql::ResolveWithNewValues());
    Options().push_back(KeepImmutable<E>());
    return Me();
  }
  Self& Ignore() {
    Options().push_back(sql::ResolveWithIgnore());
    return Me();
  }
  Self& DoNothing() {
    Options().push_back(sql::DoNothing());
    return Me();
  }
  // Runs `fn` over the update set each time the statement is built.
  Self& Update(std::function<void(typename E::Upsert&)> fn) {
    Options().push_back(sql::ResolveWith([fn = std::move(fn)](sql::UpdateSet& u) {
      typename E::Upsert up(&u);
      fn(up);
    }));
    return Me();
  }

 protected:
  template <class T, class M>
  Self& SetValue(store::Field<T, M> f, T v) {
    return Update([f, v = std::move(v)](typename E::Upsert& u) { u.SetValue(f, v); });
  }
  template <class T, class M>
  Self& UpdateValue(store::Field<T, M> f) {
    return Update([f](typename E::Upsert& u) { u.UpdateValue(f); });
  }
  template <class T, class M>
  Self& ClearValue(store::Field<T, M> f) {
    return Update([f](typename E::Upsert& u) { u.ClearValue(f); });
  }
  Self& AddValue(store::Field<int64_t> f, int64_t v) {
    return Update([f, v](typename E::Upsert& u) { u.AddValue(f, v); });
  }

 private:
  std::vector<sql::ConflictOption>& Options() { return Me().create_.conflict_; }
  Self& Me() { return static_cast<Self&>(*this); }
};

}  // namespace detail

// An insert of one row with a conflict clause.
template <class E>
class UpsertOneBuilder : public detail::UpsertActions<E, typename E::UpsertOne> {
 public:
  explicit UpsertOneBuilder(typename E::Create create) : create_(std::move(create)) {}

  Result<void> Exec(const Context& ctx) {
    if (create_.conflict_.empty()) {
      return Prefixed(fmt::format("missing options for {}Create.OnConflict", E::Decl().name));
    }
    return create_.Exec(ctx);
  }
  void ExecX(const Context& ctx) { create_.ExecX(ctx); }
  // The id of the inserted row, or of the stored row the conflict clause updated.
  Result<int64_t> ID(const Context& ctx) {
    ZV_ASSIGN_OR_RETURN(typename E::Record rec, create_.Save(ctx));
    return std::get<int64_t>(E::Access()[0].get(rec));
  }
  int64_t IDX(const Context& ctx) { return ID(ctx).ValueOrThrow(); }

  typename E::Create create_;
};

// An insert of a batch with a conflict clause.
template <class E>
class UpsertBulkBuilder : public detail::UpsertActions<E, typename E::UpsertBulk> {
 public:
  explicit UpsertBulkBuilder(typename E::CreateBulk create) : create_(std::move(create)) {}

  Result<void> Exec(const Context& ctx) {
    if (create_.err_) return *create_.err_;
    for (size_t i = 0; i < create_.builders_.size(); ++i) {
      if (!create_.builders_[i].conflict_.empty()) {
        return Prefixed(
            fmt::format("OnConflict was set for builder {}. Set it on the {}CreateBulk instead", i,
                        E::Decl().name));
      }
    }
    if (create_.conflict_.empty()) {
      return Prefixed(fmt::format("missing options for {}CreateBulk.OnConflict", E::Decl().name));
    }
    return create_.Exec(ctx);
  }
  void ExecX(const Context& ctx) { create_.ExecX(ctx); }

  typename E::CreateBulk create_;
};

// The typed reads shared by group-by and select builders (the selector).
template <class E, class Self>
class SelectorReads {
 public:
  Result<std::vector<std::string>> Strings(const Context& ctx) {
    return List<std::string>(ctx, "Strings");
  }
  Result<std::vector<int64_t>> Ints(const Context& ctx) { return List<int64_t>(ctx, "Ints"); }
  Result<std::vector<double>> Float64s(const Context& ctx) { return List<double>(ctx, "Float64s"); }
  Result<std::vector<bool>> Bools(const Context& ctx) { return List<bool>(ctx, "Bools"); }
  Result<std::string> String(const Context& ctx) { return One<std::string>(ctx, "Strings"); }
  Result<int64_t> Int(const Context& ctx) { return One<int64_t>(ctx, "Ints"); }
  Result<double> Float64(const Context& ctx) { return One<double>(ctx, "Float64s"); }
  Result<bool> Bool(const Context& ctx) { return One<bool>(ctx, "Bools"); }
  std::vector<std::string> StringsX(const Context& ctx) { return Strings(ctx).ValueOrThrow(); }
  std::vector<int64_t> IntsX(const Context& ctx) { return Ints(ctx).ValueOrThrow(); }
  std::vector<double> Float64sX(const Context& ctx) { return Float64s(ctx).ValueOrThrow(); }
  std::vector<bool> BoolsX(const Context& ctx) { return Bools(ctx).ValueOrThrow(); }
  std::string StringX(const Context& ctx) { return String(ctx).ValueOrThrow(); }
  int64_t IntX(const Context& ctx) { return Int(ctx).ValueOrThrow(); }
  double Float64X(const Context& ctx) { return Float64(ctx).ValueOrThrow(); }
  bool BoolX(const Context& ctx) { return Bool(ctx).ValueOrThrow(); }
  template <class T>
  void ScanX(const Context& ctx, std::vector<T>* target) {
    Me().Scan(ctx, target).ValueOrThrow();
  }

 private:
  template <class T>
  Result<std::vector<T>> List(const Context& ctx, std::string_view name) {
    if (Me().FieldCount() > 1) {
      return Prefixed(fmt::format("{} is not achievable when selecting more than 1 field", name));
    }
    std::vector<T> out;
    ZV_TRY(Me().Scan(ctx, &out));
    return out;
  }
  template <class T>
  Result<T> One(const Context& ctx, std::string_view name) {
    ZV_ASSIGN_OR_RETURN(std::vector<T> l, List<T>(ctx, name));
    if (l.size() == 1) return std::move(l[0]);
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return Prefixed(fmt::format("{} returned {} results when one was expected", name, l.size()));
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// The read builder of entity E: predicates, ordering, limit and offset, then one terminal
// operation through the interceptors.
template <class E>
class QueryBuilder : public Query {
 public:
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;
  using Self = typename E::Query;

  QueryBuilder(Config config, std::vector<InterceptorPtr> inters)
      : config_(std::move(config)),
        ctx_(std::make_shared<QueryContext>()),
        inters_(std::move(inters)) {
    ctx_->Type = std::string(E::Decl().name);
  }
  QueryBuilder(const QueryBuilder& o) = default;
  QueryBuilder& operator=(const QueryBuilder& o) = default;

  template <class... P>
  requires(std::is_constructible_v<Predicate, P&&>&&...) Self& Where(P&&... ps) {
    (predicates_.push_back(Predicate(std::forward<P>(ps))), ...);
    return Me();
  }
  Self& Where(const std::vector<Predicate>& ps) {
    predicates_.insert(predicates_.end(), ps.begin(), ps.end());
    return Me();
  }
  template <class... O>
  Self& Order(O&&... terms) {
    (order_.push_back(OrderOption(std::forward<O>(terms))), ...);
    return Me();
  }
  Self& Limit(int64_t n) {
    ctx_->Limit = n;
    return Me();
  }
  Self& Offset(int64_t n) {
    ctx_->Offset = n;
    return Me();
  }
  Self& Unique(bool u) {
    ctx_->Unique = u;
    return Me();
  }

  Result<Record> First(const Context& ctx) {
    ctx_->Limit = 1;
    ZV_ASSIGN_OR_RETURN(std::vector<Record> l, All(detail::SetContextOp(ctx, ctx_, "First")));
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return std::move(l[0]);
  }
  // The first record, or an empty one when there is none; other errors are thrown.
  Record FirstX(const Context& ctx) {
    auto r = First(ctx);
    if (!r.ok() && IsNotFound(r.error())) return Record{};
    return std::move(r).ValueOrThrow();
  }
  Result<int64_t> FirstID(const Context& ctx) {
    ctx_->Limit = 1;
    ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(detail::SetContextOp(ctx, ctx_, "FirstID")));
    if (ids.empty()) return NotFoundError::Make(E::Decl().label);
    return ids[0];
  }
  int64_t FirstIDX(const Context& ctx) {
    auto r = FirstID(ctx);
    if (!r.ok() && IsNotFound(r.error())) return 0;
    return std::move(r).ValueOrThrow();
  }
  Result<Record> Only(const Context& ctx) {
    ctx_->Limit = 2;
    ZV_ASSIGN_OR_RETURN(std::vector<Record> l, All(detail::SetContextOp(ctx, ctx_, "Only")));
    if (l.size() == 1) return std::move(l[0]);
    if (l.empty()) return NotFoundError::Make(E::Decl().label);
    return NotSingularError::Make(E::Decl().label);
  }
  Record OnlyX(const Context& ctx) { return Only(ctx).ValueOrThrow(); }
  Result<int64_t> OnlyID(const Context& ctx) {
    ctx_->Limit = 2;
    ZV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, IDs(detail::SetContextOp(ctx, ctx_, "OnlyID")));
    if (ids.size() == 1) return ids[0];
    if (ids.empty()) return NotFoundError::Make(E::Decl().label);
    return NotSingularError::Make(E::Decl().label);
  }
  int64_t OnlyIDX(const Context& ctx) { return OnlyID(ctx).ValueOrThrow(); }
  Result<std::vector<Record>> All(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "All");
    ZV_TRY(PrepareQuery(c));
    auto base = std::make_shared<QuerierFunc>([](const Context& cc, Query& q) -> Result<std::any> {
      auto* typed = dynamic_cast<Self*>(&q);
      if (typed == nullptr)
        return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
      ZV_ASSIGN_OR_RETURN(std::vector<Record> l, typed->SqlAll(cc));
      return std::any(std::move(l));
    });
    return detail::WithInterceptors<std::vector<Record>>(c, *this, base, inters_);
  }
  std::vector<Record> AllX(const Context& ctx) { return All(ctx).ValueOrThrow(); }
  Result<std::vector<int64_t>> IDs(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "IDs");
    ctx_->Fields.push_back("id");
    std::vector<int64_t> ids;
    ZV_TRY(Select().Scan(c, &ids));
    return ids;
  }
  std::vector<int64_t> IDsX(const Context& ctx) { return IDs(ctx).ValueOrThrow(); }
  Result<int64_t> Count(const Context& ctx) {
    Context c = detail::SetContextOp(ctx, ctx_, "Count");
    ZV_TRY(PrepareQuery(c));
    auto base = std::make_shared<QuerierFunc>([](const Context& cc, Query& q) -> Result<std::any> {
      auto* typed = dynamic_cast<Self*>(&q);
      if (typed == nullptr)
        return Error(fmt::format("unexpected query type {}", TypeName(typeid(q))));
      ZV_ASSIGN_OR_RETURN(int64_t n, typed->SqlCount(cc));
      return std::any(n);
    });
    return detail::WithInterceptors<int64_t>(c, *this, base, inters_);
  }
  int64_t CountX(const Context& ctx) { return Count(ctx).ValueOrThrow(); }
  Result<bool> Exist(const Context& ctx) {
    auto r = FirstID(detail::SetContextOp(ctx, ctx_, "Exist"));
    if (r.ok()) return true;
    if (IsNotFound(r.error())) return false;
    return PrefixedWrap(r.error(), fmt::format("check existence: {}", r.error().message()));
  }
  bool ExistX(const Context& ctx) { return Exist(ctx).ValueOrThrow(); }

  // An independent copy (its own query context and lists).
  Self Clone() const {
    Self c = static_cast<const Self&>(*this);
    c.ctx_ = std::make_shared<QueryContext>(*ctx_);
    return c;
  }

  // Groups by the given columns (replacing the selected ones).
  template <class... S>
  typename E::GroupBy GroupBy(std::string field, S&&... more) {
    ctx_->Fields = {std::move(field), std::string(std::forward<S>(more))...};
    return typename E::GroupBy(Me());
  }
  // Selects the given columns (appended to the selected ones).
  template <class... S>
  typename E::Select Select(S&&... fields) {
    (ctx_->Fields.push_back(std::string(std::forward<S>(fields))), ...);
    return typename E::Select(Me());
  }
  template <class... A>
  typename E::Select Aggregate(A&&... fns) {
    auto s = Select();
    s.Aggregate(std::forward<A>(fns)...);
    return s;
  }

  const std::shared_ptr<QueryContext>& query_context() const { return ctx_; }

  // Engine steps.
  Result<void> PrepareQuery(const Context& ctx) {
    for (const InterceptorPtr& i : inters_) {
      if (!i) return Prefixed(fmt::format("uninitialized interceptor {}", detail::kRuntimeHint));
      if (const auto* t = dynamic_cast<const Traverser*>(i.get())) ZV_TRY(t->Traverse(ctx, *this));
    }
    for (const std::string& f : ctx_->Fields) {
      if (E::Decl().Column(f) == nullptr) {
        return ValidationError::Make(f,
                                     Prefixed(fmt::format("invalid field {} for query", Quote(f))));
      }
    }
    return Ok();
  }
  graph::QuerySpec Spec() const {
    graph::QuerySpec spec{.table = std::string(E::Decl().table)};
    if (ctx_->Fields.empty()) {
      for (const auto& c : E::Decl().columns) spec.columns.emplace_back(c.column);
    } else {
      spec.columns.emplace_back("id");
      for (const std::string& f : ctx_->Fields) {
        if (f != "id") spec.columns.push_back(f);
      }
    }
    spec.unique = ctx_->Unique.value_or(false);
    spec.limit = ctx_->Limit.value_or(0);
    spec.offset = ctx_->Offset.value_or(0);
    if (!predicates_.empty()) {
      spec.predicate = [ps = predicates_](sql::Selector& s) {
        for (const auto& p : ps) p(s);
      };
    }
    if (!order_.empty()) {
      spec.order = [os = order_](sql::Selector& s) {
        for (const auto& o : os) o(s);
      };
    }
    spec.kind_of = detail::KindOf<E>();
    return spec;
  }
  Result<std::vector<Record>> SqlAll(const Context& ctx) {
    graph::QuerySpec spec = Spec();
    std::vector<Record> out;
    spec.assign = [&](const std::vector<std::string>& cols, std::vector<Value>& vals) {
      Record rec{};
      rec.config = config_;
      auto r = detail::AssignValues<E>(rec, cols, vals);
      out.push_back(std::move(rec));
      return r;
    };
    ZV_TRY(graph::QueryNodes(ctx, *config_.driver, spec));
    return out;
  }
  Result<int64_t> SqlCount(const Context& ctx) {
    graph::QuerySpec spec = Spec();
    spec.columns = ctx_->Fields;
    if (!ctx_->Fields.empty()) spec.unique = ctx_->Unique.value_or(false);
    return graph::CountNodes(ctx, *config_.driver, spec);
  }
  // The SELECT of grouped and selected reads.
  sql::Selector SqlQuery() const {
    sql::Selector s{std::string(E::Decl().table)};
    std::vector<std::string> cols;
    if (ctx_->Fields.empty()) {
      for (const auto& c : E::Decl().columns) cols.push_back(s.C(c.column));
    } else {
      for (const std::string& f : ctx_->Fields) cols.push_back(s.C(f));
    }
    s.SetColumns(std::move(cols));
    s.SetDistinct(ctx_->Unique.value_or(false));
    for (const auto& p : predicates_) p(s);
    for (const auto& o : order_) o(s);
    if (ctx_->Offset) s.SetOffset(*ctx_->Offset);
    if (ctx_->Limit) s.SetLimit(*ctx_->Limit);
    return s;
  }
  // Runs a grouped or selected statement and scans its rows into `target`.
  template <class T>
  Result<void> RunScan(const Context& ctx, const sql::Statement& st, std::vector<T>* target) {
    ZV_ASSIGN_OR_RETURN(pg::Rows rows, config_.driver->Query(ctx, st));
    std::vector<T> out;
    std::vector<std::string> names;
    for (int i = 0; i < rows.size(); ++i) {
      ZV_ASSIGN_OR_RETURN(std::vector<Value> vals,
                          graph::ScanRow(rows, i, detail::KindOf<E>(), &names));
      T t{};
      ZV_TRY(detail::ScanInto(names, vals, &t));
      out.push_back(std::move(t));
    }
    if (target != nullptr) *target = std::move(out);
    return Ok();
  }

  Config config_;
  std::shared_ptr<QueryContext> ctx_;
  std::vector<OrderOption> order_;
  std::vector<InterceptorPtr> inters_;
  std::vector<Predicate> predicates_;

 private:
  Self& Me() { return static_cast<Self&>(*this); }
};

// A grouped read: GROUP BY the grouped columns with aggregate functions, scanned into the
// caller's list.
template <class E>
class GroupByBuilder : public SelectorReads<E, typename E::GroupBy> {
 public:
  using Self = typename E::GroupBy;
  explicit GroupByBuilder(typename E::Query q) : build_(std::move(q)) {}

  template <class... A>
  Self& Aggregate(A&&... fns) {
    (fns_.push_back(AggregateFunc(std::forward<A>(fns))), ...);
    return static_cast<Self&>(*this);
  }
  template <class T>
  Result<void> Scan(const Context& ctx, std::vector<T>* target) {
    Context c = detail::SetContextOp(ctx, build_.ctx_, "GroupBy");
    ZV_TRY(build_.PrepareQuery(c));
    std::function<Result<void>(const Context&, typename E::Query&, std::vector<T>*)> scan =
        [this](const Context& cc, typename E::Query& root, std::vector<T>* t) {
          return SqlScan(cc, root, t);
        };
    return detail::ScanWithInterceptors(c, build_, scan, build_.inters_, target);
  }
  size_t FieldCount() const { return build_.ctx_->Fields.size(); }

  template <class T>
  Result<void> SqlScan(const Context& ctx, typename E::Query& root, std::vector<T>* target) {
    sql::Selector s = root.SqlQuery();
    s.SetColumns({});
    std::vector<std::string> aggs;
    for (const auto& fn : fns_) aggs.push_back(fn(s));
    std::vector<std::string> group;
    for (const std::string& f : build_.ctx_->Fields) group.push_back(s.C(f));
    if (s.columns().empty()) {
      std::vector<std::string> cols = group;
      cols.insert(cols.end(), aggs.begin(), aggs.end());
      s.SetColumns(std::move(cols));
    }
    s.GroupBy(std::move(group));
    ZV_ASSIGN_OR_RETURN(sql::Statement st, s.Build());
    return root.RunScan(ctx, st, target);
  }

  typename E::Query build_;
  std::vector<AggregateFunc> fns_;
};

// A read of chosen columns and aggregate functions, scanned into the caller's list.
template <class E>
class SelectBuilder : public SelectorReads<E, typename E::Select> {
 public:
  using Self = typename E::Select;
  explicit SelectBuilder(typename E::Query q) : query_(std::move(q)) {}

  template <class... A>
  Self& Aggregate(A&&... fns) {
    (fns_.push_back(AggregateFunc(std::forward<A>(fns))), ...);
    return static_cast<Self&>(*this);
  }
  template <class T>
  Result<void> Scan(const Context& ctx, std::vector<T>* target) {
    Context c = detail::SetContextOp(ctx, query_.ctx_, "Select");
    ZV_TRY(query_.PrepareQuery(c));
    std::function<Result<void>(const Context&, typename E::Query&, std::vector<T>*)> scan =
        [this](const Context& cc, typename E::Query& root, std::vector<T>* t) {
          return SqlScan(cc, root, t);
        };
    return detail::ScanWithInterceptors(c, query_, scan, query_.inters_, target);
  }
  size_t FieldCount() const { return query_.ctx_->Fields.size(); }
  // The query selected from.
  typename E::Query& query() { return query_; }

  template <class T>
  Result<void> SqlScan(const Context& ctx, typename E::Query& root, std::vector<T>* target) {
    sql::Selector s = root.SqlQuery();
    std::vector<std::string> aggs;
    for (const auto& fn : fns_) aggs.push_back(fn(s));
    if (!aggs.empty()) {
      if (root.ctx_->Fields.empty()) {
        s.SetColumns(std::move(aggs));
      } else {
        for (auto& a : aggs) s.AppendSelect(std::move(a));
      }
    }
    return root.RunScan(ctx, s.BuildUnchecked(), target);
  }

  typename E::Query query_;
  std::vector<AggregateFunc> fns_;
};

// What the update builders share: setters, predicates, defaults and checks.
template <class E, class Self>
class UpdateCommon {
 public:
  using Mut = typename E::Mutation;
  using Predicate = typename E::Predicate;

  UpdateCommon(Config config, Mut m, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    mutation_.Where(std::forward<P>(ps)...);
    return Me();
  }
  Mut& Mutation() { return mutation_; }

  // The update defaults (update_time) of the columns left unset.
  void Defaults() {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      if (!mutation_.values_[i] && cols[i].default_update) {
        mutation_.values_[i] = cols[i].default_update();
      }
    }
  }
  // The validators of the columns with a pending value.
  Result<void> Check() const {
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      const auto& v = mutation_.values_[i];
      if (v && cols[i].validator) {
        auto r = cols[i].validator(*v);
        if (!r.ok()) return detail::ValidatorFailed<E>(cols[i], r.error());
      }
    }
    return Ok();
  }
  graph::UpdateSpec Spec() const {
    graph::UpdateSpec spec{.table = std::string(E::Decl().table)};
    const auto& cols = E::Decl().columns;
    for (size_t i = 1; i < cols.size(); ++i) {
      // An immutable column is never written by an update, even when a hook or the
      // generic SetField put a value into the change set.
      if (cols[i].Has(schema::kImmutable)) continue;
      std::string c(cols[i].column);
      const auto& appended = mutation_.appended_[i];
      const auto* list = mutation_.values_[i]
                             ? std::get_if<std::vector<std::string>>(&*mutation_.values_[i])
                             : nullptr;
      if (list != nullptr && appended && !appended->empty()) {
        // A whole new list with an append after it: the append goes at the list's end.
        std::vector<std::string> joined = *list;
        joined.insert(joined.end(), appended->begin(), appended->end());
        spec.set.push_back({c, cols[i].kind, std::move(joined)});
        continue;
      }
      if (mutation_.values_[i]) spec.set.push_back({c, cols[i].kind, *mutation_.values_[i]});
      if (mutation_.added_[i]) spec.add.push_back({c, cols[i].kind, *mutation_.added_[i]});
      if (appended && !appended->empty()) spec.append.push_back({c, cols[i].kind, *appended});
    }
    for (size_t i = 1; i < cols.size(); ++i) {
      if (mutation_.cleared_[i]) spec.clear.emplace_back(cols[i].column);
    }
    if (!mutation_.predicates_.empty()) {
      spec.predicate = [ps = mutation_.predicates_](sql::Selector& s) {
        for (const auto& p : ps) p(s);
      };
    }
    spec.kind_of = detail::KindOf<E>();
    return spec;
  }

  Config config_;
  Mut mutation_;
  std::vector<Hook> hooks_;

 protected:
  template <class T, class M>
  Self& Set(store::Field<T, M> f, T v) {
    mutation_.Set(f, std::move(v));
    return Me();
  }
  template <class T, class M>
  Self& SetNillable(store::Field<T, M> f, const std::optional<T>& v) {
    if (v) mutation_.Set(f, *v);
    return Me();
  }
  template <class T, class M>
  Self& Clear(store::Field<T, M> f) {
    mutation_.Clear(f);
    return Me();
  }
  Self& Add(store::Field<int64_t> f, int64_t v) {
    mutation_.Add(f, v);
    return Me();
  }
  Self& Append(store::Field<std::vector<std::string>> f, const std::vector<std::string>& v) {
    mutation_.Append(f, v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// Updates every row that matches the predicates; gives the number of rows changed.
template <class E>
class UpdateBuilder : public UpdateCommon<E, typename E::Update> {
 public:
  using UpdateCommon<E, typename E::Update>::UpdateCommon;

  Result<int64_t> Save(const Context& ctx) {
    this->Defaults();
    return detail::WithHooks<E, int64_t>(
        ctx, [this](const Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }
  int64_t SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  Result<int64_t> SqlSave(const Context& ctx) {
    ZV_TRY(this->Check());
    auto n = graph::UpdateNodes(ctx, *this->config_.driver, this->Spec());
    if (!n.ok()) return detail::MapWriteError<E>(n.error());
    this->mutation_.done_ = true;
    return *n;
  }
};

// Updates the one row of the change set's id and gives it back as stored afterwards.
template <class E>
class UpdateOneBuilder : public UpdateCommon<E, typename E::UpdateOne> {
 public:
  using Record = typename E::Record;
  using UpdateCommon<E, typename E::UpdateOne>::UpdateCommon;

  // The columns to read back (all when none is chosen).
  template <class... S>
  typename E::UpdateOne& Select(std::string field, S&&... more) {
    fields_ = {std::move(field), std::string(std::forward<S>(more))...};
    return this->Me();
  }
  Result<Record> Save(const Context& ctx) {
    this->Defaults();
    return detail::WithHooks<E, Record>(
        ctx, [this](const Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
  Result<void> Exec(const Context& ctx) {
    auto r = Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  Result<Record> SqlSave(const Context& ctx) {
    ZV_TRY(this->Check());
    const auto& decl = E::Decl();
    if (!this->mutation_.id_) {
      return ValidationError::Make(
          "id", Prefixed(fmt::format("missing \"{}.id\" for update", decl.name)));
    }
    graph::UpdateSpec spec = this->Spec();
    spec.id = this->mutation_.id_;
    // An entity whose columns are all immutable (audit events) has nothing to write: its
    // row is read back by its id alone, whatever the conditions.
    const auto& all = decl.columns;
    if (std::all_of(all.begin() + 1, all.end(),
                    [](const schema::Field& c) { return c.Has(schema::kImmutable); })) {
      spec.predicate = nullptr;
    }
    if (fields_.empty()) {
      for (const auto& c : decl.columns) spec.columns.emplace_back(c.column);
    } else {
      spec.columns.emplace_back("id");
      for (const std::string& f : fields_) {
        if (decl.Column(f) == nullptr) {
          return ValidationError::Make(
              f, Prefixed(fmt::format("invalid field {} for query", Quote(f))));
        }
        if (f != "id") spec.columns.push_back(f);
      }
    }
    Record rec{};
    rec.config = this->config_;
    spec.assign = [&rec](const std::vector<std::string>& cols, std::vector<Value>& vals) {
      return detail::AssignValues<E>(rec, cols, vals);
    };
    auto r = graph::UpdateNode(ctx, *this->config_.driver, spec);
    if (!r.ok()) return detail::MapWriteError<E>(r.error());
    this->mutation_.done_ = true;
    return rec;
  }

  std::vector<std::string> fields_;
};

// Deletes every row that matches the predicates; gives the number of rows removed.
template <class E>
class DeleteBuilder {
 public:
  using Mut = typename E::Mutation;
  using Self = typename E::Delete;

  DeleteBuilder(Config config, Mut m, std::vector<Hook> hooks)
      : config_(std::move(config)), mutation_(std::move(m)), hooks_(std::move(hooks)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    mutation_.Where(std::forward<P>(ps)...);
    return static_cast<Self&>(*this);
  }
  Result<int64_t> Exec(const Context& ctx) {
    return detail::WithHooks<E, int64_t>(
        ctx, [this](const Context& c) { return SqlExec(c); }, mutation_, hooks_);
  }
  int64_t ExecX(const Context& ctx) { return Exec(ctx).ValueOrThrow(); }

  Result<int64_t> SqlExec(const Context& ctx) {
    std::function<void(sql::Selector&)> pred;
    if (!mutation_.predicates_.empty()) {
      pred = [ps = mutation_.predicates_](sql::Selector& s) {
        for (const auto& p : ps) p(s);
      };
    }
    auto n = graph::DeleteNodes(ctx, *config_.driver, std::string(E::Decl().table), pred);
    mutation_.done_ = true;
    if (!n.ok()) {
      if (IsConstraintViolation(n.error())) return ConstraintError::Make(n.error());
      return n.error();
    }
    return *n;
  }

  Config config_;
  Mut mutation_;
  std::vector<Hook> hooks_;
};

// Deletes the one row of an id; not found when nothing was removed.
template <class E>
class DeleteOneBuilder {
 public:
  using Self = typename E::DeleteOne;
  explicit DeleteOneBuilder(typename E::Delete d) : del_(std::move(d)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    del_.Where(std::forward<P>(ps)...);
    return static_cast<Self&>(*this);
  }
  Result<void> Exec(const Context& ctx) {
    ZV_ASSIGN_OR_RETURN(int64_t n, del_.Exec(ctx));
    if (n == 0) return NotFoundError::Make(E::Decl().label);
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  typename E::Delete del_;
};

// The per-entity client: hands out the builders of entity E on one configuration and
// registers the entity's hooks and interceptors. Holds nothing but the configuration.
template <class E>
class EntityClient {
 public:
  using Record = typename E::Record;
  using Mut = typename E::Mutation;

  explicit EntityClient(Config config) : config_(std::move(config)) {}

  // Appends hooks to the entity's list of the shared registry.
  void Use(std::vector<Hook> hooks) {
    auto& l = (*config_.hooks).*E::kHooks;
    l.insert(l.end(), hooks.begin(), hooks.end());
  }
  void Intercept(std::vector<InterceptorPtr> inters) {
    auto& l = (*config_.inters).*E::kInters;
    l.insert(l.end(), inters.begin(), inters.end());
  }
  const std::vector<Hook>& Hooks() const { return (*config_.hooks).*E::kHooks; }
  const std::vector<InterceptorPtr>& Interceptors() const { return (*config_.inters).*E::kInters; }

  typename E::Create Create() const {
    return typename E::Create(config_, Mut(config_, Op::kCreate), Hooks());
  }
  typename E::CreateBulk CreateBulk(std::vector<typename E::Create> builders) const {
    return typename E::CreateBulk(config_, std::move(builders));
  }
  // One Create per element of `list`, set up by `set(builder, index)`; anything but a
  // list gives a bulk that fails on save.
  template <class L, class F>
  typename E::CreateBulk MapCreateBulk(const L& list, F set) const {
    if constexpr (std::ranges::range<L>) {
      std::vector<typename E::Create> builders;
      size_t i = 0;
      for ([[maybe_unused]] const auto& elem : list) {
        builders.push_back(Create());
        set(builders.back(), i++);
      }
      return typename E::CreateBulk(config_, std::move(builders));
    } else {
      return typename E::CreateBulk(
          config_, {},
          Error(fmt::format("calling to {}Client.MapCreateBulk with wrong type {}, need slice",
                            E::Decl().name, TypeName<L>())));
    }
  }
  typename E::Update Update() const {
    return typename E::Update(config_, Mut(config_, Op::kUpdate), Hooks());
  }
  typename E::UpdateOne UpdateOne(const Record& rec) const {
    return typename E::UpdateOne(
        config_, Mut(config_, Op::kUpdateOne, {detail::WithRecord<E>(rec)}), Hooks());
  }
  typename E::UpdateOne UpdateOneID(int64_t id) const {
    return typename E::UpdateOne(config_, Mut(config_, Op::kUpdateOne, {detail::WithID<E>(id)}),
                                 Hooks());
  }
  typename E::Delete Delete() const {
    return typename E::Delete(config_, Mut(config_, Op::kDelete), Hooks());
  }
  typename E::DeleteOne DeleteOne(const Record& rec) const {
    return DeleteOneID(std::get<int64_t>(E::Access()[0].get(rec)));
  }
  typename E::DeleteOne DeleteOneID(int64_t id) const {
    auto d = Delete();
    d.Where(IDIs(id));
    d.mutation_.id_ = id;
    d.mutation_.op_ = Op::kDeleteOne;
    return typename E::DeleteOne(std::move(d));
  }
  typename E::Query Query() const { return typename E::Query(config_, Interceptors()); }
  Result<Record> Get(const Context& ctx, int64_t id) const {
    return Query().Where(IDIs(id)).Only(ctx);
  }
  Record GetX(const Context& ctx, int64_t id) const { return Get(ctx, id).ValueOrThrow(); }

  // The generic write of a change set handed over by Client::Mutate.
  Result<std::any> MutateAny(const Context& ctx, Mut& m) const {
    switch (m.op()) {
      case Op::kCreate: {
        typename E::Create b(config_, m, Hooks());
        ZV_ASSIGN_OR_RETURN(Record r, b.Save(ctx));
        return std::any(std::move(r));
      }
      case Op::kUpdate: {
        typename E::Update b(config_, m, Hooks());
        ZV_ASSIGN_OR_RETURN(int64_t n, b.Save(ctx));
        return std::any(n);
      }
      case Op::kUpdateOne: {
        typename E::UpdateOne b(config_, m, Hooks());
        ZV_ASSIGN_OR_RETURN(Record r, b.Save(ctx));
        return std::any(std::move(r));
      }
      case Op::kDelete:
      case Op::kDeleteOne: {
        typename E::Delete b(config_, m, Hooks());
        ZV_ASSIGN_OR_RETURN(int64_t n, b.Exec(ctx));
        return std::any(n);
      }
    }
    return Prefixed(
        fmt::format("unknown {} mutation op: {}", E::Decl().name, Quote(OpName(m.op()))));
  }

  // id = v, the predicate of Get and DeleteOneID.
  static typename E::Predicate IDIs(int64_t id) {
    return typename E::Predicate(
        [id](sql::Selector& s) { s.Where(sql::EQ(s.table(), "id", sql::ArgOf(id))); });
  }

  Config config_;
};

}  // namespace zv::store
