// The Node store against a real PostgreSQL: registration with its defaults and checks, the
// reads by name and by enabled flag, the update by id, the health write by name and the
// delete by name, and the record's text and JSON forms.

#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::IsOk;

class NodeStoreTest : public StoreTest {
 protected:
  // A failed save is reported with EXPECT, since ASSERT can't be used in a function that returns a
  // value. The test then goes on with a default Node, whose id is 0. The word "secret" in the dsn
  // is what the text and JSON test searches for.
  static Node MustCreate(const std::string& name, bool enabled = true) {
    auto n = client()
                 .Node.Create()
                 .SetName(name)
                 .SetDsn("postgres://u:secret@h/" + name)
                 .SetEnabled(enabled)
                 .Save(ctx());
    EXPECT_THAT(n, IsOk());
    return n.ok() ? *n : Node{};
  }
  // Takes the Result unopened, so a list call can be compared with the expected names in one
  // expression.
  static std::vector<std::string> Names(const Result<std::vector<Node>>& nodes) {
    return testutil::FieldOfEach(nodes, &Node::name);
  }
};

TEST_F(NodeStoreTest, CreateFillsDefaultsAndReturnsWhatWasWritten) {
  // Taken before the insert, so it is a lower bound for create_time. The comparisons allow
  // equality because two readings of the clock may be the same.
  Time before = Now();
  ZV_ASSERT_OK_AND_ASSIGN(
      Node n, client().Node.Create().SetName("n1").SetDsn("postgres://h/db").Save(ctx()));
  EXPECT_GT(n.id, 0);
  EXPECT_TRUE(n.enabled);
  EXPECT_GE(n.create_time, before);
  EXPECT_GE(n.update_time, n.create_time);
  EXPECT_EQ(n.cert_cn, "");
  EXPECT_EQ(n.health, "");
  EXPECT_FALSE(n.last_seen.has_value());

  // The record equals the row as the database stored it, NULLs included.
  ZV_ASSERT_OK_AND_ASSIGN(Node got, client().Node.Get(ctx(), n.id));
  EXPECT_EQ(got.name, "n1");
  EXPECT_EQ(got.dsn, "postgres://h/db");
  EXPECT_EQ(got.create_time, n.create_time);
  EXPECT_EQ(got.update_time, n.update_time);
  EXPECT_TRUE(got.enabled);
  EXPECT_FALSE(got.last_seen.has_value());
  // The record reads NULL and "" alike, so only the database can tell which was stored. The table
  // holds a single row, hence no WHERE; "t" is PostgreSQL's text for true.
  ZV_ASSERT_OK_AND_ASSIGN(
      pg::Rows rows, pool().Query(ctx(), "SELECT cert_cn IS NULL, health IS NULL FROM nodes", {}));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].Text(0), "t");
  EXPECT_EQ(rows[0].Text(1), "t");
}

TEST_F(NodeStoreTest, CreateKeepsWhatTheCallerSet) {
  // A day in the past can't be confused with the default, which would be close to the current
  // time.
  Time t0 = Now() - std::chrono::hours(24);
  // The spaces around the cert_cn value must survive, which shows that nothing trims it. A nullopt
  // health counts as not set and reads back as "".
  ZV_ASSERT_OK_AND_ASSIGN(Node n, client()
                                      .Node.Create()
                                      .SetName("n1")
                                      .SetDsn("d")
                                      .SetCreateTime(t0)
                                      .SetEnabled(false)
                                      .SetCertCn("  cn  ")
                                      .SetNillableHealth(std::nullopt)
                                      .Save(ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(Node got, client().Node.Get(ctx(), n.id));
  EXPECT_EQ(got.create_time, t0);
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.cert_cn, "  cn  ");
  EXPECT_EQ(got.health, "");

  // Passing nullopt must act like leaving the setter out: the default true applies, not the false
  // of an empty bool.
  ZV_ASSERT_OK_AND_ASSIGN(Node d, client()
                                      .Node.Create()
                                      .SetName("n2")
                                      .SetDsn("d")
                                      .SetNillableEnabled(std::nullopt)
                                      .Save(ctx()));
  EXPECT_TRUE(d.enabled);
}

TEST_F(NodeStoreTest, CreateChecksNameThenDsn) {
  struct Case {
    const char* what;
    // nullopt means that the setter isn't called, "" that it is called with an empty string. The
    // two lead to different errors: a missing field and a failed validator.
    std::optional<std::string> name, dsn;
    std::string field, text;
  };
  // The first case lacks both fields yet expects only the error for name, which fixes the order of
  // the checks.
  const Case kCases[] = {
      {"neither", std::nullopt, std::nullopt, "name",
       "store: missing required field \"Node.name\""},
      {"empty name", "", "d", "name",
       "store: validator failed for field \"Node.name\": value is less than the required length"},
      {"no dsn", "n", std::nullopt, "dsn", "store: missing required field \"Node.dsn\""},
      {"empty dsn", "n", "", "dsn",
       "store: validator failed for field \"Node.dsn\": value is less than the required length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    NodeCreate b = client().Node.Create();
    if (c.name) b.SetName(*c.name);
    if (c.dsn) b.SetDsn(*c.dsn);
    testutil::ExpectInvalid(b.Save(ctx()), c.field, c.text);
  }
  // None of the four refused creates may have left a row behind.
  EXPECT_EQ(client().Node.Query().CountX(ctx()), 0);
  // One byte is enough.
  EXPECT_THAT(client().Node.Create().SetName("x").SetDsn("y").Save(ctx()), IsOk());
}

TEST_F(NodeStoreTest, TakenNameIsAConstraintError) {
  MustCreate("edge-1");
  // The dsn differs from that of the first node, so only the name can collide.
  auto r = client().Node.Create().SetName("edge-1").SetDsn("other").Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("store: constraint failed: "));
  EXPECT_EQ(client().Node.Query().CountX(ctx()), 1);
}

TEST_F(NodeStoreTest, ListsByNameAndEnabled) {
  ZV_ASSERT_OK_AND_ASSIGN(std::vector<Node> none,
                          client().Node.Query().Order(Asc("name")).All(ctx()));
  EXPECT_TRUE(none.empty());

  MustCreate("c");
  MustCreate("a", false);
  MustCreate("b");
  MustCreate("B");
  // "B" comes first because its byte (0x42) is smaller than that of "a" (0x61). This expects the
  // column to sort by byte value; a linguistic collation would put "B" next to "b".
  EXPECT_EQ(Names(client().Node.Query().Order(Asc("name")).All(ctx())),
            (std::vector<std::string>{"B", "a", "b", "c"}));
  auto enabled = client().Node.Query().Where(node::Enabled(true)).Order(Asc("name")).All(ctx());
  EXPECT_EQ(Names(enabled), (std::vector<std::string>{"B", "b", "c"}));
  // The list is opened only after this check, as front() needs a successful and non-empty result.
  ASSERT_THAT(enabled, IsOk());
  EXPECT_EQ(enabled->front().dsn, "postgres://u:secret@h/B");

  ZV_ASSERT_OK_AND_ASSIGN(Node a, client().Node.Query().Where(node::Name("a")).Only(ctx()));
  EXPECT_FALSE(a.enabled);
  // Names compare case-sensitively, so "A" finds no row although "a" exists. Only() reports that
  // as an error, whereas All() on the empty table above gave an empty list.
  auto missing = client().Node.Query().Where(node::Name("A")).Only(ctx());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "store: node not found");
}

TEST_F(NodeStoreTest, UpdateOneIDSetsWhatIsGivenAndRereads) {
  Node n = MustCreate("n1");
  ZV_ASSERT_OK_AND_ASSIGN(Node with_cn,
                          client().Node.UpdateOneID(n.id).SetCertCn("edge.example").Save(ctx()));
  EXPECT_EQ(with_cn.cert_cn, "edge.example");
  EXPECT_GE(with_cn.update_time, n.update_time);

  // One save mixes a set, a clear and a flag. The name isn't mentioned, so it has to come back
  // unchanged from the re-read, as does create_time.
  ZV_ASSERT_OK_AND_ASSIGN(Node up, client()
                                       .Node.UpdateOneID(n.id)
                                       .SetDsn("postgres://new/db")
                                       .ClearCertCn()
                                       .SetEnabled(false)
                                       .Save(ctx()));
  EXPECT_EQ(up.id, n.id);
  EXPECT_EQ(up.name, "n1");
  EXPECT_EQ(up.dsn, "postgres://new/db");
  EXPECT_EQ(up.cert_cn, "");
  EXPECT_FALSE(up.enabled);
  EXPECT_EQ(up.create_time, n.create_time);
  EXPECT_GE(up.update_time, with_cn.update_time);
  // The "" seen in the record would also fit a stored empty string; this proves that clearing
  // writes NULL.
  ZV_ASSERT_OK_AND_ASSIGN(pg::Rows rows,
                          pool().Query(ctx(), "SELECT cert_cn IS NULL FROM nodes", {}));
  EXPECT_EQ(rows[0].Text(0), "t");

  // An update that carries no field still moves update_time and gives the row back.
  ZV_ASSERT_OK_AND_ASSIGN(Node again, client().Node.UpdateOneID(n.id).Save(ctx()));
  EXPECT_GE(again.update_time, up.update_time);
  EXPECT_EQ(again.dsn, "postgres://new/db");

  // Inside a transaction the update and its re-read use the transaction.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(Node in_tx, tx->Node.UpdateOneID(n.id).SetEnabled(true).Save(ctx()));
  EXPECT_TRUE(in_tx.enabled);
  ASSERT_THAT(tx->Rollback(), IsOk());
  // Read outside the transaction after the rollback, the flag is false again, as the earlier
  // update left it. Had the write bypassed the transaction, it would still be true here.
  EXPECT_FALSE(client().Node.GetX(ctx(), n.id).enabled);
}

TEST_F(NodeStoreTest, UpdateOneIDRefusals) {
  Node n = MustCreate("n1");
  // The validator of dsn runs on updates as well as on creates, and a refused update leaves the
  // stored dsn as it was.
  auto empty = client().Node.UpdateOneID(n.id).SetDsn("").Save(ctx());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(
      empty.error().message(),
      "store: validator failed for field \"Node.dsn\": value is less than the required length");
  // An ASSERT, because the next line dereferences the pointer, which is null when the error is of
  // another type.
  ASSERT_NE(As<ValidationError>(empty.error()), nullptr);
  EXPECT_EQ(As<ValidationError>(empty.error())->Name, "dsn");
  EXPECT_EQ(client().Node.GetX(ctx(), n.id).dsn, n.dsn);

  // An update by id must find its row: a missing one is an error, unlike the update by predicate,
  // which just reports 0 rows.
  auto missing = client().Node.UpdateOneID(n.id + 1000).SetEnabled(false).Save(ctx());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "store: node not found");

  MustCreate("n2");
  // Renaming to a name already in use breaks the same constraint as creating a second node with
  // it.
  auto rename = client().Node.UpdateOneID(n.id).SetName("n2").Save(ctx());
  ASSERT_FALSE(rename.ok());
  EXPECT_TRUE(IsConstraintError(rename.error()));
}

TEST_F(NodeStoreTest, HealthWriteByNameForManyNodes) {
  constexpr int kNodes = 40;
  std::vector<Node> created;
  created.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) created.push_back(MustCreate("node-" + std::to_string(i)));

  // Every node healthy once, then the odd ones fail.
  for (int i = 0; i < kNodes; ++i) {
    Time seen = Now();
    ZV_ASSERT_OK_AND_ASSIGN(int64_t n, client()
                                           .Node.Update()
                                           .Where(node::Name("node-" + std::to_string(i)))
                                           .SetLastSeen(seen)
                                           .SetHealth("ok")
                                           .Save(ctx()));
    EXPECT_EQ(n, 1);
  }
  ZV_ASSERT_OK_AND_ASSIGN(std::vector<Node> healthy, client().Node.Query().All(ctx()));
  // A snapshot of the state after the healthy pass, keyed by name because the query asks for no
  // order.
  std::map<std::string, Node> after_ok;
  for (const Node& n : healthy) after_ok[n.name] = n;
  // Visits 1, 3, ... 39, so 20 of the 40 nodes fail. SetLastSeen is left out on purpose: the
  // stored time has to outlive the failed check.
  for (int i = 1; i < kNodes; i += 2) {
    ZV_ASSERT_OK_AND_ASSIGN(int64_t n, client()
                                           .Node.Update()
                                           .Where(node::Name("node-" + std::to_string(i)))
                                           .SetHealth("error: connection refused")
                                           .Save(ctx()));
    EXPECT_EQ(n, 1);
  }
  ZV_ASSERT_OK_AND_ASSIGN(std::vector<Node> all, client().Node.Query().All(ctx()));
  ASSERT_EQ(all.size(), size_t{kNodes});
  for (const Node& n : all) {
    SCOPED_TRACE(n.name);
    const Node& ok = after_ok[n.name];
    // "node-" is 5 characters long, so "node-17" gives 17, which is also the node's index in
    // `created`.
    int i = std::stoi(n.name.substr(5));
    ASSERT_TRUE(n.last_seen.has_value());
    EXPECT_EQ(n.last_seen, ok.last_seen);  // an unhealthy write keeps the last healthy time
    EXPECT_EQ(n.health, i % 2 == 1 ? "error: connection refused" : "ok");
    EXPECT_GE(ok.update_time, created[static_cast<size_t>(i)].update_time);
    // Only the odd nodes were written a second time, so only they can have a later update_time
    // than the snapshot.
    if (i % 2 == 1) {
      EXPECT_GE(n.update_time, ok.update_time);
    }
  }

  // A name with no row changes nothing and is no error.
  ZV_ASSERT_OK_AND_ASSIGN(
      int64_t none, client().Node.Update().Where(node::Name("gone")).SetHealth("ok").Save(ctx()));
  EXPECT_EQ(none, 0);
}

TEST_F(NodeStoreTest, DeleteByName) {
  MustCreate("a");
  Node b = MustCreate("b");
  ZV_ASSERT_OK_AND_ASSIGN(int64_t n, client().Node.Delete().Where(node::Name("a")).Exec(ctx()));
  EXPECT_EQ(n, 1);
  // Deleting by predicate is repeatable: the second call matches nothing and returns 0 without an
  // error.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t zero, client().Node.Delete().Where(node::Name("a")).Exec(ctx()));
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(Names(client().Node.Query().All(ctx())), (std::vector<std::string>{"b"}));

  // Deleting by id is stricter and reports a missing row as not found.
  auto gone = client().Node.DeleteOneID(b.id + 1000).Exec(ctx());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_THAT(client().Node.DeleteOne(b).Exec(ctx()), IsOk());
  EXPECT_EQ(client().Node.Query().CountX(ctx()), 0);
}

TEST_F(NodeStoreTest, TextAndJSONFormsNeverShowTheConnectionString) {
  Node n = MustCreate("edge", false);
  std::string text = n.String();
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, HasSubstr(", dsn=<sensitive>, "));
  // An unset last_seen prints as nothing at all, not even its name, which leaves the two commas
  // with a space between them. An empty health keeps its label.
  EXPECT_THAT(text, HasSubstr(", enabled=false, , health=)"));
  // Searching backwards from position 0 can match only at the start of the text, so this tests the
  // prefix.
  EXPECT_EQ(text.rfind("Node(id=" + std::to_string(n.id) + ", create_time=", 0), 0u);

  std::string json = n.JSON();
  EXPECT_THAT(json, Not(HasSubstr("dsn")));
  EXPECT_THAT(json, Not(HasSubstr("secret")));
  // The node was created disabled, and false counts as an empty value, which the JSON form leaves
  // out. The unset last_seen is missing for the same reason.
  EXPECT_THAT(json, Not(HasSubstr("\"enabled\"")));
  EXPECT_THAT(json, HasSubstr("\"create_time\":\""));
  EXPECT_THAT(json, HasSubstr("\"name\":\"edge\""));
  EXPECT_THAT(json, Not(HasSubstr("last_seen")));
}

// The change set's own rules, without the database.
TEST_F(NodeStoreTest, ChangeSetByName) {
  NodeMutation m(client().config, Op::kUpdate);
  // name can't be NULL and so can't be cleared; health can, and resetting it removes the mark
  // again.
  Result<void> clear_name = m.ClearField("name");
  ASSERT_FALSE(clear_name.ok());
  EXPECT_EQ(clear_name.error().message(), "unknown Node nullable field name");
  ASSERT_THAT(m.ClearField("health"), IsOk());
  EXPECT_EQ(m.ClearedFields(), (std::vector<std::string>{"health"}));
  m.ResetHealth();
  EXPECT_TRUE(m.ClearedFields().empty());

  // The value's type has to match the field exactly: a string isn't converted to bool.
  Result<void> bad = m.SetField("enabled", Value(std::string("yes")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unexpected type string for field enabled");
  ASSERT_THAT(m.SetField("enabled", Value(true)), IsOk());
  EXPECT_EQ(m.Enabled(), true);
  // Adding is for numeric fields only, so a bool is refused even when the amount is an integer.
  EXPECT_EQ(m.AddField("enabled", Value(int64_t{1})).error().message(),
            "unknown Node numeric field enabled");

  // An update by predicate may cover many rows, so there is no single old value to give.
  auto old = m.OldName(ctx());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "OldName is only allowed on UpdateOne operations");

  EXPECT_TRUE(node::ValidColumn("cert_cn"));
  EXPECT_FALSE(node::ValidColumn("Name"));
  EXPECT_FALSE(node::ValidColumn("dsn "));
}

TEST_F(NodeStoreTest, OldValuesAfterSaveAreRefused) {
  Node n = MustCreate("n1");
  NodeUpdateOne read_first = client().Node.UpdateOneID(n.id);
  // Asking before the save loads the old dsn into the change set. It can therefore still be read
  // afterwards, when the row already holds "d2".
  ZV_ASSERT_OK_AND_ASSIGN(std::string before, read_first.Mutation().OldDsn(ctx()));
  ASSERT_THAT(read_first.SetDsn("d2").Save(ctx()), IsOk());
  EXPECT_EQ(read_first.Mutation().OldDsn(ctx()).value(), before);

  NodeUpdateOne late = client().Node.UpdateOneID(n.id);
  ASSERT_THAT(late.SetDsn("d3").Save(ctx()), IsOk());
  // Nothing was asked before this save, so no old value is held. The refusal covers name too,
  // although the update changed only dsn.
  auto old = late.Mutation().OldName(ctx());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(),
            "querying old value for OldName: querying old values post mutation is not allowed");
}

}  // namespace
}  // namespace zv::store
