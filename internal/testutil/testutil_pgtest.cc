/*
 * Tests the throwaway databases against a real server, and the Result matchers without one. The
 * database tests compare what the server itself reports with what the objects claim, using the
 * suite's own database to look at the extra ones.
 */
#include "internal/testutil/testutil.h"

namespace zv::testutil {
namespace {

class TestDatabaseTest : public DatabaseTest {};

TEST_F(TestDatabaseTest, SuiteDatabaseIsOwnAndUsable) {
  auto rows = pool().Query(ctx(), "SELECT current_database()");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->operator[](0).Text(0), db().name());
}

// Both databases get the same prefix, so only the unique tail of the name can tell them apart.
TEST_F(TestDatabaseTest, ExtraDatabasesAreDistinctAndDropped) {
  ZV_ASSERT_OK_AND_ASSIGN(auto a, TestDatabase::Create("node"));
  ZV_ASSERT_OK_AND_ASSIGN(auto b, TestDatabase::Create("node"));
  EXPECT_NE(a->name(), b->name());
  EXPECT_NE(a->url(), db().url());
  ASSERT_THAT(a->pool().Exec(ctx(), "CREATE TABLE t (x int)"), IsOk());
  // The other database does not see the table.
  EXPECT_THAT(b->pool().Exec(ctx(), "SELECT * FROM t"), ::testing::Not(IsOk()));

  const std::string name = a->name();
  ASSERT_THAT(a->Drop(), IsOk());
  // pg_database lists the databases of the whole server, so the suite's connection can see that
  // the other one is gone.
  auto left = pool().Query(ctx(), "SELECT count(*) FROM pg_database WHERE datname = $1", {name});
  ASSERT_THAT(left, IsOk());
  EXPECT_EQ(left->operator[](0).Text(0), "0");
}

TEST(MatcherTest, IsOkAndErrorIs) {
  static const Error kSentinel("sentinel");
  Result<int> ok = 1;
  // The wrapped text differs from the sentinel's, so ErrorIs can match only by walking the chain.
  Result<int> failed = WrapErrorf(kSentinel, "outer: {}", kSentinel.message());
  Result<void> void_ok;
  Result<void> void_failed = Error("other");
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(void_ok, IsOk());
  EXPECT_THAT(failed, ::testing::Not(IsOk()));
  EXPECT_THAT(failed, ErrorIs(kSentinel));
  EXPECT_THAT(void_failed, ::testing::Not(ErrorIs(kSentinel)));
  EXPECT_THAT(ok, ::testing::Not(ErrorIs(kSentinel)));
  // A different error with the same text is not the sentinel.
  EXPECT_THAT(Result<void>(Error("sentinel")), ::testing::Not(ErrorIs(kSentinel)));
}

}  // namespace
}  // namespace zv::testutil
