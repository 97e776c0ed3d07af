#include "internal/manager/nodeclient/nodeclient.h"

#include <gtest/gtest.h>

#include "internal/pg/conninfo.h"
#include "internal/pg/pg.h"

namespace zv::nodeclient {
namespace {

TEST(CodeForms, BareAndNode) {
  struct Case {
    std::string_view in, bare, node;
  };
  const Case kCases[] = {
      {"abc", "abc", "/abc"}, {"/abc", "abc", "/abc"}, {"//abc", "/abc", "//abc"},
      {"/", "", "/"},         {"", "", "/"},           {"a/b", "a/b", "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BareCode(c.in), c.bare);
    EXPECT_EQ(NodeCode(c.in), c.node);
  }
}

TEST(Dial, RefusesUnparsableDSNWithoutItsPassword) {
  auto conn = Dial(Context::Background(), "postgres://u:hunter2@[::1");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message().rfind("nodeclient: parse dsn: ", 0), 0u)
      << conn.error().message();
  EXPECT_EQ(conn.error().message().find("hunter2"), std::string::npos);
}

TEST(Scrubber, RemovesEveryPartOfTheConnectionString) {
  const std::string dsn = "postgresql://nodeuser:pa%2Css@db.internal:6543/nodedb?sslmode=disable";
  auto info = pg::ParseConnInfo(dsn);
  ASSERT_TRUE(info.ok()) << info.error().message();
  detail::Scrubber s(dsn, info->params);
  struct Case {
    std::string in, out;
  };
  const Case kCases[] = {
      {"connection to server at \"db.internal\", port 6543 failed: Connection refused",
       "connection to server at \"***\", port *** failed: Connection refused"},
      {"FATAL:  password authentication failed for user \"nodeuser\"",
       "FATAL:  password authentication failed for user \"***\""},
      {"database \"nodedb\" does not exist", "database \"***\" does not exist"},
      {"bad input pa,ss here", "bad input *** here"},
      {"dsn " + dsn, "dsn ***"},
      // Only whole tokens of the non-secret parts go, so other words stay readable.
      {"relation \"nodedbx\" at port 65431", "relation \"nodedbx\" at port 65431"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(s.Text(c.in), c.out);
  }
}

TEST(Scrubber, KeepsSentinelsAndSQLState) {
  detail::Scrubber s("host=h password=topsecret", {{"host", "h"}, {"password", "topsecret"}});
  Error plain = Error("nothing");
  EXPECT_TRUE(s.Clean(plain).SameAs(plain));

  Error deadline =
      WrapErrorf(ErrDeadlineExceeded(), "topsecret: {}", ErrDeadlineExceeded().message());
  Error cleaned = s.Clean(deadline);
  EXPECT_EQ(cleaned.message(), "***: context deadline exceeded");
  EXPECT_TRUE(Is(cleaned, ErrDeadlineExceeded()));

  pg::ServerError server;
  server.sqlstate = "28P01";
  server.message = "bad password topsecret";
  Error srv = Error::WithDetail<pg::ServerError>("pg: bad password topsecret", server);
  Error c2 = s.Clean(srv);
  EXPECT_EQ(c2.message(), "pg: bad password ***");
  ASSERT_NE(As<pg::ServerError>(c2), nullptr);
  EXPECT_EQ(As<pg::ServerError>(c2)->sqlstate, "28P01");
  EXPECT_EQ(As<pg::ServerError>(c2)->message, "bad password ***");
}

}  // namespace
}  // namespace zv::nodeclient
