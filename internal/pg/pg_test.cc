#include "internal/pg/pg.h"

#include <gtest/gtest.h>

namespace zv::pg {
namespace {

TEST(ParamTest, Types) {
  EXPECT_TRUE(Param().is_null());
}

}  // namespace
}  // namespace zv::pg
