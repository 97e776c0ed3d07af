/*
 * Runs EntCatalog against a real database: one test compares its three ways of reading links with
 * each other, one shows that an empty code list needs no connection, and one follows node
 * selection and health writes. Links and nodes are added out of alphabetical order, so that a
 * wrong sort shows up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/manager/fanout/ent_catalog.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/store.h"

namespace zv::fanout {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testutil::bg;
using testutil::Must;

std::vector<std::string> CodesOf(const std::vector<nodeclient::Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.code);
  return out;
}

TEST(EntCatalog, RowsOfLinks) {
  testutil::StoreDatabase mgr;
  EntCatalog cat(mgr.client());
  EXPECT_THAT(Must(cat.AllRows(bg())), IsEmpty());
  // The half second shows that fractions survive the trip through the database, since the row is
  // compared for equality below.
  const Time past = ParseRFC3339("2020-01-01T00:00:00.5Z").value();
  mgr.AddLink("b", "https://b");
  mgr.AddLink("a", "https://a", past);  // expired links go to nodes too
  mgr.AddLink("c", "https://c");

  auto all = Must(cat.AllRows(bg()));
  EXPECT_THAT(CodesOf(all), ElementsAre("/b", "/a", "/c"));  // by id
  EXPECT_EQ(all[1],
            (nodeclient::Row{"/a", "https://a", past, "https://fallback.example/", "full"}));
  EXPECT_EQ(all[0].expires_at, std::nullopt);
  EXPECT_EQ(all[0].fallback_url, "");

  // Lookup takes codes as stored, without the slash: "/b" is the node form and finds nothing,
  // although link "b" exists.
  EXPECT_THAT(CodesOf(Must(cat.Rows(bg(), {"a", "c", "missing", "/b"}))),
              UnorderedElementsAre("/a", "/c"));
  // Three links in pages of two: the first page ends at the id of "a", the second holds "c" alone,
  // and the third is empty and keeps its starting id.
  auto first = Must(cat.RowsAfter(bg(), 0, 2));
  EXPECT_THAT(CodesOf(first.rows), ElementsAre("/b", "/a"));
  auto rest = Must(cat.RowsAfter(bg(), first.last_id, 2));
  EXPECT_THAT(CodesOf(rest.rows), ElementsAre("/c"));
  auto none = Must(cat.RowsAfter(bg(), rest.last_id, 2));
  EXPECT_THAT(none.rows, IsEmpty());
  EXPECT_EQ(none.last_id, rest.last_id);
  first.rows.insert(first.rows.end(), rest.rows.begin(), rest.rows.end());
  EXPECT_EQ(first.rows, all);  // the pages carry the very rows of the whole read

  // More codes than the 65,535 parameters one PostgreSQL statement can bind, so this passes only
  // while the list travels as a single array.
  std::vector<std::string> many;
  many.reserve(70001);
  for (int i = 0; i < 70000; ++i) many.push_back("x" + std::to_string(i));
  many.push_back("b");
  EXPECT_THAT(CodesOf(Must(cat.Rows(bg(), many))), ElementsAre("/b"));
}

TEST(EntCatalog, EmptyCodeListSendsNoQuery) {
  // Creating the pool succeeds without a server. The failing AllRows below proves that the
  // database cannot be reached, and so that the empty lookup sent nothing.
  store::Client down = store::NewClient(
      {store::Driver(store::NewPgDriver(Must(pg::NewPool("host=127.0.0.1 port=1"))))});
  EntCatalog cat(down);
  EXPECT_THAT(Must(cat.Rows(bg(), {})), IsEmpty());
  EXPECT_FALSE(cat.AllRows(bg()).ok());
}

TEST(EntCatalog, NodesAndHealth) {
  testutil::StoreDatabase mgr;
  EntCatalog cat(mgr.client());
  mgr.AddNode("zeta", "host=z");
  mgr.AddNode("alpha", "host=a");
  mgr.AddNode("off", "host=o");
  // AddNode leaves a node enabled, so disabling it takes a second write.
  mgr.SetNode("off", "host=o", false);
  EXPECT_THAT(Must(cat.EnabledNodes(bg())),
              ElementsAre(NodeInfo{"alpha", "host=a"}, NodeInfo{"zeta", "host=z"}));

  Must(cat.SetNodeHealth(bg(), "alpha", true, "ok"));
  store::Node a = mgr.GetNode("alpha");
  EXPECT_EQ(a.health, "ok");
  ASSERT_TRUE(a.last_seen.has_value());

  Must(cat.SetNodeHealth(bg(), "alpha", false, "error: down"));
  store::Node a2 = mgr.GetNode("alpha");
  EXPECT_EQ(a2.health, "error: down");
  EXPECT_EQ(a2.last_seen, a.last_seen);  // a failure leaves last-seen alone
  // A failed probe still counts as a change of the record, even though last-seen stays as it was.
  EXPECT_GT(a2.update_time, a.update_time);

  Must(cat.SetNodeHealth(bg(), "nobody", true, "ok"));  // no such node: nothing changes
  // Health is matched by name alone, so a disabled node takes it too, and stays out of
  // EnabledNodes.
  Must(cat.SetNodeHealth(bg(), "off", false, "error: x"));
  EXPECT_EQ(mgr.GetNode("off").health, "error: x");
  EXPECT_THAT(Must(cat.EnabledNodes(bg())), testing::SizeIs(2));
}

}  // namespace
}  // namespace zv::fanout
