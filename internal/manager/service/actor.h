#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"

namespace zv::service {

// The actor written into audit events and into a new link's created_by when no name is
// given: "system".
inline constexpr std::string_view kSystemActor = "system";

// A context that carries `name` as the acting user; `ctx` itself is not changed. An empty
// name acts as no name.
Context WithActor(const Context& ctx, std::string name);
// The same with a name that something else holds (a token's row), shared rather than copied.
Context WithActor(const Context& ctx, std::shared_ptr<const std::string> name);

// The actor that the context carries, or "system" when it carries none or an empty one.
std::string ActorFromContext(const Context& ctx);

// A context whose database work counts as that of client `key` (a request's client address):
// while other clients wait for the database, one client holds at most its share of the
// pooled connections, and its further statements wait behind its own.
Context WithClient(const Context& ctx, std::string key);

}  // namespace zv::service
