#pragma once

// The delete builders: every row that matches, and the one row of an id.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/detail/runners.h"
#include "store/errors.h"
#include "store/graph.h"
#include "store/sql.h"

namespace zv::store {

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
    auto n = graph::DeleteRows(ctx, *config_.driver, std::string(E::Decl().table), pred);
    mutation_.done_ = true;
    if (!n.ok()) {
      if (IsConstraintViolation(n.error())) return ConstraintError::Make(n.error());
      return n.error();
    }
    return *n;
  }

  // The change set of the delete.
  Mut& Mutation() { return mutation_; }

 private:
  template <class>
  friend class EntityClient;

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

  // The change set of the delete.
  typename E::Mutation& Mutation() { return del_.Mutation(); }

 private:
  typename E::Delete del_;
};

}  // namespace zv::store
