#pragma once

// The change set of one write of an entity, and the options that address one row.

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
#include "store/detail/info.h"
#include "store/errors.h"
#include "store/runtime.h"
#include "store/value.h"

namespace zv::store {

namespace detail {

// The change set of one write, on the entity's runtime description: the operation, the
// addressed id, one optional pending value per column, cleared columns, pending additions
// (integer columns) and appends (JSON lists), the done flag, the old-value loader and the
// predicates. Owned by its builder; no lock.
class MutationCore : public Mutation {
 public:
  // Gives the row before the change, as a record in a std::any; `done` is the change set's
  // done flag at the call.
  using AnyLoader = std::function<Result<std::any>(const Context&, bool done)>;

  MutationCore(const EntityInfo& info, Config config, Op op);

  const EntityInfo& info() const { return *info_; }
  // A copy of the change set with its dynamic type.
  virtual std::unique_ptr<MutationCore> Clone() const = 0;

  // Access by column position, for the typed forwarders.
  void SetAt(size_t i, Value v);
  const std::optional<Value>& ValueAt(size_t i) const { return values_[i]; }
  Result<Value> OldAt(const Context& ctx, size_t i) const;
  void ResetAt(size_t i);
  void ClearAt(size_t i);
  bool ClearedAt(size_t i) const { return cleared_[i]; }
  void AddAt(size_t i, int64_t v);
  std::optional<int64_t> AddedAt(size_t i) const { return added_[i]; }
  void AppendAt(size_t i, const std::vector<std::string>& v);
  const std::optional<std::vector<std::string>>& AppendedAt(size_t i) const { return appended_[i]; }

  std::optional<int64_t> ID() const { return id_; }
  void SetID(int64_t id) { id_ = id; }
  // The ids of the rows the change addresses (read through a query unless it addresses one).
  Result<std::vector<int64_t>> IDs(const Context& ctx) const;
  void AddPredicate(PredFn p) { predicates_.push_back(std::move(p)); }
  const std::vector<PredFn>& predicates() const { return predicates_; }
  // Plain selector conditions as predicates of the entity.
  void WhereP(std::vector<std::function<void(sql::Selector&)>> ps);
  void SetOp(Op op) { op_ = op; }
  const Config& config() const { return config_; }
  // Whether the change set runs in a transaction.
  bool InTx() const;
  void SetAnyLoader(AnyLoader load) { old_ = std::move(load); }
  bool done() const { return done_; }
  void SetDone() { done_ = true; }
  // Fills the columns left unset with the given default of theirs (default_create or
  // default_update), in column order.
  void FillDefaults(schema::DefaultFunc schema::Field::*which);
  // Runs the validators of the columns with a pending value, in column order; with
  // `require`, a required column left unset fails first.
  Result<void> Validate(bool require) const;

  // The generic interface.
  Op op() const override { return op_; }
  std::string Type() const override;
  std::vector<std::string> Fields() const override;
  std::optional<Value> Field(std::string_view name) const override;
  Result<Value> OldField(const Context& ctx, std::string_view name) const override;
  Result<void> SetField(std::string_view name, const Value& v) override;
  std::vector<std::string> AddedFields() const override;
  std::optional<Value> AddedField(std::string_view name) const override;
  Result<void> AddField(std::string_view name, const Value& v) override;
  std::vector<std::string> ClearedFields() const override;
  bool FieldCleared(std::string_view name) const override;
  Result<void> ClearField(std::string_view name) override;
  Result<void> ResetField(std::string_view name) override;
  Result<void> ClearEdge(std::string_view name) override;
  Result<void> ResetEdge(std::string_view name) override;

 private:
  int FieldIdx(std::string_view name) const;
  Error UnknownField(std::string_view name) const;

  const EntityInfo* info_;
  Config config_;
  Op op_;
  std::optional<int64_t> id_;
  std::vector<std::optional<Value>> values_;  // by column position; [0] unused
  std::vector<bool> cleared_;
  std::vector<std::optional<int64_t>> added_;
  std::vector<std::optional<std::vector<std::string>>> appended_;
  bool done_ = false;
  AnyLoader old_;
  std::vector<PredFn> predicates_;
};

// A pending value as T; absent when there is none or it has another type.
template <class T>
std::optional<T> ValueAs(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  T out{};
  if (!AssignMember(out, *v)) return std::nullopt;
  return out;
}

// An old value as the record's member type M (NULL gives M's empty value).
template <class M>
Result<M> OldAs(Result<Value> r) {
  if (!r.ok()) return r.error();
  M out{};
  if (!IsNull(*r)) AssignMember(out, *r);
  return out;
}

// A change set held by a builder by value: copies copy it with its dynamic type.
class MutationBox {
 public:
  explicit MutationBox(std::unique_ptr<MutationCore> m) : m_(std::move(m)) {}
  MutationBox(const MutationBox& o) : m_(o.m_->Clone()) {}
  MutationBox& operator=(const MutationBox& o) {
    if (this != &o) m_ = o.m_->Clone();
    return *this;
  }
  MutationBox(MutationBox&&) noexcept = default;
  MutationBox& operator=(MutationBox&&) noexcept = default;

  MutationCore& operator*() const { return *m_; }
  MutationCore* operator->() const { return m_.get(); }

 private:
  std::unique_ptr<MutationCore> m_;
};

}  // namespace detail

// The change set of one write of entity E, with typed access by column handle.
template <class E>
class MutationT : public detail::MutationCore {
 public:
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;
  // Gives the row before the change; `done` is the change set's done flag at the call.
  using OldLoader = std::function<Result<Record>(const Context&, bool done)>;
  using Option = std::function<void(MutationT&)>;

  MutationT(Config config, Op op, std::vector<Option> opts = {})
      : MutationCore(detail::Info<E>(), std::move(config), op) {
    for (auto& o : opts) o(*this);
  }

  std::unique_ptr<detail::MutationCore> Clone() const override {
    return std::make_unique<typename E::Mutation>(static_cast<const typename E::Mutation&>(*this));
  }

  // Typed access, used by the façades' forwarders.
  template <auto P>
  requires ColumnOf<store::Field<P>, Record>
  void Set(store::Field<P> f, typename store::Field<P>::Type v) { SetAt(f.index, ToValue(v)); }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> std::optional<typename store::Field<P>::Type> Get(
      store::Field<P> f)
  const { return detail::ValueAs<typename store::Field<P>::Type>(ValueAt(f.index)); }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Result<typename store::Field<P>::Member> Old(
      const Context& ctx, store::Field<P> f)
  const { return detail::OldAs<typename store::Field<P>::Member>(OldAt(ctx, f.index)); }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record>
  void Reset(store::Field<P> f) { ResetAt(f.index); }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record>
  void Clear(store::Field<P> f) { ClearAt(f.index); }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record>
  bool Cleared(store::Field<P> f) const { return ClearedAt(f.index); }
  // Adds to the pending addition of an integer column (the first call starts it).
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf<store::Field<P>, Record>
  void Add(store::Field<P> f, int64_t v) { AddAt(f.index, v); }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf<store::Field<P>, Record> std::optional<int64_t>
  Added(store::Field<P> f)
  const { return AddedAt(f.index); }
  // Appends to the pending append of a JSON list column.
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf<store::Field<P>, Record>
  void Append(store::Field<P> f, const std::vector<std::string>& v) { AppendAt(f.index, v); }
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf<store::Field<P>, Record>
      std::optional<std::vector<std::string>> Appended(store::Field<P> f)
  const { return AppendedAt(f.index); }

  // Predicates one by one; a vector of them goes to the overload below, also when it is
  // not const.
  template <class... P>
  requires(std::is_constructible_v<Predicate, P&&>&&...) void Where(P&&... ps) {
    (AddPredicate(Predicate(std::forward<P>(ps)).fn()), ...);
  }
  void Where(const std::vector<Predicate>& ps) {
    for (const Predicate& p : ps) AddPredicate(p.fn());
  }
  // A new client on the change set's configuration.
  typename E::Root Client() const { return typename E::Root(config()); }
  // The transaction the change set runs in; fails when it runs in none.
  Result<std::unique_ptr<typename E::RootTx>> Tx() const {
    if (!InTx()) return Prefixed("mutation is not running in a transaction");
    return std::make_unique<typename E::RootTx>(config(), Context::Background());
  }
  // The old values come from `load` (set by the options that address one row).
  void SetOldLoader(OldLoader load) {
    SetAnyLoader([load = std::move(load)](const Context& ctx, bool done) -> Result<std::any> {
      ZV_ASSIGN_OR_RETURN(Record r, load(ctx, done));
      return std::any(std::move(r));
    });
  }
};

namespace detail {

// The change set addresses the record's row and its old values are the record's fields.
template <class E>
typename MutationT<E>::Option WithRecord(typename E::Record rec) {
  return [rec = std::move(rec)](MutationT<E>& m) {
    m.SetID(std::get<int64_t>(Info<E>().get[0](&rec)));
    m.SetAnyLoader([rec](const Context&, bool) -> Result<std::any> { return std::any(rec); });
  };
}

// The change set addresses the row of `id`; the old values are read once, on first use,
// unless the change is done.
MutationCore::AnyLoader OnceByID(const EntityInfo& info, const Config& config, int64_t id);

template <class E>
typename MutationT<E>::Option WithID(int64_t id) {
  return [id](MutationT<E>& m) {
    m.SetID(id);
    m.SetAnyLoader(OnceByID(m.info(), m.config(), id));
  };
}

}  // namespace detail

}  // namespace zv::store
