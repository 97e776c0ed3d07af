#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/pg/listen.h"
#include "internal/pg/pg.h"
#include "internal/testutil/testutil.h"

namespace zv::pg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::ErrorIs;

class ListenerTest : public testutil::DatabaseTest {};

// Notifications committed on any session reach the listener, those of other channels do not,
// and a wait with nothing to hear ends at its limit.
TEST_F(ListenerTest, HearsNotificationsOfItsChannel) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto l = Listener::Listen(ctx, url(), "a channel");
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto idle = (*l)->Next(ctx, std::chrono::milliseconds(50));
  ASSERT_TRUE(idle.ok());
  EXPECT_THAT(*idle, IsEmpty());

  ASSERT_TRUE(pool().Query(ctx, "SELECT pg_notify('other', 'x')").ok());
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Query(ctx, "SELECT pg_notify('a channel', 'one')").ok());
  ASSERT_TRUE((*tx)->Query(ctx, "SELECT pg_notify('a channel', 'two')").ok());
  auto uncommitted = (*l)->Next(ctx, std::chrono::milliseconds(100));
  ASSERT_TRUE(uncommitted.ok());
  EXPECT_THAT(*uncommitted, IsEmpty());
  ASSERT_TRUE((*tx)->Commit(ctx).ok());
  std::vector<std::string> heard;
  while (heard.size() < 2) {
    auto got = (*l)->Next(ctx, std::chrono::seconds(5));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_THAT(*got, Not(IsEmpty()));
    heard.insert(heard.end(), got->begin(), got->end());
  }
  EXPECT_THAT(heard, ElementsAre("one", "two"));
}

// A server that refuses is a connection error, without the password; a session that the
// server ends breaks the listener.
TEST_F(ListenerTest, FailuresAreConnectionErrors) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto info = ParseConnInfo(url());
  ASSERT_TRUE(info.ok());
  auto refused =
      Listener::Listen(ctx, info->With("port", "1").With("password", "s3cret").String(), "c");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ErrorIs(ErrConnection()));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("s3cret")));

  auto l = Listener::Listen(ctx, url(), "ended");
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_TRUE(pool()
                  .Query(ctx,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE query = 'LISTEN \"ended\"'")
                  .ok());
  Result<std::vector<std::string>> got = std::vector<std::string>{};
  for (int i = 0; i < 50 && got.ok(); ++i) got = (*l)->Next(ctx, std::chrono::milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), ErrorIs(ErrConnection()));
}

}  // namespace
}  // namespace zv::pg
