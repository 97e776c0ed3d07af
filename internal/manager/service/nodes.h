#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "store/client.h"

namespace zv::service {

// The registry of redirect nodes: register, read, list, change and remove, each change in
// one transaction with its audit event. It does not tell the southbound side itself. Holds
// no state of its own; any number of threads may use it at once.
class Nodes {
 public:
  explicit Nodes(store::Client client) : client_(std::move(client)) {}

  // A new node with the name as given, the trimmed DSN, the CN when not empty and enabled
  // unless told otherwise. Errors: ValidationError ("name", "dsn"); ErrNodeExists
  // ("node already exists: <name>"); store and audit failures.
  Result<store::Node> Register(const Context& ctx, std::string_view name, std::string_view dsn,
                               std::string_view cert_cn, std::optional<bool> enabled) const;
  // The node of that exact name; ErrNotFound as "link not found: node <name>".
  Result<store::Node> Get(const Context& ctx, std::string_view name) const;
  // All nodes by name ascending, every column included.
  Result<std::vector<store::Node>> List(const Context& ctx) const;
  // Changes what is given: a DSN (trimmed), a CN (an empty one clears it), the enabled
  // flag; update_time moves and an audit event is written even when nothing is given.
  Result<store::Node> Update(const Context& ctx, std::string_view name,
                             std::optional<std::string> dsn, std::optional<std::string> cert_cn,
                             std::optional<bool> enabled) const;
  // Removes the node; its click statistics stay.
  Result<void> Delete(const Context& ctx, std::string_view name) const;

 private:
  store::Client client_;
};

Nodes NewNodes(store::Client client);

namespace detail {
// Whether the whole name matches ^[a-z0-9][a-z0-9.-]{0,62}$ (no final line break allowed).
bool ValidNodeName(std::string_view name);
// The DSN rule: the trimmed DSN, or a ValidationError of field "dsn".
Result<std::string> CheckDSN(std::string_view dsn);
}  // namespace detail

}  // namespace zv::service
