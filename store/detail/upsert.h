#pragma once

// The upsert builders: the update set of a conflict clause and the inserts that carry one.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/field.h"
#include "store/errors.h"
#include "store/graph.h"
#include "store/schema/schema.h"
#include "store/sql.h"

namespace zv::store {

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

  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& SetValue(store::Field<P> f, typename store::Field<P>::Type v) {
    set_->Set(Column(f), graph::ArgOfKind(Kind(f), ToValue(v)));
    return Me();
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& UpdateValue(store::Field<P> f) {
    set_->SetExcluded(Column(f));
    return Me();
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& ClearValue(store::Field<P> f) {
    set_->SetNull(Column(f));
    return Me();
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > Self& AddValue(store::Field<P> f, int64_t v) {
    set_->Add(Column(f), graph::ArgOfKind(schema::Kind::kInt64, v));
    return Me();
  }

 protected:
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > static std::string Column(store::Field<P> f) {
    return std::string(E::Decl().columns[static_cast<size_t>(f.index)].column);
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > static schema::Kind Kind(store::Field<P> f) {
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
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& SetValue(store::Field<P> f, typename store::Field<P>::Type v) {
    return Update([f, v = std::move(v)](typename E::Upsert& u) { u.SetValue(f, v); });
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& UpdateValue(store::Field<P> f) {
    return Update([f](typename E::Upsert& u) { u.UpdateValue(f); });
  }
  template <auto P>
  requires ColumnOf < store::Field<P>,
  typename E::Record > Self& ClearValue(store::Field<P> f) {
    return Update([f](typename E::Upsert& u) { u.ClearValue(f); });
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf < store::Field<P>,
  typename E::Record > Self& AddValue(store::Field<P> f, int64_t v) {
    return Update([f, v](typename E::Upsert& u) { u.AddValue(f, v); });
  }

 private:
  std::vector<sql::ConflictOption>& Options() { return Me().create().conflict_; }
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
    return std::get<int64_t>(detail::Accessors<E>()[0].get(rec));
  }
  int64_t IDX(const Context& ctx) { return ID(ctx).ValueOrThrow(); }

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

  // The bulk insert that carries the conflict clause.
  typename E::CreateBulk& create() { return create_; }

 private:
  typename E::CreateBulk create_;
};

}  // namespace zv::store
