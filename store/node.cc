/*
 * Ties the node record to the generic engine: one shared EntityInfo is built on first use, and
 * Update goes through a NodeClient made from the record's own config.
 */
#include "store/node.h"

#include "store/client.h"

namespace zv::store {

template <>
const detail::EntityInfo& detail::Info<NodeEntity>() {
  static const EntityInfo info = MakeInfo<NodeEntity>();
  return info;
}

NodeUpdateOne Node::Update() const { return NodeClient(config).UpdateOne(*this); }
Node& Node::Unwrap() { return detail::RecordUnwrap<NodeEntity>(*this); }
std::string Node::String() const { return detail::RecordString<NodeEntity>(*this); }
std::string Node::JSON() const { return detail::RecordJSON<NodeEntity>(*this); }

}  // namespace zv::store
