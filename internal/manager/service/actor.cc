#include "internal/manager/service/actor.h"

#include <utility>

#include "internal/pg/pg.h"

namespace zv::service {
namespace {

// The actor key: private to this package, so other packages write it only through WithActor
// and the value under it is always a name.
struct Actor {
  std::string owned;
  std::shared_ptr<const std::string> shared;  // when set, the name instead of `owned`
  const std::string& name() const { return shared ? *shared : owned; }
};
const ContextKey<Actor> kActorKey{"service.actor"};

}  // namespace

Context WithActor(const Context& ctx, std::string name) {
  return WithValue(ctx, kActorKey, Actor{std::move(name), nullptr});
}

Context WithActor(const Context& ctx, std::shared_ptr<const std::string> name) {
  return WithValue(ctx, kActorKey, Actor{{}, std::move(name)});
}

std::string ActorFromContext(const Context& ctx) {
  const Actor* actor = ctx.Value(kActorKey);
  if (actor == nullptr || actor->name().empty()) return std::string(kSystemActor);
  return actor->name();
}

Context WithClient(const Context& ctx, std::string key) {
  return pg::WithClient(ctx, std::move(key));
}

}  // namespace zv::service
