#include "store/link.h"

namespace zv::store {

const std::vector<FieldAccess<Link>>& LinkEntity::Access() {
  static const std::vector<FieldAccess<Link>> access = {
      Member<&Link::id>(),         Member<&Link::create_time>(),  Member<&Link::update_time>(),
      Member<&Link::code>(),       Member<&Link::target_url>(),   Member<&Link::title>(),
      Member<&Link::expires_at>(), Member<&Link::fallback_url>(), Member<&Link::tracking>(),
      Member<&Link::domain>(),     Member<&Link::owner_tenant>(), Member<&Link::created_by>(),
      Member<&Link::ref>(),        Member<&Link::source>(),
  };
  return access;
}

}  // namespace zv::store
