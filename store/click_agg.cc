#include "store/click_agg.h"

namespace zv::store {

const std::vector<FieldAccess<ClickAgg>>& ClickAggEntity::Access() {
  static const std::vector<FieldAccess<ClickAgg>> access = {
      Member<&ClickAgg::id>(),       Member<&ClickAgg::code>(),   Member<&ClickAgg::day>(),
      Member<&ClickAgg::node>(),     Member<&ClickAgg::source>(), Member<&ClickAgg::country>(),
      Member<&ClickAgg::referrer>(), Member<&ClickAgg::count>(),  Member<&ClickAgg::updated_at>(),
  };
  return access;
}

}  // namespace zv::store
