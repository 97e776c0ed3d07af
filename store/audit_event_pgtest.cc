// The AuditEvent store against a real PostgreSQL: insertion with its checks (an empty
// target is an event, an empty actor or action is not), the create-time default, the order
// of events, transactions, and that no builder can change a stored event.

#include <any>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using testutil::IsOk;

// The helpers below work through client(). Tests that check that nothing is sent set statements_
// to 0 and build from counting_ instead.
class AuditEventStoreTest : public CountingStoreTest {
 protected:
  // Uses EXPECT, not ASSERT, because a fatal assertion cannot leave a function that returns a
  // value. A failed save is reported and the caller goes on with an empty event of id 0.
  static AuditEvent MustRecord(const std::string& action, const std::string& target,
                               const std::string& actor = "alice") {
    auto e = client().AuditEvent.Create().SetActor(actor).SetAction(action).SetTarget(target).Save(
        ctx());
    EXPECT_THAT(e, IsOk());
    return e.ok() ? *e : AuditEvent{};
  }
  // Reduces the events to one text each, so a single comparison checks their number, their order
  // and which events they are.
  static std::vector<std::string> Targets(const Result<std::vector<AuditEvent>>& events) {
    return testutil::FieldOfEach(events, &AuditEvent::target);
  }
  // The stored row, read by SQL of its own.
  static std::string StoredRow(int64_t id) {
    // Goes around the store's own builders, so it shows what the table holds and not what a record
    // claims. In SQL a NULL operand makes the whole || result NULL, so this needs four non-null
    // columns; an empty target just leaves two bars side by side.
    auto rows = store_pool().Query(
        ctx(),
        "SELECT actor || '|' || action || '|' || target || '|' || create_time::text "
        "FROM audit_events WHERE id = $1",
        {id});
    // A failed query and an absent row give the same text, which has none of the bars of a real
    // row.
    if (!rows.ok() || rows->size() != 1) return "<none>";
    return std::string((*rows)[0].Text(0));
  }
};

TEST_F(AuditEventStoreTest, CreateStoresTheEventWithTheManagersClock) {
  // The save is bracketed by two readings of Now(). The bounds are inclusive because the clock may
  // not advance between the calls, and they rely on the default being taken from this same clock.
  Time before = Now();
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent e, client()
                                            .AuditEvent.Create()
                                            .SetActor("ci bot")
                                            .SetAction("link.create")
                                            .SetTarget("abc123")
                                            .Save(ctx()));
  Time after = Now();
  EXPECT_GT(e.id, 0);
  EXPECT_GE(e.create_time, before);
  EXPECT_LE(e.create_time, after);
  // Reads the row again, because e was filled in by the save itself. Equal times also show that
  // the record carries no finer precision than the column stores.
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent got, client().AuditEvent.Get(ctx(), e.id));
  EXPECT_EQ(got.actor, "ci bot");
  EXPECT_EQ(got.action, "link.create");
  EXPECT_EQ(got.target, "abc123");
  EXPECT_EQ(got.create_time, e.create_time);

  // A given time is stored unchanged; an empty target is stored as an empty text.
  Time t0 = Now() - std::chrono::hours(30);
  // A time 30 hours back cannot be mistaken for the default, which would lie close to now.
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent old, client()
                                              .AuditEvent.Create()
                                              .SetActor("system")
                                              .SetAction("auth.logout")
                                              .SetTarget("")
                                              .SetCreateTime(t0)
                                              .Save(ctx()));
  EXPECT_EQ(client().AuditEvent.GetX(ctx(), old.id).create_time, t0);
  // The expected text is 20 characters long: 6 for the actor, 11 for the action and three bars.
  // The cut drops the time that follows, and the two adjoining bars enclose the empty target.
  EXPECT_EQ(StoredRow(old.id).substr(0, 20), "system|auth.logout||");
}

TEST_F(AuditEventStoreTest, CreateChecksActorActionTargetInOrderAndWritesNothing) {
  struct Case {
    const char* what;
    // A nullopt means that the setter is not called, which gives "missing required field"; an
    // empty text is set and then fails the validator. The two lead to different messages.
    std::optional<std::string> actor, action, target;
    std::string field, text;
  };
  // The order of checks shows where two fields are wrong: "empty actor and action" reports the
  // actor, and "actor only" reports the action although the target is missing too.
  const Case kCases[] = {
      {"no actor", std::nullopt, "link.create", "c", "actor",
       "store: missing required field \"AuditEvent.actor\""},
      {"empty actor", "", "link.create", "c", "actor",
       "store: validator failed for field \"AuditEvent.actor\": value is less than the required "
       "length"},
      {"empty actor and action", "", "", "c", "actor",
       "store: validator failed for field \"AuditEvent.actor\": value is less than the required "
       "length"},
      {"actor only", "alice", std::nullopt, std::nullopt, "action",
       "store: missing required field \"AuditEvent.action\""},
      {"empty action", "alice", "", "c", "action",
       "store: validator failed for field \"AuditEvent.action\": value is less than the required "
       "length"},
      {"no target", "alice", "link.create", std::nullopt, "target",
       "store: missing required field \"AuditEvent.target\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the count checked below belongs to this one save.
    statements_ = 0;
    AuditEventCreate b = counting_->AuditEvent.Create();
    if (c.actor) b.SetActor(*c.actor);
    if (c.action) b.SetAction(*c.action);
    if (c.target) b.SetTarget(*c.target);
    testutil::ExpectInvalid(b.Save(ctx()), c.field, c.text);
    EXPECT_EQ(statements_, 0);
  }
  EXPECT_EQ(client().AuditEvent.Query().CountX(ctx()), 0);

  // A bulk with one refused builder writes none of its rows.
  auto bulk = client().AuditEvent.CreateBulk({
      client().AuditEvent.Create().SetActor("a").SetAction("x.one").SetTarget("1"),
      client().AuditEvent.Create().SetActor("a").SetAction("").SetTarget("2"),
  });
  // The first builder is valid and only the second has an empty action, so a count of 0 afterwards
  // shows that the good row was held back as well.
  auto r = bulk.Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<ValidationError>(r.error())->Name, "action");
  EXPECT_EQ(client().AuditEvent.Query().CountX(ctx()), 0);
}

TEST_F(AuditEventStoreTest, EventsComeBackInCreationOrder) {
  for (const char* target : {"first", "second", "third", "fourth"})
    MustRecord("link.create", target);
  const std::vector<std::string> kWant = {"first", "second", "third", "fourth"};
  // Two events may carry the same create_time; the id then decides, which keeps the order
  // definite.
  EXPECT_EQ(Targets(client().AuditEvent.Query().Order(Asc("create_time"), Asc("id")).All(ctx())),
            kWant);
  EXPECT_EQ(Targets(client().AuditEvent.Query().Order(Asc("id")).All(ctx())), kWant);
  EXPECT_EQ(Targets(client().AuditEvent.Query().Where(auditevent::Target("third")).All(ctx())),
            (std::vector<std::string>{"third"}));

  // A bulk keeps its input order and gives every record its id.
  ZV_ASSERT_OK_AND_ASSIGN(
      std::vector<AuditEvent> bulk,
      client()
          .AuditEvent
          .MapCreateBulk(
              std::vector<int>{0, 1, 2},
              [](AuditEventCreate& b, size_t i) {
                // Only the length of the input vector matters here: the index i, from 0 to 2,
                // gives the targets b0, b1 and b2.
                b.SetActor("import").SetAction("link.import").SetTarget("b" + std::to_string(i));
              })
          .Save(ctx()));
  ASSERT_EQ(bulk.size(), 3u);
  // Looks up each returned id by itself, so ids handed to the wrong records would show as a wrong
  // target.
  for (size_t i = 0; i < bulk.size(); ++i) {
    EXPECT_EQ(client().AuditEvent.GetX(ctx(), bulk[i].id).target, "b" + std::to_string(i));
  }
  // Ids must rise with the input position, or ordering by id would not give back the order of a
  // bulk.
  EXPECT_LT(bulk[0].id, bulk[1].id);
  EXPECT_LT(bulk[1].id, bulk[2].id);
}

TEST_F(AuditEventStoreTest, NoBuilderChangesAStoredEvent) {
  AuditEvent e = MustRecord("token.revoke", "ci");
  // Taken before the attempts and compared after them, so a change to actor, action, target or
  // time would show.
  const std::string stored = StoredRow(e.id);

  // The update builders have nothing to assign: no statement, no row changed.
  statements_ = 0;
  // The predicate does match the stored event, yet the result is 0: with nothing to assign no
  // statement runs, so the number says nothing about matching rows.
  ZV_ASSERT_OK_AND_ASSIGN(int64_t n,
                          counting_->AuditEvent.Update().Where(auditevent::ID(e.id)).Save(ctx()));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(statements_, 0);
  // An update of one row still has to return a record, so with nothing to write it gives back the
  // stored values.
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent one, client().AuditEvent.UpdateOneID(e.id).Save(ctx()));
  EXPECT_EQ(one.actor, "alice");
  EXPECT_EQ(one.create_time, e.create_time);

  // Values put into an update's change set directly, or through the generic interface and
  // Mutate, are not written either.
  AuditEventUpdate u = client().AuditEvent.Update();
  // This update has no predicate, so if the values were written they would reach all events in the
  // table.
  u.Mutation().SetActor("mallory");
  u.Mutation().SetCreateTime(Now() + std::chrono::hours(1));
  ZV_ASSERT_OK_AND_ASSIGN(int64_t changed, u.Save(ctx()));
  EXPECT_EQ(changed, 0);

  AuditEventUpdateOne uo = client().AuditEvent.UpdateOneID(e.id);
  // Setting the fields succeeds; it is the save that leaves them out.
  ASSERT_THAT(uo.Mutation().SetField("target", Value(std::string("other"))), IsOk());
  ASSERT_THAT(uo.Mutation().SetField("action", Value(std::string("token.create"))), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(std::any v, client().Mutate(ctx(), uo.Mutation()));
  // The pointer form of any_cast gives null on a wrong type, whereas the value form on the next
  // line would throw.
  ASSERT_NE(std::any_cast<AuditEvent>(&v), nullptr);
  EXPECT_EQ(std::any_cast<AuditEvent>(v).target, "ci");

  // The record's own Update changes nothing as well.
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent again, e.Update().Save(ctx()));
  EXPECT_EQ(again.action, "token.revoke");
  EXPECT_EQ(StoredRow(e.id), stored);

  // Nothing can be cleared or added.
  AuditEventMutation& m = uo.Mutation();
  // An empty target is allowed but a null one is not, so it cannot be cleared. The id is an
  // integer, yet it is no field that can be added to.
  EXPECT_EQ(m.ClearField("target").error().message(), "unknown AuditEvent nullable field target");
  EXPECT_EQ(m.AddField("id", Value(int64_t{1})).error().message(),
            "unknown AuditEvent numeric field id");
  EXPECT_TRUE(m.ClearedFields().empty());

  // The table holds one event here, so this id is free. Even an update that writes nothing reports
  // a row that is not there.
  auto missing = client().AuditEvent.UpdateOneID(e.id + 1000).Save(ctx());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "store: audit_event not found");

  // With nothing to write, conditions play no part: the row is read back by its id alone.
  ZV_ASSERT_OK_AND_ASSIGN(
      AuditEvent cond,
      client().AuditEvent.UpdateOneID(e.id).Where(auditevent::Actor("nobody")).Save(ctx()));
  EXPECT_EQ(cond.target, "ci");
  EXPECT_EQ(StoredRow(e.id), stored);
}

TEST_F(AuditEventStoreTest, EventsFollowTheirTransaction) {
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
    // Builders taken from tx run inside the transaction, those from client() outside it, which is
    // what makes the count below meaningful.
    ASSERT_THAT(tx->AuditEvent.Create()
                    .SetActor("a")
                    .SetAction("link.delete")
                    .SetTarget("gone")
                    .Save(ctx()),
                IsOk());
    EXPECT_EQ(client().AuditEvent.Query().CountX(ctx()), 0);  // not visible before commit
    ASSERT_THAT(tx->Rollback(), IsOk());
  }
  EXPECT_EQ(client().AuditEvent.Query().CountX(ctx()), 0);
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
    ASSERT_THAT(tx->AuditEvent.Create()
                    .SetActor("a")
                    .SetAction("link.delete")
                    .SetTarget("kept")
                    .Save(ctx()),
                IsOk());
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  // No order is needed, since one row at most should be there: "gone" was rolled back and only
  // "kept" was committed.
  EXPECT_EQ(Targets(client().AuditEvent.Query().All(ctx())), (std::vector<std::string>{"kept"}));
}

TEST_F(AuditEventStoreTest, TextAndJSONForms) {
  AuditEvent e = MustRecord("auth.login_failed", "", "anonymous");
  // The text form prints an empty target as "target=", while the JSON form below leaves out the
  // key altogether.
  EXPECT_EQ(e.String(), "AuditEvent(id=" + std::to_string(e.id) +
                            ", actor=anonymous, action=auth.login_failed, target=, create_time=" +
                            FormatAsctime(e.create_time) + ")");
  std::string json = e.JSON();
  EXPECT_THAT(json, HasSubstr("\"actor\":\"anonymous\""));
  // Searching the whole text works because neither the actor nor the action contains the word.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("target")));
  EXPECT_THAT(json, HasSubstr("\"create_time\":\"" + FormatRFC3339Micro(e.create_time) + "\""));

  EXPECT_TRUE(auditevent::ValidColumn("create_time"));
  EXPECT_FALSE(auditevent::ValidColumn("Actor"));
  EXPECT_FALSE(auditevent::ValidColumn(""));
}

}  // namespace
}  // namespace zv::store
