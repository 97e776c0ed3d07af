/*
 * Connects the ClickAgg record to the generic engine, which does the work behind its methods.
 */
#include "store/click_agg.h"

#include "store/client.h"

namespace zv::store {

template <>
const detail::EntityInfo& detail::Info<ClickAggEntity>() {
  // Built on the first call and then shared, so the returned reference stays valid.
  static const EntityInfo info = MakeInfo<ClickAggEntity>();
  return info;
}

ClickAggUpdateOne ClickAgg::Update() const { return ClickAggClient(config).UpdateOne(*this); }
ClickAgg& ClickAgg::Unwrap() { return detail::RecordUnwrap<ClickAggEntity>(*this); }
std::string ClickAgg::String() const { return detail::RecordString<ClickAggEntity>(*this); }
std::string ClickAgg::JSON() const { return detail::RecordJSON<ClickAggEntity>(*this); }

}  // namespace zv::store
