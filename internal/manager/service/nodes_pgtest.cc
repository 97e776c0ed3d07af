/*
 * Runs Nodes against a real store and checks three things after each call: the returned row or
 * error text, the rows left behind, and the exact audit events. Refused calls matter as much as
 * successful ones, since they must add no event. Calls made through As carry a named actor, while
 * those with the plain context are recorded as "system".
 */
#include <string>
#include <thread>
#include <vector>

#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/nodes.h"
#include "internal/manager/service/service_fixture_test.h"

namespace zv::service {
namespace {

using ::testing::IsEmpty;

constexpr std::string_view kDSN = "postgres://zv@node-1.internal:5432/redirects?sslmode=require";
// The complete message, prefix included, so a change to the pattern text in the service must be
// repeated here.
constexpr std::string_view kNameRule = "validation: name: must match ^[a-z0-9][a-z0-9.-]{0,62}$";

class NodesTest : public ServiceTest {
 protected:
  // Inside the tests this member hides the error cast zv::As, which is why the casts below are
  // written with their namespace.
  static Context As(std::string actor) { return WithActor(ctx(), std::move(actor)); }
  Nodes nodes_ = NewNodes(client());
};

TEST_F(NodesTest, RegisterStoresTheNodeWithItsAuditEvent) {
  // The outer blanks and the final line break must go, while the space between the two settings
  // must stay.
  ZV_ASSERT_OK_AND_ASSIGN(
      store::Node n, nodes_.Register(As("ops"), "edge-1", "  host=10.0.0.7 dbname=r\n", "", {}));
  EXPECT_EQ(n.name, "edge-1");
  EXPECT_EQ(n.dsn, "host=10.0.0.7 dbname=r");
  EXPECT_TRUE(n.enabled);
  EXPECT_EQ(n.cert_cn, "");
  EXPECT_FALSE(n.last_seen.has_value());
  ZV_ASSERT_OK_AND_ASSIGN(store::Node off,
                          nodes_.Register(As("ops"), "edge-2.eu", kDSN, "edge-2.zv", false));
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.cert_cn, "edge-2.zv");
  EXPECT_EQ(Events(), (std::vector<Event>{{"ops", "node.register", "edge-1"},
                                          {"ops", "node.register", "edge-2.eu"}}));
  // A NULL cert_cn in the table, not an empty text.
  ZV_ASSERT_OK_AND_ASSIGN(auto rows,
                          store_pool().Query(ctx(),
                                             "SELECT count(*) FROM nodes WHERE cert_cn IS "
                                             "NULL"));
  // Two nodes exist and only edge-1 was registered without a CN, hence one row.
  EXPECT_EQ(rows[0].Text(0), "1");
}

TEST_F(NodesTest, RegisterRefusesBadNamesAndDSNs) {
  struct Case {
    std::string name;
    std::string dsn;
    std::string text;
  };
  const std::string kDsnRequired = "validation: dsn: required";
  const std::string kDsnInvalid = "validation: dsn: not a valid postgres connection string";
  const std::string rule(kNameRule);
  // The 64-letter name is one byte over the limit. "edge\n" is there because some regex engines
  // let $ match before a final line break. The last case breaks both rules and expects the name
  // error, which fixes the order of the checks.
  const Case kCases[] = {
      {"", std::string(kDSN), rule},
      {std::string(64, 'a'), std::string(kDSN), rule},
      {"-edge", std::string(kDSN), rule},
      {".edge", std::string(kDSN), rule},
      {"Edge", std::string(kDSN), rule},
      {"edge ", std::string(kDSN), rule},
      {"edge\n", std::string(kDSN), rule},
      {"edge_1", std::string(kDSN), rule},
      {"edge-1", "", kDsnRequired},
      {"edge-1", " \t\n ", kDsnRequired},
      {"edge-1", "not a connection string", kDsnInvalid},
      {"edge-1", "host='unterminated", kDsnInvalid},
      {"Bad", "", rule},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " / " + c.dsn);
    auto r = nodes_.Register(ctx(), c.name, c.dsn, "", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_NE(zv::As<ValidationError>(r.error()), nullptr);
  }
  // The edges of what is allowed: the longest name, a single digit, and both punctuation marks
  // after the first character.
  EXPECT_THAT(nodes_.Register(ctx(), std::string(63, 'a'), kDSN, "", {}), IsOk());
  EXPECT_THAT(nodes_.Register(ctx(), "0", kDSN, "", {}), IsOk());
  EXPECT_THAT(nodes_.Register(ctx(), "a.b-c", kDSN, "", {}), IsOk());
  // One event for each of the three accepted names, and none from the refused cases above.
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(NodesTest, ADuplicateNameIsAConflictWithoutAuditEvent) {
  ASSERT_THAT(nodes_.Register(ctx(), "edge-1", kDSN, "", {}), IsOk());
  // The second DSN is valid and different, so the name alone causes the conflict.
  auto r = nodes_.Register(ctx(), "edge-1", "host=other", "", {});
  EXPECT_THAT(r, ErrorIs(ErrNodeExists()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "node already exists: edge-1");
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(NodesTest, ConcurrentRegistrationsOfOneNameHaveOneWinner) {
  constexpr int kThreads = 6;
  // Every slot starts as an error, so a thread that stored nothing would fail the sentinel check
  // below. Each thread writes only its own slot, so the vector needs no lock as long as it is not
  // resized.
  std::vector<Result<store::Node>> got(kThreads, Error("not run"));
  {
    // The jthreads join when this inner block ends, so all results are complete before they are
    // read.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = nodes_.Register(ctx(), "edge-1", kDSN, "", {}); });
    }
  }
  int ok = 0;
  for (const auto& r : got) {
    if (r.ok()) {
      ++ok;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrNodeExists()));
    }
  }
  EXPECT_EQ(ok, 1);
  // The five losers must leave no event behind.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(NodesTest, UnknownNamesAreNotFound) {
  ASSERT_THAT(nodes_.Register(ctx(), "edge-1", kDSN, "", {}), IsOk());
  struct Case {
    const char* op;
    Result<void> r;
  };
  // Get and Update return a node, Delete returns nothing; the first two are reduced to
  // Result<void> so that one table can hold all three.
  auto get = nodes_.Get(ctx(), "edge-2");
  auto upd = nodes_.Update(ctx(), "edge-2", {}, {}, true);
  const Case kCases[] = {
      {"get", get.ok() ? Ok() : Result<void>(get.error())},
      {"update", upd.ok() ? Ok() : Result<void>(upd.error())},
      {"delete", nodes_.Delete(ctx(), "edge-2")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    EXPECT_THAT(c.r, ErrorIs(ErrNotFound()));
    ASSERT_FALSE(c.r.ok());
    EXPECT_EQ(c.r.error().message(), "link not found: node edge-2");
  }
  // Only the registration at the top is recorded; the failed update and delete add nothing.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(NodesTest, GetAndListReadEveryColumn) {
  // Inserted as b, a, c, so a list in insertion order would fail the check below.
  ASSERT_THAT(nodes_.Register(ctx(), "b-node", kDSN, "cn-b", {}), IsOk());
  ASSERT_THAT(nodes_.Register(ctx(), "a-node", "host=a", "", false), IsOk());
  ASSERT_THAT(nodes_.Register(ctx(), "c-node", "host=c", "", {}), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(store::Node b, nodes_.Get(ctx(), "b-node"));
  EXPECT_EQ(b.dsn, kDSN);
  EXPECT_EQ(b.cert_cn, "cn-b");
  ZV_ASSERT_OK_AND_ASSIGN(auto all, nodes_.List(ctx()));
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const auto& n : all) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-node", "b-node", "c-node"}));
  EXPECT_EQ(all[0].dsn, "host=a");
  EXPECT_FALSE(all[0].enabled);
}

TEST_F(NodesTest, UpdateChangesWhatIsGiven) {
  ZV_ASSERT_OK_AND_ASSIGN(store::Node n, nodes_.Register(ctx(), "edge-1", kDSN, "cn", {}));
  // Written through the store, since Nodes has no call that sets these columns. The updates below
  // must leave both as they are.
  ASSERT_THAT(client().Node.Update().SetHealth("ok").SetLastSeen(Now()).Save(ctx()), IsOk());

  // With nothing given, the row is still saved: update_time moves, every other checked column
  // stays, and an event is written.
  ZV_ASSERT_OK_AND_ASSIGN(store::Node same, nodes_.Update(As("ops"), "edge-1", {}, {}, {}));
  EXPECT_GT(same.update_time, n.update_time);
  EXPECT_EQ(same.dsn, kDSN);
  EXPECT_EQ(same.cert_cn, "cn");
  EXPECT_TRUE(same.enabled);
  EXPECT_EQ(same.health, "ok");
  EXPECT_TRUE(same.last_seen.has_value());

  // An empty CN clears the stored one, unlike an absent CN, which kept "cn" in the call before.
  ZV_ASSERT_OK_AND_ASSIGN(store::Node changed,
                          nodes_.Update(As("ops"), "edge-1", " host=new ", "", false));
  EXPECT_EQ(changed.dsn, "host=new");
  EXPECT_EQ(changed.cert_cn, "");
  EXPECT_FALSE(changed.enabled);
  EXPECT_EQ(changed.name, "edge-1");
  EXPECT_EQ(changed.health, "ok");

  ZV_ASSERT_OK_AND_ASSIGN(store::Node cn, nodes_.Update(ctx(), "edge-1", {}, "cn-2", true));
  EXPECT_EQ(cn.cert_cn, "cn-2");
  EXPECT_TRUE(cn.enabled);

  // No node is called "nope", yet the error concerns the DSN: Update checks the text before it
  // looks for the row.
  for (const char* bad : {"", "   ", "nonsense"}) {
    SCOPED_TRACE(bad);
    auto r = nodes_.Update(ctx(), "nope", std::string(bad), {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(zv::As<ValidationError>(r.error()), nullptr) << r.error().message();
    EXPECT_EQ(zv::As<ValidationError>(r.error())->Field, "dsn");
  }
  // One registration and three updates; the refused DSNs add no entry.
  EXPECT_EQ(Events(), (std::vector<Event>{{"system", "node.register", "edge-1"},
                                          {"ops", "node.update", "edge-1"},
                                          {"ops", "node.update", "edge-1"},
                                          {"system", "node.update", "edge-1"}}));
}

TEST_F(NodesTest, DeleteRemovesOnlyThatNode) {
  ASSERT_THAT(nodes_.Register(ctx(), "edge-1", kDSN, "", {}), IsOk());
  ASSERT_THAT(nodes_.Register(ctx(), "edge-2", kDSN, "", {}), IsOk());
  ASSERT_THAT(nodes_.Delete(As("ops"), "edge-1"), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto all, nodes_.List(ctx()));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "edge-2");
  EXPECT_EQ(Events().back(), (Event{"ops", "node.delete", "edge-1"}));
  EXPECT_THAT(nodes_.Delete(ctx(), "edge-1"), ErrorIs(ErrNotFound()));
  // Two registrations and one delete; the repeated delete found no row and recorded nothing.
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace
}  // namespace zv::service
