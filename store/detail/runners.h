#pragma once

// The runners of hooks around writes and of interceptors around reads.

#include <any>
#include <functional>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/runtime.h"

namespace zv::store::detail {

class MutationCore;

inline constexpr std::string_view kRuntimeHint =
    "(the store's runtime registration may not have been loaded)";

// Runs `step` wrapped by `hooks`, the first outermost, and checks that the result is a
// `want`. A hook may hand on another change set of the entity; its state is copied into
// the builder's own.
Result<std::any> WithHooks(const Context& ctx,
                           const std::function<Result<std::any>(const Context&)>& step,
                           MutationCore& own, const std::vector<Hook>& hooks,
                           const std::type_info& want);

// `q` wrapped by the interceptors, the first outermost.
QuerierPtr Wrap(QuerierPtr q, const std::vector<InterceptorPtr>& inters);

// Runs `base` wrapped by the interceptors, the first outermost, and checks that the result
// is a `want`.
Result<std::any> WithInterceptors(const Context& ctx, Query& q, QuerierPtr base,
                                  const std::vector<InterceptorPtr>& inters,
                                  const std::type_info& want);

}  // namespace zv::store::detail
