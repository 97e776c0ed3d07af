#pragma once

// The per-entity client that hands out an entity's builders.

#include <fmt/format.h>

#include <any>
#include <ranges>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/info.h"
#include "store/detail/mutation.h"
#include "store/errors.h"
#include "store/runtime.h"

namespace zv::store {

namespace detail {
// "unknown Link mutation op: \"OpX\"".
Error UnknownOp(const schema::Entity& decl, Op op);
// id = v, the predicate of Get and DeleteOneID.
PredFn IDIs(int64_t id);
}  // namespace detail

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
  typename E::DeleteOne DeleteOne(const Record& rec) const { return DeleteOneID(rec.id); }
  typename E::DeleteOne DeleteOneID(int64_t id) const {
    auto d = Delete();
    d.Where(IDIs(id));
    d.Mutation().SetID(id);
    d.Mutation().SetOp(Op::kDeleteOne);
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
    return detail::UnknownOp(E::Decl(), m.op());
  }

  // id = v, the predicate of Get and DeleteOneID.
  static typename E::Predicate IDIs(int64_t id) { return typename E::Predicate(detail::IDIs(id)); }

 private:
  Config config_;
};

}  // namespace zv::store
