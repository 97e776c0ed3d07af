/*
 * Drives Listener against a live database, with the fixture's url() for the listening session and
 * its pool() for the sessions that notify or end it. The tests cover what a listener hears and
 * when, how a refused or ended session is reported, and how a pooler in front of the server is
 * detected. The last test writes a configuration for pgbouncer, runs it as a child process and
 * connects through it. Each test puts its listener calls under a ten-second context, which bounds
 * waits that would otherwise hang the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/pg/listen.h"
#include "internal/pg/pg.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/process.h"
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
  // The blank in the name matters: LISTEN takes an identifier, so this name works only when
  // quoted, while pg_notify below takes it as a plain string.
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
  // PostgreSQL delivers notifications at commit, so both are still pending here. The same empty
  // wait shows that the one sent to 'other', already committed, was not heard.
  auto uncommitted = (*l)->Next(ctx, std::chrono::milliseconds(100));
  ASSERT_TRUE(uncommitted.ok());
  EXPECT_THAT(*uncommitted, IsEmpty());
  ASSERT_TRUE((*tx)->Commit(ctx).ok());
  std::vector<std::string> heard;
  // One wait may give one payload or both, so they are gathered until there are two. The check for
  // an empty result ends the test when a wait runs out.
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
  // pg_stat_activity shows an idle session's last statement, so the listener's session is found by
  // the exact text of its LISTEN. Should that text change, no session is ended and the assertion
  // after the loop fails.
  ASSERT_TRUE(pool()
                  .Query(ctx,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE query = 'LISTEN \"ended\"'")
                  .ok());
  // pg_terminate_backend only signals the session, so its end may be noticed some waits later.
  // Fifty waits of 100 ms allow about five seconds, within the context's ten.
  Result<std::vector<std::string>> got = std::vector<std::string>{};
  for (int i = 0; i < 50 && got.ok(); ++i) got = (*l)->Next(ctx, std::chrono::milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), ErrorIs(ErrConnection()));
}

// Behind a pooler in transaction mode a LISTEN would stay on a server session lent to other
// clients: the listener sees the pooler's key and does not listen.
TEST_F(ListenerTest, RefusesASessionThatAPoolerHands) {
  auto info = ParseConnInfo(url());
  ASSERT_TRUE(info.ok());
  const std::string dir = "/tmp/zv-listen-pgbouncer-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // pgbouncer may run as another user than the test (see below) and must still reach its files
  // here.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  int port = 0;
  {
    testutil::LoopbackListener free;
    port = free.port();
  }
  std::ofstream(dir + "/users.txt") << "\"" << info->Get("user") << "\" \"\"\n";
  // Both streams are temporaries, closed at the end of their statement, so the files are complete
  // before pgbouncer reads them.
  std::ofstream(dir + "/pgbouncer.ini")
      << "[databases]\n* = host=127.0.0.1 port=" << info->Get("port") << "\n"
      << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port << "\n"
      << "unix_socket_dir =\nauth_type = trust\nauth_file = " << dir << "/users.txt\n"
      << "pool_mode = transaction\nignore_startup_parameters = options\n";
  std::vector<std::string> args = {"/usr/sbin/pgbouncer", dir + "/pgbouncer.ini"};
  std::string program = args[0];
  if (geteuid() == 0) {  // it refuses to run as root
    program = "/usr/sbin/runuser";
    args.insert(args.begin(), {"-u", "postgres", "--"});
  }
  testutil::Child bouncer(program, args, {});
  // Connecting before pgbouncer is up would give a connection failure instead of the error tested
  // here.
  ASSERT_TRUE(bouncer.WaitForStderr("process up")) << bouncer.Stderr();

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto pooled = Listener::Listen(
      ctx, info->With("port", std::to_string(port)).With("host", "127.0.0.1").String(), "c");
  ASSERT_FALSE(pooled.ok());
  EXPECT_THAT(pooled.error(), ErrorIs(ErrPooled()));
  bouncer.Signal(SIGTERM);
  (void)bouncer.Wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::pg
