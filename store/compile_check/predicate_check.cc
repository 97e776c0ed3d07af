// Built at configure time, once per case: only the control may compile. A predicate on a
// column of another entity, or with a value of another type than the column's, must not,
// and neither may an ordering over another entity's column.

#include <cstdint>
#include <string>

#include "store/link.h"
#include "store/node.h"

zv::store::predicate::Link Check() {
#if defined(ZV_CHECK_OTHER_ENTITY)
  return zv::store::predicate::EQ(zv::store::NodeEntity::kName, std::string("n"));
#elif defined(ZV_CHECK_WRONG_TYPE)
  return zv::store::predicate::EQ(zv::store::LinkEntity::kCode, int64_t{5});
#elif defined(ZV_CHECK_OTHER_PREDICATE)
  return zv::store::predicate::Node();
#elif defined(ZV_CHECK_OTHER_ORDER)
  zv::store::LinkQuery(zv::store::Config{}, {}).Order(zv::store::Asc(zv::store::NodeEntity::kName));
  return {};
#else
  return zv::store::predicate::EQ(zv::store::LinkEntity::kCode, std::string("c"));
#endif
}
