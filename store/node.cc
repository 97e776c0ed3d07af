#include "store/node.h"

namespace zv::store {

const std::vector<FieldAccess<Node>>& NodeEntity::Access() {
  static const std::vector<FieldAccess<Node>> access = {
      Member<&Node::id>(),      Member<&Node::create_time>(), Member<&Node::update_time>(),
      Member<&Node::name>(),    Member<&Node::dsn>(),         Member<&Node::cert_cn>(),
      Member<&Node::enabled>(), Member<&Node::last_seen>(),   Member<&Node::health>(),
  };
  return access;
}

}  // namespace zv::store
