#include "internal/manager/service/actor.h"

#include <utility>

namespace zv::service {
namespace {

// The actor key: private to this package, so other packages write it only through WithActor
// and the value under it is always a string.
const ContextKey<std::string> kActorKey{"service.actor"};

}  // namespace

Context WithActor(const Context& ctx, std::string name) {
  return WithValue(ctx, kActorKey, std::move(name));
}

std::string ActorFromContext(const Context& ctx) {
  const std::string* actor = ctx.Value(kActorKey);
  if (actor == nullptr || actor->empty()) return std::string(kSystemActor);
  return *actor;
}

}  // namespace zv::service
