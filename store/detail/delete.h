#pragma once

// The delete builders: every row that matches, and the one row of an id.

#include <memory>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/info.h"
#include "store/detail/mutation.h"

namespace zv::store {

namespace detail {

// The delete of every row that matches the change set's predicates, on the entity's
// runtime description, through the hooks.
class DeleteCore {
 public:
  DeleteCore(const EntityInfo& info, Config config, std::unique_ptr<MutationCore> m,
             std::vector<Hook> hooks);

  // The number of rows removed.
  Result<int64_t> Exec(const Context& ctx);
  Result<int64_t> SqlExec(const Context& ctx);
  // Not found when nothing was removed.
  Result<void> ExecOne(const Context& ctx);

  MutationCore& mutation() const { return *mutation_; }

 private:
  const EntityInfo* info_;
  Config config_;
  MutationBox mutation_;
  std::vector<Hook> hooks_;
};

}  // namespace detail

// Deletes every row of entity E that matches the predicates; gives the number of rows
// removed.
template <class E>
class DeleteBuilder : public detail::DeleteCore {
 public:
  using Mut = typename E::Mutation;
  using Self = typename E::Delete;

  DeleteBuilder(Config config, Mut m, std::vector<Hook> hooks)
      : DeleteCore(detail::Info<E>(), std::move(config), std::make_unique<Mut>(std::move(m)),
                   std::move(hooks)) {}

  template <class... P>
  Self& Where(P&&... ps) {
    Mutation().Where(std::forward<P>(ps)...);
    return static_cast<Self&>(*this);
  }
  int64_t ExecX(const Context& ctx) { return Exec(ctx).ValueOrThrow(); }

  // The change set of the delete.
  Mut& Mutation() { return static_cast<Mut&>(mutation()); }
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
  Result<void> Exec(const Context& ctx) { return del_.ExecOne(ctx); }
  void ExecX(const Context& ctx) { Exec(ctx).ValueOrThrow(); }

  // The change set of the delete.
  typename E::Mutation& Mutation() { return del_.Mutation(); }

 private:
  typename E::Delete del_;
};

}  // namespace zv::store
