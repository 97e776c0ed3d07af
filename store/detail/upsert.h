#pragma once

// The upsert builders: the update set of a conflict clause and the inserts that carry one.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/field.h"
#include "store/detail/info.h"
#include "store/sql.h"

namespace zv::store {

namespace detail {

// The update set of an upsert's DO UPDATE on the entity's runtime description, with
// per-column actions by position: SetAt assigns a bound value, UpdateAt the value proposed
// for insertion (excluded.column), ClearAt NULL, AddAt an addition.
class UpsertSetCore {
 public:
  UpsertSetCore(const EntityInfo& info, sql::UpdateSet* set) : info_(&info), set_(set) {}

  // The raw update set, for actions on any column.
  sql::UpdateSet& update_set() { return *set_; }

  void SetAt(size_t i, Value v);
  void UpdateAt(size_t i);
  void ClearAt(size_t i);
  void AddAt(size_t i, int64_t v);

 private:
  const EntityInfo* info_;
  sql::UpdateSet* set_;
};

// A conflict option that applies one column action (by position) to the update set each
// time the statement is built: the named setters of the two upsert inserts.
enum class UpsertAction { kSet, kUpdate, kClear, kAdd };
sql::ConflictOption UpsertColumn(const EntityInfo& info, UpsertAction action, size_t i,
                                 Value v = Value());

// The rule of UpdateNewValues: immutable columns among the insert's keep their stored value.
sql::ConflictOption KeepImmutable(const schema::Entity& decl);

}  // namespace detail

// The update set of an upsert of entity E, with the façades' typed actions.
template <class E>
class UpsertSet : public detail::UpsertSetCore {
 public:
  using Self = typename E::Upsert;
  using Record = typename E::Record;
  explicit UpsertSet(sql::UpdateSet* set) : UpsertSetCore(detail::Info<E>(), set) {}

  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& SetValue(store::Field<P> f,
                                                            typename store::Field<P>::Type v) {
    SetAt(f.index, ToValue(v));
    return Me();
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& UpdateValue(store::Field<P> f) {
    UpdateAt(f.index);
    return Me();
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& ClearValue(store::Field<P> f) {
    ClearAt(f.index);
    return Me();
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf<store::Field<P>, Record> Self& AddValue(
      store::Field<P> f, int64_t v) {
    AddAt(f.index, v);
    return Me();
  }

 protected:
  Self& Me() { return static_cast<Self&>(*this); }
};

namespace detail {

// The conflict actions shared by the one-row and the bulk upsert.
template <class E, class Self>
class UpsertActions {
 public:
  using Record = typename E::Record;

  Self& UpdateNewValues() {
    Options().push_back(sql::ResolveWithNewValues());
    Options().push_back(KeepImmutable(E::Decl()));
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
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& SetValue(store::Field<P> f,
                                                            typename store::Field<P>::Type v) {
    return Update([f, v = std::move(v)](typename E::Upsert& u) { u.SetValue(f, v); });
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& UpdateValue(store::Field<P> f) {
    return Update([f](typename E::Upsert& u) { u.UpdateValue(f); });
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& ClearValue(store::Field<P> f) {
    return Update([f](typename E::Upsert& u) { u.ClearValue(f); });
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf<store::Field<P>, Record> Self& AddValue(
      store::Field<P> f, int64_t v) {
    return Update([f, v](typename E::Upsert& u) { u.AddValue(f, v); });
  }

 private:
  std::vector<sql::ConflictOption>& Options() { return Me().create().conflict(); }
  Self& Me() { return static_cast<Self&>(*this); }
};

}  // namespace detail

// An insert of one row with a conflict clause.
template <class E>
class UpsertOneBuilder : public detail::UpsertActions<E, typename E::UpsertOne> {
 public:
  explicit UpsertOneBuilder(typename E::Create create) : create_(std::move(create)) {}

  Result<void> Exec(const Context& ctx) { return create_.ExecUpsert(ctx); }
  void ExecX(const Context& ctx) { create_.ExecX(ctx); }
  // The id of the inserted row, or of the stored row the conflict clause updated.
  Result<int64_t> ID(const Context& ctx) {
    ZV_ASSIGN_OR_RETURN(typename E::Record rec, create_.Save(ctx));
    return rec.id;
  }

  // The insert that carries the conflict clause.
  typename E::Create& create() { return create_; }

 private:
  typename E::Create create_;
};

// An insert of a batch with a conflict clause.
template <class E>
class UpsertBulkBuilder : public detail::UpsertActions<E, typename E::UpsertBulk> {
 public:
  explicit UpsertBulkBuilder(typename E::CreateBulk create) : create_(std::move(create)) {}

  Result<void> Exec(const Context& ctx) { return create_.ExecUpsert(ctx); }
  void ExecX(const Context& ctx) { create_.ExecX(ctx); }

  // The bulk insert that carries the conflict clause.
  typename E::CreateBulk& create() { return create_; }

 private:
  typename E::CreateBulk create_;
};

}  // namespace zv::store
