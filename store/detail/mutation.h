#pragma once

// The change set of one write of an entity, and the options that address one row.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/field.h"
#include "store/detail/scan.h"
#include "store/driver.h"
#include "store/errors.h"
#include "store/runtime.h"
#include "store/schema/schema.h"
#include "store/sql.h"
#include "store/value.h"

namespace zv::store {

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
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > void Set(store::Field<P> f, typename store::Field<P>::Type v) {
    values_[Idx(f)] = ToValue(v);
    added_[Idx(f)].reset();
    appended_[Idx(f)].reset();
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > std::optional<typename store::Field<P>::Type> Get(store::Field<P> f) const {
    const auto& v = values_[Idx(f)];
    if (!v) return std::nullopt;
    typename store::Field<P>::Type out{};
    if (!detail::AssignMember(out, *v)) return std::nullopt;
    return out;
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record >
      Result<typename store::Field<P>::Member> Old(const Context& ctx, store::Field<P> f) const {
    ZV_ASSIGN_OR_RETURN(Value v, OldValue(ctx, Idx(f)));
    typename store::Field<P>::Member out{};
    if (!IsNull(v)) detail::AssignMember(out, v);
    return out;
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > void Reset(store::Field<P> f) { ResetIdx(Idx(f)); }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > void Clear(store::Field<P> f) {
    values_[Idx(f)].reset();
    cleared_[Idx(f)] = true;
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > bool Cleared(store::Field<P> f) const { return cleared_[Idx(f)]; }
  // Adds to the pending addition of an integer column (the first call starts it).
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > void Add(store::Field<P> f, int64_t v) {
    auto& a = added_[Idx(f)];
    a = a ? *a + v : v;
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > std::optional<int64_t> Added(store::Field<P> f) const {
    return added_[Idx(f)];
  }
  // Appends to the pending append of a JSON list column.
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > void Append(store::Field<P> f, const std::vector<std::string>& v) {
    auto& a = appended_[Idx(f)];
    if (!a) a.emplace();
    a->insert(a->end(), v.begin(), v.end());
  }
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > std::optional<std::vector<std::string>> Appended(store::Field<P> f) const {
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

  // The old values come from `load` (set by the options that address one row).
  void SetOldLoader(OldLoader load) { old_ = std::move(load); }

 private:
  // The builders of the entity read and write the change set's state.
  template <class>
  friend class CreateBuilder;
  template <class>
  friend class CreateBulkBuilder;
  template <class, class>
  friend class UpdateCommon;
  template <class>
  friend class UpdateBuilder;
  template <class>
  friend class UpdateOneBuilder;
  template <class>
  friend class DeleteBuilder;
  template <class>
  friend class EntityClient;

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

  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > static size_t Idx(store::Field<P> f) { return static_cast<size_t>(f.index); }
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
    return detail::Accessors<E>()[i].get(*rec);
  }
};

namespace detail {

// The change set addresses the record's row and its old values are the
// record's fields.
template <class E>
typename MutationT<E>::Option WithRecord(typename E::Record rec) {
  return [rec = std::move(rec)](MutationT<E>& m) {
    Value id = detail::Accessors<E>()[0].get(rec);
    m.SetID(std::get<int64_t>(id));
    m.SetOldLoader([rec](const Context&, bool) -> Result<typename E::Record> { return rec; });
  };
}

// The change set addresses the row of `id`; the old values are read once, on first use, unless the
// change is done.
template <class E>
typename MutationT<E>::Option WithID(int64_t id) {
  return [id](MutationT<E>& m) {
    m.SetID(id);
    struct Once {
      std::mutex mu;
      std::optional<Result<typename E::Record>> value;
    };
    auto once = std::make_shared<Once>();
    Config config = m.config();
    m.SetOldLoader([once, config, id](const Context& ctx, bool done) -> Result<typename E::Record> {
      std::lock_guard lock(once->mu);
      if (!once->value) {
        if (done) {
          once->value.emplace(Error("querying old values post mutation is not allowed"));
        } else {
          once->value.emplace(typename E::Client(config).Get(ctx, id));
        }
      }
      return *once->value;
    });
  };
}

}  // namespace detail

}  // namespace zv::store
