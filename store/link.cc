/*
 * Ties the link record to the generic engine: its members forward there, and the entity's
 * description is supplied here.
 */
#include "store/link.h"

#include "store/client.h"

namespace zv::store {

template <>
const detail::EntityInfo& detail::Info<LinkEntity>() {
  // Built on the first call, then shared by every later one.
  static const EntityInfo info = MakeInfo<LinkEntity>();
  return info;
}

LinkUpdateOne Link::Update() const { return LinkClient(config).UpdateOne(*this); }
Link& Link::Unwrap() { return detail::RecordUnwrap<LinkEntity>(*this); }
std::string Link::String() const { return detail::RecordString<LinkEntity>(*this); }
std::string Link::JSON() const { return detail::RecordJSON<LinkEntity>(*this); }

}  // namespace zv::store
