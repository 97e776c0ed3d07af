#pragma once

// The update builders: every row that matches, and the one row of an id.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/info.h"
#include "store/detail/mutation.h"
#include "store/graph.h"

namespace zv::store {

namespace detail {

// What the update builders share, on the entity's runtime description: defaults, checks,
// the statement's description and the two saves through the hooks.
class UpdateCore {
 public:
  UpdateCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
             std::vector<Hook> hooks);

  // The update defaults (update_time) of the columns left unset.
  void Defaults();
  // The validators of the columns with a pending value.
  Result<void> Check() const;
  graph::UpdateSpec Spec() const;

  // Every matching row: the number of rows changed.
  Result<int64_t> SaveCount(const Context& ctx);
  Result<int64_t> SqlSaveCount(const Context& ctx);
  // The row of the change set's id, read back: the record in a std::any.
  Result<std::any> SaveOne(const Context& ctx);
  Result<std::any> SqlSaveOne(const Context& ctx);

  MutationCore& mutation() const { return *mutation_; }
  // The columns an update of one row reads back (all when none is chosen).
  void SetFields(std::vector<std::string> fields) { fields_ = std::move(fields); }

 private:
  const EntityInfo* info_;
  Config config_;
  MutationBox mutation_;
  std::vector<Hook> hooks_;
  std::vector<std::string> fields_;
};

}  // namespace detail

// What the typed update builders share: setters and predicates.
template <class E, class Self>
class UpdateCommon : public detail::UpdateCore {
 public:
  using Mut = typename E::Mutation;
  using Record = typename E::Record;
  using Predicate = typename E::Predicate;

  UpdateCommon(Config config, Mut m, std::vector<Hook> hooks)
      : UpdateCore(detail::Info<E>(), std::move(config), std::make_unique<Mut>(std::move(m)),
                   std::move(hooks)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    Mutation().Where(std::forward<P>(ps)...);
    return Me();
  }
  Mut& Mutation() { return static_cast<Mut&>(mutation()); }
  Result<void> Exec(const Context& ctx) {
    auto r = Me().Save(ctx);
    if (!r.ok()) return r.error();
    return Ok();
  }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

 protected:
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& Set(store::Field<P> f,
                                                       typename store::Field<P>::Type v) {
    Mutation().Set(f, std::move(v));
    return Me();
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& SetNillable(
      store::Field<P> f, const std::optional<typename store::Field<P>::Type>& v) {
    if (v) Mutation().Set(f, *v);
    return Me();
  }
  template <auto P>
  requires ColumnOf<store::Field<P>, Record> Self& Clear(store::Field<P> f) {
    Mutation().Clear(f);
    return Me();
  }
  template <auto P>
  requires IntField<store::Field<P>> && ColumnOf<store::Field<P>, Record> Self& Add(
      store::Field<P> f, int64_t v) {
    Mutation().Add(f, v);
    return Me();
  }
  template <auto P>
  requires ListField<store::Field<P>> && ColumnOf<store::Field<P>, Record> Self& Append(
      store::Field<P> f, const std::vector<std::string>& v) {
    Mutation().Append(f, v);
    return Me();
  }
  Self& Me() { return static_cast<Self&>(*this); }
};

// Updates every row that matches the predicates; gives the number of rows changed.
template <class E>
class UpdateBuilder : public UpdateCommon<E, typename E::Update> {
 public:
  using UpdateCommon<E, typename E::Update>::UpdateCommon;

  Result<int64_t> Save(const Context& ctx) { return this->SaveCount(ctx); }
  int64_t SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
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
    this->SetFields({std::move(field), std::string(std::forward<S>(more))...});
    return this->Me();
  }
  Result<Record> Save(const Context& ctx) { return detail::Take<Record>(this->SaveOne(ctx)); }
  Record SaveX(const Context& ctx) { return Save(ctx).ValueOrThrow(); }
};

}  // namespace zv::store
