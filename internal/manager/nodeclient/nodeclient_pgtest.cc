#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/pg/conninfo.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/nodes.h"

namespace zv::nodeclient {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testutil::FakeNode;

Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }
Day D(std::string_view day) { return ParseDay(day).value(); }

struct Node {
  std::unique_ptr<FakeNode> fake;
  std::unique_ptr<Conn> conn;
};

Node NewNode(FakeNode::Options opts = {}) {
  auto fake = FakeNode::New(std::move(opts));
  if (!fake.ok()) throw ErrorException(fake.error());
  auto conn = Dial(Context::Background(), (*fake)->dsn());
  if (!conn.ok()) throw ErrorException(conn.error());
  return Node{std::move(*fake), std::move(*conn)};
}

Row R(std::string code, std::string target) {
  return Row{std::move(code), std::move(target), std::nullopt, "", "full"};
}

// NOLINTNEXTLINE(readability-identifier-naming): short, for the set-up steps of every test
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

TEST(NodeWrites, HostileTextsArriveByteForByte) {
  Node n = NewNode();
  std::string big(2048, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = "\"\\,{}\r\n'"[i % 8];
  const std::string kTexts[] = {
      "https://a.example/?q=\"quoted\"&x='single'",
      "https://a.example/back\\slash\\\\double",
      "https://a.example/a,b,c",
      "https://a.example/{braces}/{\"nested\":[1,2]}",
      "https://a.example/line\r\nbreak\ttab",
      "NULL",
      "",
      " leading and trailing ",
      "https://ä.example/ünïcødé/🙂",
      big,
  };
  std::vector<Row> rows;
  int i = 0;
  for (const auto& t : kTexts) {
    rows.push_back(
        Row{fmt::format("/c{:02}", i++), t, std::nullopt, t.empty() ? "x" : t, "counter"});
  }
  ASSERT_TRUE(n.conn->Upsert(bg(), rows).ok());
  auto got = n.fake->Redirections();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*got)[k].code, rows[k].code);
    EXPECT_EQ((*got)[k].target_url, rows[k].target_url);
    EXPECT_EQ((*got)[k].fallback_url, rows[k].fallback_url);
  }
}

TEST(NodeWrites, AbsentExpiryAndEmptyFallbackAreNull) {
  Node n = NewNode();
  const Time expiry = At("2027-01-02T03:04:05.123456Z");
  ASSERT_TRUE(n.conn
                  ->Upsert(bg(), {R("/plain", "https://p"),
                                  Row{"/exp", "https://e", expiry, "https://fb", "none"}})
                  .ok());
  auto got = n.fake->Redirections();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].code, "/exp");
  EXPECT_EQ((*got)[0].expires_at, expiry);  // microseconds survive
  EXPECT_EQ((*got)[0].fallback_url, "https://fb");
  EXPECT_EQ((*got)[0].tracking, "none");
  EXPECT_EQ((*got)[1].expires_at, std::nullopt);
  EXPECT_EQ((*got)[1].fallback_url, std::nullopt);
}

TEST(NodeWrites, UpsertTouchesOnlyChangedRows) {
  Node n = NewNode();
  ASSERT_TRUE(n.conn->Upsert(bg(), {R("/a", "https://a"), R("/b", "https://b")}).ok());
  ASSERT_TRUE(n.fake->Exec("UPDATE redirections SET mtime = '2000-01-01T00:00:00Z'").ok());
  ASSERT_TRUE(n.conn->Upsert(bg(), {R("/a", "https://a"), R("/b", "https://b2")}).ok());
  auto got = n.fake->Redirections();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].mtime, At("2000-01-01T00:00:00Z"));
  EXPECT_EQ((*got)[1].target_url, "https://b2");
  EXPECT_GT((*got)[1].mtime, At("2020-01-01T00:00:00Z"));
}

TEST(NodeWrites, SyncPrunesAndCounts) {
  Node n = NewNode();
  ASSERT_TRUE(n.conn->Upsert(bg(), {R("/a", "https://a"), R("/old", "https://o")}).ok());
  auto res = n.conn->Sync(bg(), {R("/a", "https://a"), R("/b", "https://b")}, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->upserted, 2);  // the unchanged row counts too
  EXPECT_EQ(res->deleted, 1);
  EXPECT_THAT(n.fake->Codes().value(), ElementsAre("/a", "/b"));

  auto keep = n.conn->Sync(bg(), {R("/c", "https://c")}, false);
  ASSERT_TRUE(keep.ok());
  EXPECT_EQ(keep->deleted, 0);
  EXPECT_THAT(n.fake->Codes().value(), ElementsAre("/a", "/b", "/c"));

  auto empty = n.conn->Sync(bg(), {}, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->upserted, 0);
}

TEST(NodeWrites, FailedPruneRollsBackTheUpsert) {
  Node n = NewNode();
  ASSERT_TRUE(n.conn->Upsert(bg(), {R("/old", "https://o")}).ok());
  ASSERT_TRUE(n.fake
                  ->Exec("CREATE TRIGGER no_delete BEFORE DELETE ON redirections "
                         "FOR EACH STATEMENT EXECUTE FUNCTION zv_refuse()")
                  .ok());
  auto res = n.conn->Sync(bg(), {R("/new", "https://n")}, true);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("node refuses writes"));
  EXPECT_THAT(n.fake->Codes().value(), ElementsAre("/old"));
}

TEST(NodeWrites, BatchedSyncIsOneTransaction) {
  Node n = NewNode();
  ASSERT_TRUE(n.conn->Upsert(bg(), {R("/old", "https://o")}).ok());
  std::vector<Row> rows;
  rows.reserve(10);
  for (int i = 0; i < 10; ++i) rows.push_back(R(fmt::format("/k{}", i), "https://t"));
  const SyncOptions opts{3, std::chrono::seconds(5)};
  // A row of the third batch is refused: the batches before it are rolled back too.
  ASSERT_TRUE(n.fake
                  ->Exec("CREATE FUNCTION refuse_k7() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$ BEGIN IF NEW.code = '/k7' THEN RAISE EXCEPTION 'no k7'; END IF; "
                         "RETURN NEW; END $$")
                  .ok());
  ASSERT_TRUE(n.fake
                  ->Exec("CREATE TRIGGER refuse_k7 BEFORE INSERT ON redirections "
                         "FOR EACH ROW EXECUTE FUNCTION refuse_k7()")
                  .ok());
  auto failed = n.conn->Sync(bg(), rows, true, opts);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("no k7"));
  EXPECT_THAT(n.fake->Codes().value(), ElementsAre("/old"));

  ASSERT_TRUE(n.fake->Exec("DROP TRIGGER refuse_k7 ON redirections").ok());
  auto res = n.conn->Sync(bg(), rows, true, opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->upserted, 10);
  EXPECT_EQ(res->deleted, 1);
  EXPECT_EQ(n.fake->Codes().value().size(), 10u);

  // A stalled step fails at its own deadline, long before the whole sync's.
  ASSERT_TRUE(n.fake->Hang().ok());
  auto stalled = n.conn->Sync(bg(), rows, true, SyncOptions{3, std::chrono::milliseconds(300)});
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(Is(stalled.error(), ErrDeadlineExceeded())) << stalled.error().message();
  n.fake->Release();
}

TEST(NodeWrites, DeleteAndListCodes) {
  Node n = NewNode();
  ASSERT_TRUE(
      n.conn->Upsert(bg(), {R("/a", "https://a"), R("/b", "https://b"), R("/c", "https://c")})
          .ok());
  ASSERT_TRUE(n.conn->Delete(bg(), {"/a", "/c", "/missing"}).ok());
  auto codes = n.conn->ListCodes(bg());
  ASSERT_TRUE(codes.ok());
  EXPECT_THAT(*codes, ElementsAre("/b"));
  auto version = n.conn->Version(bg());
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, 1);
  EXPECT_TRUE(n.conn->Ping(bg()).ok());
}

TEST(NodeWrites, DuplicateCodeInOneUpsertIsRefused) {
  Node n = NewNode();
  EXPECT_FALSE(n.conn->Upsert(bg(), {R("/a", "https://1"), R("/a", "https://2")}).ok());
  EXPECT_THAT(n.fake->Codes().value(), IsEmpty());
}

TEST(NodeWrites, ListsBeyondTheParameterLimit) {
  Node n = NewNode();
  std::vector<Row> rows;
  std::vector<std::string> codes;
  for (int i = 0; i < 70000; ++i) {
    rows.push_back(R(fmt::format("/k{}", i), "https://t"));
    codes.push_back(rows.back().code);
  }
  auto res = n.conn->Sync(bg(), rows, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->upserted, 70000);
  ASSERT_TRUE(n.conn->Delete(bg(), codes).ok());
  EXPECT_THAT(n.fake->Codes().value(), IsEmpty());
}

TEST(NodeFailures, EmptyListsSendNothing) {
  auto fake = FakeNode::New();
  ASSERT_TRUE(fake.ok());
  auto conn = Dial(bg(), (*fake)->refusing_dsn());
  ASSERT_TRUE(conn.ok()) << conn.error().message();  // no I/O yet
  EXPECT_TRUE((*conn)->Upsert(bg(), {}).ok());
  EXPECT_TRUE((*conn)->Delete(bg(), {}).ok());
  EXPECT_FALSE((*conn)->Upsert(bg(), {R("/a", "https://a")}).ok());
}

TEST(NodeFailures, ErrorsNeverShowTheConnectionString) {
  auto fake = FakeNode::New();
  ASSERT_TRUE(fake.ok());
  struct Case {
    std::string name, dsn;
  };
  const Case kCases[] = {
      {"refused", (*fake)->refusing_dsn() + " password=Sup3rS3cret user=zvsecretuser"},
      {"no database", (*fake)->dsn_with("dbname", "zv_no_such_database_here")},
      {"url refused", "postgresql://zvsecretuser:Sup3rS3cret@127.0.0.1:1/zv_secret_db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(bg(), c.dsn);
    ASSERT_TRUE(conn.ok());
    auto [ctx, cancel] = WithTimeout(bg(), std::chrono::seconds(5));
    auto r = (*conn)->Upsert(ctx, {R("/a", "https://a")});
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().message();
    for (std::string_view secret :
         {std::string_view("Sup3rS3cret"), std::string_view("zvsecretuser"),
          std::string_view("zv_no_such_database_here"), std::string_view("zv_secret_db"),
          std::string_view(c.dsn)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(NodeFailures, HungNodeEndsAtTheDeadline) {
  Node n = NewNode();
  ASSERT_TRUE(n.conn->Ping(bg()).ok());
  ASSERT_TRUE(n.fake->Hang().ok());
  auto [ctx, cancel] = WithTimeout(bg(), std::chrono::milliseconds(300));
  auto r = n.conn->Sync(ctx, {R("/a", "https://a")}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().message();
  auto [ctx2, cancel2] = WithTimeout(bg(), std::chrono::milliseconds(300));
  auto c = n.conn->Counters(ctx2, At("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(!c.ok() && Is(c.error(), ErrDeadlineExceeded()));
  n.fake->Release();
  EXPECT_TRUE(n.conn->Upsert(bg(), {R("/a", "https://a")}).ok());
}

// A node whose connection string names a silent host first (it takes the connection and
// says nothing) is reached through the next within the first one's connect_timeout.
TEST(NodeFailures, ASilentFirstHostIsPassedOver) {
  auto fake = FakeNode::New({});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  testutil::LoopbackListener mute;
  auto info = pg::ParseConnInfo((*fake)->dsn());
  ASSERT_TRUE(info.ok());
  const std::string two = info->With("host", "127.0.0.1,127.0.0.1")
                              .With("port", fmt::format("{},{}", mute.port(), info->Get("port")))
                              .With("connect_timeout", "2")
                              .String();
  auto conn = Dial(bg(), two);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const auto start = std::chrono::steady_clock::now();
  auto up = (*conn)->Upsert(bg(), {R("/a", "https://a")});
  EXPECT_TRUE(up.ok()) << up.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  auto codes = (*conn)->ListCodes(bg());
  ASSERT_TRUE(codes.ok());
  EXPECT_THAT(*codes, ElementsAre("/a"));
}

// Fills a node with the same clicks and reads them back.
void FillClicks(FakeNode& f) {
  ASSERT_TRUE(f.AddCounter("/a", D("2026-12-12"), 9).ok());  // before the window
  ASSERT_TRUE(f.AddCounter("/a", D("2026-12-13"), 5).ok());
  ASSERT_TRUE(f.AddCounter("/a", D("2026-12-15"), 7).ok());
  ASSERT_TRUE(f.AddCounter("b", D("2026-12-14"), 1).ok());
  // 23:30 UTC on the 13th is the 14th in Kolkata: it must count on the 13th.
  ASSERT_TRUE(f.AddEvent("/a", At("2026-12-13T23:30:00Z"), " SE ", "https://r", 2).ok());
  ASSERT_TRUE(f.AddEvent("/a", At("2026-12-13T10:00:00Z"), "SE", "https://r").ok());
  ASSERT_TRUE(f.AddEvent("/a", At("2026-12-14T00:00:00.000001Z"), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(f.AddEvent("/a", At("2026-12-12T23:59:59.999999Z"), "DE", "").ok());
  ASSERT_TRUE(f.AddEvent("/a", At("2026-12-12T12:00:00Z"), "DE", "").ok());  // too old
}

TEST(NodeReads, CountersAndEventsInUTCWhateverTheNodeSettings) {
  struct Case {
    std::string name;
    FakeNode::Options opts;
  };
  const Case kCases[] = {
      {"utc", {}},
      {"german kolkata", {"German", "Asia/Kolkata", ""}},
      {"sql dmy latin1", {"SQL, DMY", "America/St_Johns", "LATIN1"}},
  };
  // Since 2026-12-12 23:00 UTC, given in another zone: counters compare with its UTC date.
  const Time since = At("2026-12-13T04:30:00+05:30");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Node n = NewNode(c.opts);
    FillClicks(*n.fake);
    auto counters = n.conn->Counters(bg(), since);
    ASSERT_TRUE(counters.ok()) << counters.error().message();
    EXPECT_THAT(*counters, ElementsAre(Counter{"/a", At("2026-12-12T00:00:00Z"), 9},
                                       Counter{"/a", At("2026-12-13T00:00:00Z"), 5},
                                       Counter{"/a", At("2026-12-15T00:00:00Z"), 7},
                                       Counter{"b", At("2026-12-14T00:00:00Z"), 1}));
    auto events = n.conn->EventAggregates(bg(), since);
    ASSERT_TRUE(events.ok()) << events.error().message();
    std::vector<EventAgg> got = *events;
    std::sort(got.begin(), got.end(), [](const EventAgg& a, const EventAgg& b) {
      return std::tie(a.day, a.country) < std::tie(b.day, b.country);
    });
    EXPECT_THAT(got, ElementsAre(EventAgg{"/a", At("2026-12-12T00:00:00Z"), "DE", "", 1},
                                 EventAgg{"/a", At("2026-12-13T00:00:00Z"), "SE", "https://r", 3},
                                 EventAgg{"/a", At("2026-12-14T00:00:00Z"), "", "", 1}));
  }
}

TEST(NodeReads, LongReferrersAreCutByTheNode) {
  Node n = NewNode();
  std::string ref;
  while (ref.size() < size_t{600} * 2) ref += "é";
  ASSERT_TRUE(n.fake->AddEvent("/a", At("2026-12-14T10:00:00Z"), "SE", ref + "1").ok());
  ASSERT_TRUE(n.fake->AddEvent("/a", At("2026-12-14T11:00:00Z"), "SE", ref + "2").ok());
  auto events = n.conn->EventAggregates(bg(), At("2026-12-14T00:00:00Z"));
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].referrer, ref.substr(0, 1024));  // 512 characters, 1024 bytes
  EXPECT_EQ((*events)[0].count, 2);
}

TEST(NodeReads, BrokenTableFailsTheRead) {
  Node n = NewNode();
  ASSERT_TRUE(n.fake->Exec("ALTER TABLE click_events RENAME TO click_events_gone").ok());
  auto events = n.conn->EventAggregates(bg(), At("2026-12-14T00:00:00Z"));
  ASSERT_FALSE(events.ok());
  EXPECT_THAT(events.error().message(), HasSubstr("click_events"));
}

}  // namespace
}  // namespace zv::nodeclient
