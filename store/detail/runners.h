#pragma once

// The runners of hooks around writes and of interceptors around reads.

#include <fmt/format.h>

#include <any>
#include <functional>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/errors.h"
#include "store/runtime.h"

namespace zv::store {

namespace detail {

inline constexpr std::string_view kRuntimeHint =
    "(the store's runtime registration may not have been loaded)";

// Runs `step` wrapped by `hooks`, the first outermost. A hook may hand on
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

// Runs `base` wrapped by the interceptors, the first outermost, and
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

// The builder's scan into `target`, wrapped by the interceptors; a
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

}  // namespace detail

}  // namespace zv::store
