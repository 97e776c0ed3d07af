// Client, transactions, hooks and interceptors against a real PostgreSQL.

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/copy.h"
#include "store/link/link.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using testutil::ErrorIs;
using testutil::IsOk;

// Counts and reads made through client() run on the pool, outside any transaction a test has open,
// which is how the tests tell committed rows from uncommitted ones.
class ClientTest : public StoreTest {
 protected:
  static LinkCreate NewLink(const std::string& code) {
    return client().Link.Create().SetCode(code).SetTargetURL("https://example.com/" + code);
  }
  // Gives -1 when the query fails, a value no real count has, so a comparison in the test fails
  // too.
  static int64_t CountLinks() {
    auto n = client().Link.Query().Count(ctx());
    EXPECT_THAT(n, IsOk());
    return n.ok() ? *n : -1;
  }  // The rows of the table of `entity` as the database gives them in JSON, without their ids,
  // in order; the table is then emptied.
  template <class C>
  static std::vector<std::string> TakeRows(const C&) {
    const std::string table(C::E::Decl().table);
    // The id is dropped because a row inserted and the same row copied get different ones. Sorting
    // by the JSON text makes two lists comparable whatever order the rows were written in.
    auto rows = store_pool().Query(
        ctx(), fmt::format("SELECT (to_jsonb(t) - 'id')::text FROM {} t ORDER BY 1", table));
    EXPECT_THAT(rows, IsOk());
    std::vector<std::string> out;
    if (rows.ok()) {
      for (pg::Row r : *rows) out.emplace_back(r.Text(0));
    }
    EXPECT_THAT(store_pool().Exec(ctx(), "DELETE FROM " + table), IsOk());
    return out;
  }

  // Writes `rows` with `copy`, in a transaction of its own.
  template <class Copy, class R>
  static void CopyRows(Copy& copy, const std::vector<R>& rows) {
    // All rows are encoded into one buffer before the transaction begins, and the source then
    // hands it over in a single send.
    std::string data;
    for (const R& r : rows) copy.Append(data, r);
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
    auto n = tx->CopyFrom(ctx(), Copy::kStatement,
                          [&data](const pg::CopySend& send) { return send(data); });
    // A failed assertion returns from this helper only; the transaction is then dropped
    // uncommitted, which rolls it back, and the calling test goes on.
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, static_cast<int64_t>(rows.size()));
    ASSERT_THAT(tx->Commit(), IsOk());
  }
};

// The refusal depends on the driver in the configuration, not on how the client was made: the
// transaction's own client and one built by hand from tx->config are both refused.
TEST_F(ClientTest, NestedTransactionsAreRefused) {
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  EXPECT_THAT(tx->Client().Tx(ctx()), ErrorIs(ErrTxStarted()));
  Client other(tx->config);
  auto r = other.Tx(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store: cannot start a transaction within a transaction");
  // Both calls must give the same address, since the client of a transaction is made once.
  EXPECT_EQ(&tx->Client(), &tx->Client());
  // Closing the client of a transaction leaves the pool open.
  EXPECT_THAT(tx->Client().Close(), IsOk());
  EXPECT_THAT(tx->Rollback(), IsOk());
  EXPECT_THAT(client().Link.Query().Count(ctx()), IsOk());
}

TEST_F(ClientTest, ALoggingClientOfATransactionRefusesANestedOne) {
  // Its driver logs and passes on to the transaction's: a "nested" transaction on it would
  // commit and roll back nothing, so a rollback would report success and undo nothing.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  Client logging = tx->Client().Debug();
  // The drivers must differ, or the test would only repeat the plain case: the check has to
  // recognise the transaction behind the logging wrapper.
  ASSERT_NE(logging.config.driver, tx->config.driver);
  EXPECT_THAT(logging.Tx(ctx()), ErrorIs(ErrTxStarted()));
  // Only the text is compared here, because BeginTx returns an error value of its own where Tx
  // returns the shared one.
  auto r = logging.BeginTx(ctx(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store: cannot start a transaction within a transaction");
  EXPECT_THAT(tx->Rollback(), IsOk());
}

TEST_F(ClientTest, CommitAndRollback) {
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  ASSERT_THAT(tx->Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()), IsOk());
  EXPECT_EQ(CountLinks(), 0) << "not visible before the commit";
  ASSERT_THAT(tx->Commit(), IsOk());
  EXPECT_EQ(CountLinks(), 1);
  // Ending a transaction a second time reports that it is done and leaves the committed row in
  // place.
  EXPECT_THAT(tx->Rollback(), ErrorIs(pg::ErrTxDone()));

  ZV_ASSERT_OK_AND_ASSIGN(auto tx2, client().Tx(ctx()));
  ASSERT_THAT(tx2->Link.Create().SetCode("b").SetTargetURL("u").Save(ctx()), IsOk());
  ASSERT_THAT(tx2->Rollback(), IsOk());
  EXPECT_EQ(CountLinks(), 1);
}

// An insert built unsent travels behind another one and before the COMMIT: its record comes
// from the answer, the debug log shows both inserts in the order they ran, and with a commit
// hook registered nothing travels so.
TEST_F(ClientTest, AnInsertBuiltUnsentTravelsWithTheNextInsertAndTheCommit) {
  // The log function joins the parts of each call into one line, so the search for "query=" below
  // works wherever that part stands.
  std::vector<std::string> lines;
  Client logged =
      NewClient({Driver(NewPgDriver(pool_)), Debug(), Log([&](const std::vector<std::string>& v) {
                   std::string line;
                   for (const std::string& part : v) line += part + " ";
                   lines.push_back(line);
                 })});
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, logged.Tx(ctx()));
  auto event = tx->AuditEvent.Create().SetActor("a").SetAction("x.y").SetTarget("t");
  // Statement() builds the insert without sending it. The promise is then made directly before the
  // link's insert, since it applies to the very next statement.
  ZV_ASSERT_OK_AND_ASSIGN(sql::Statement st, event.Statement());
  auto sent = tx->CommitWithNextInsert(link::Table, {st});
  ASSERT_NE(sent, nullptr);
  ASSERT_THAT(tx->Link.Create().SetCode("first").SetTargetURL("u").Save(ctx()), IsOk());
  // The results stay unset until the extra statements have been sent, so having them shows that
  // the audit event travelled with the link. Saved() then turns its answer into the record.
  ASSERT_TRUE(sent->results);
  ZV_ASSERT_OK_AND_ASSIGN(AuditEvent saved, event.Saved(sent->results->front()));
  EXPECT_GT(saved.id, 0);
  // Counted on the pool before Commit is called: a count of 1 can only come from the COMMIT that
  // went along with the insert.
  EXPECT_EQ(CountLinks(), 1) << "committed with the inserts";
  EXPECT_THAT(tx->Commit(), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(int64_t events, client().AuditEvent.Query().Count(ctx()));
  EXPECT_EQ(events, 1);
  std::vector<std::string> queries;
  for (const std::string& l : lines) {
    // Keeps the lines of statements only, so that what the driver logs for the transaction itself
    // does not count.
    if (l.find("query=") != std::string::npos) queries.push_back(l);
  }
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_THAT(queries[0], HasSubstr(R"(INSERT INTO "links")"));
  EXPECT_THAT(queries[1], HasSubstr(R"(INSERT INTO "audit_events")"));

  ZV_ASSERT_OK_AND_ASSIGN(auto hooked, client().Tx(ctx()));
  hooked->OnCommit([](CommitterPtr next) { return next; });
  // Even a hook that only passes `next` through is enough to refuse the promise: it must run
  // around the commit, which would already have happened by the time Commit is called.
  EXPECT_EQ(hooked->CommitWithNextInsert(link::Table, {st}), nullptr);
  EXPECT_THAT(hooked->Rollback(), IsOk());
  // A builder with hooks gives no statement: only Save runs them.
  Client own = NewClient({Driver(NewPgDriver(pool_))});
  own.AuditEvent.Use({[](MutatorPtr next) { return next; }});
  EXPECT_FALSE(
      own.AuditEvent.Create().SetActor("a").SetAction("x").SetTarget("t").Statement().ok());
}

TEST_F(ClientTest, CommitHooksWrapInRegistrationOrder) {
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  std::vector<std::string> order;
  // The name is moved into the hook, but `order` is held by reference, so the vector has to
  // outlive the transaction's commit.
  auto hook = [&order](std::string name) {
    return [&order, name = std::move(name)](CommitterPtr next) -> CommitterPtr {
      return std::make_shared<CommitFunc>(
          [&order, name, next = std::move(next)](const Context& c, Tx& t) {
            order.push_back(name + " before");
            auto r = next->Commit(c, t);
            order.push_back(name + " after");
            return r;
          });
    };
  };
  tx->OnCommit(hook("A"));
  tx->OnCommit(hook("B"));
  ASSERT_THAT(tx->Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()), IsOk());
  ASSERT_THAT(tx->Commit(), IsOk());
  // Commit wraps B around the database's commit and A around B, so A is entered first and left
  // last.
  EXPECT_EQ(order, (std::vector<std::string>{"A before", "B before", "B after", "A after"}));
  EXPECT_EQ(CountLinks(), 1);
}

TEST_F(ClientTest, ACommitHookThatStopsLeavesTheTransactionUncommitted) {
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  // This hook ignores the `next` it is given, so the database's COMMIT is never reached and the
  // hook's own error is what Commit returns.
  tx->OnCommit([](const CommitterPtr&) -> CommitterPtr {
    return std::make_shared<CommitFunc>(
        [](const Context&, Tx&) { return Result<void>(Error("no")); });
  });
  ASSERT_THAT(tx->Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()), IsOk());
  auto r = tx->Commit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no");
  tx.reset();  // the transaction rolls back when it goes
  EXPECT_EQ(CountLinks(), 0);
}

TEST_F(ClientTest, RollbackHooks) {
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  std::vector<std::string> order;
  for (std::string name : {"A", "B"}) {
    // `name` is captured by copy because the hook runs in Rollback, after the loop variable is
    // gone.
    tx->OnRollback([&order, name](RollbackerPtr next) -> RollbackerPtr {
      return std::make_shared<RollbackFunc>(
          [&order, name, next = std::move(next)](const Context& c, Tx& t) {
            order.push_back(name);
            return next->Rollback(c, t);
          });
    });
  }
  ASSERT_THAT(tx->Rollback(), IsOk());
  // Nested like commit hooks: A notes its name and then calls B, which calls the real rollback.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ClientTest, ATransactionEndsWithItsContext) {
  auto [c, cancel] = WithCancel(ctx());
  // The transaction keeps the context it was begun with. Commit takes none, so cancelling `c` can
  // stop it only through that kept one.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(c));
  ASSERT_THAT(tx->Link.Create().SetCode("a").SetTargetURL("u").Save(c), IsOk());
  cancel();
  EXPECT_FALSE(tx->Commit().ok());
  EXPECT_EQ(CountLinks(), 0);
}

TEST_F(ClientTest, UpdateOneInsideATransactionStaysInIt) {
  ZV_ASSERT_OK_AND_ASSIGN(Link l, NewLink("a").SetTitle("old").Save(ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  // The update and the read after it go through the transaction's clients, so both see "new",
  // while the pool still gives "old" once the transaction is rolled back.
  ZV_ASSERT_OK_AND_ASSIGN(Link u, tx->Link.UpdateOneID(l.id).SetTitle("new").Save(ctx()));
  EXPECT_EQ(u.title, "new");
  ZV_ASSERT_OK_AND_ASSIGN(Link inside, tx->Link.Get(ctx(), l.id));
  EXPECT_EQ(inside.title, "new");
  ASSERT_THAT(tx->Rollback(), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(Link after, client().Link.Get(ctx(), l.id));
  EXPECT_EQ(after.title, "old");
  // A record read in the transaction goes back to the pool's driver with Unwrap.
  EXPECT_NE(dynamic_cast<detail::TxDriver*>(inside.config.driver.get()), nullptr);
  // The record still carries the driver of its transaction, which has ended by now; Unwrap puts
  // back the pool's driver, so that later use of the record does not go to the finished
  // transaction.
  inside.Unwrap();
  EXPECT_EQ(inside.config.driver, client().config.driver);
}

TEST_F(ClientTest, BeginTxWithOptions) {
  // The options are the isolation level and the read-only flag. The first is checked by asking the
  // server, the second by an insert that has to fail.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().BeginTx(ctx(), {"SERIALIZABLE", true}));
  auto rows = tx->config.driver->Query(ctx(), {"SHOW transaction_isolation", {}});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0].Text(0), "serializable");
  EXPECT_FALSE(tx->Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()).ok()) << "read only";
  EXPECT_THAT(tx->Rollback(), IsOk());
}

TEST_F(ClientTest, StartingATransactionFails) {
  auto [c, cancel] = WithCancel(ctx());
  // Cancelled before the transaction is asked for, so the start itself fails. The message gains a
  // prefix, yet the cause stays in the error's chain, where Is finds it.
  cancel();
  auto r = client().Tx(c);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("store: starting a transaction: "));
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST_F(ClientTest, DebugLogsEveryStatement) {
  std::vector<std::string> lines;
  Client c =
      NewClient({Driver(client().config.driver), Log([&lines](const std::vector<std::string>& v) {
                   // Keeps the last part of each log call, the one that holds the arguments; a
                   // count must log exactly one such line.
                   lines.push_back(v.empty() ? "" : v.back());
                 })});
  Client d = c.Debug();
  ASSERT_THAT(d.Link.Query().Where(link::Code("x")).Count(ctx()), IsOk());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("args=['x']"));
  // Debug on a client that already logs gives a copy with the same driver, not a second wrapper.
  Client same = d.Debug();
  EXPECT_EQ(same.config.driver, d.config.driver);
}

// A COPY runs in its store transaction, also through a logging driver, which logs it; a
// violated constraint fails it as a ConstraintError, as it fails the store's inserts.
TEST_F(ClientTest, CopyFromRunsInTheTransaction) {
  std::vector<std::string> lines;
  Client logged =
      NewClient({Driver(NewPgDriver(pool_)), Debug(), Log([&](const std::vector<std::string>& v) {
                   // Keeps the first part of each log call, which names the driver operation, as
                   // the check for "driver.Tx.CopyFrom:" needs.
                   lines.push_back(v.empty() ? "" : v.front());
                 })});
  LinkCopy copy;
  std::string data;
  for (const char* code : {"c1", "c2"}) {
    // Row() supplies a link with the defaults filled in, so only the two fields without one are
    // set here.
    Link l = copy.Row();
    l.code = code;
    l.target_url = "u";
    copy.Append(data, l);
  }
  const pg::CopySource two = [&data](const pg::CopySend& send) { return send(data); };
  constexpr std::string_view kCopy = LinkCopy::kStatement;
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, logged.Tx(ctx()));
    auto n = tx->CopyFrom(ctx(), kCopy, two);
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(CountLinks(), 0) << "not visible before the commit";
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  EXPECT_EQ(CountLinks(), 2);
  EXPECT_THAT(lines, ::testing::Contains("driver.Tx.CopyFrom:"));
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
  // Sends the same bytes again: the codes c1 and c2 are already committed, so the copy breaks a
  // constraint. The transaction stays open until the rollback, and the count remains 2.
  auto again = tx->CopyFrom(ctx(), kCopy, two);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsConstraintError(again.error())) << again.error().message();
  EXPECT_THAT(tx->Rollback(), IsOk());
  EXPECT_EQ(CountLinks(), 2);
}

// A table's COPY writer stores a row as the store's insert stores it, in every kind of
// column (texts that need escaping, NULL beside "", instants other than the copy's own one
// after another, flags, numbers, lists), and its Row() holds what the insert fills into the
// columns it is not given.
TEST_F(ClientTest, CopiedRowsAreStoredAsInserted) {
  // The instant lies 123456 microseconds past a whole second, so a writer that cut the fraction to
  // milliseconds would store something else and be noticed.
  const Time t = Time(std::chrono::microseconds(1704067200123456));
  // Tab, backslash, newline and carriage return are the characters COPY's text format has to
  // escape; the last two bytes are one non-ASCII letter in UTF-8.
  const std::string odd = "a\tb\\c\nd\re \xc3\xa9";
  // Each entity's rows as the insert stored them, the bare one's defaults filled by the store.
  auto stored = [](auto& entity, auto full, auto bare) {
    EXPECT_THAT(full.Exec(ctx()), IsOk());
    EXPECT_THAT(bare.Exec(ctx()), IsOk());
    // Read back through the store, so the records hold every default the insert filled in. A
    // failed read gives an empty list, which then differs from the inserted rows in `check`.
    auto rows = entity.Query().All(ctx());
    EXPECT_THAT(rows, IsOk());
    return rows.ok() ? std::move(*rows) : std::remove_cvref_t<decltype(*rows)>{};
  };
  // What the writer stores of the rows read back, and of Row() with the bare row's values.
  auto check = [&](const auto& entity, auto& copy, const auto& rows, auto bare) {
    // The rows are already in the table here, since `stored` runs while the arguments of `check`
    // are evaluated. Each TakeRows empties the table again, so the same codes can be written three
    // times without a clash: by the insert, by the copy of both rows and by the copy of the bare
    // one.
    const std::vector<std::string> inserted = TakeRows(entity);
    ASSERT_EQ(inserted.size(), 2u);
    CopyRows(copy, rows);
    EXPECT_EQ(TakeRows(entity), inserted);
    // The second half tests the defaults: `bare` sets just the fields a caller must give, and the
    // rest has to come from Row().
    auto row = copy.Row();
    bare(row);
    CopyRows(copy, std::vector{row});
    // Contains is used because the bare row's place in the list depends on how the JSON texts
    // sort.
    EXPECT_THAT(inserted, ::testing::Contains(TakeRows(entity).at(0)));
  };

  // The writer gets the same `t` that the bare insert sets as its times, so the times Row() fills
  // in agree with the inserted ones.
  LinkCopy links(t);
  // The expiry an hour after `t` makes the writer encode an instant other than its own, and the
  // empty owner tenant must come out as the insert stores it.
  check(
      client().Link, links,
      stored(client().Link,
             client()
                 .Link.Create()
                 .SetCreateTime(t)
                 .SetUpdateTime(t)
                 .SetCode("full")
                 .SetTargetURL(odd)
                 .SetTitle(odd)
                 .SetExpiresAt(t + std::chrono::hours(1))
                 .SetFallbackURL("f")
                 .SetTracking(link::TrackingCounter)
                 .SetDomain("d")
                 .SetOwnerTenant("")
                 .SetCreatedBy("c")
                 .SetRef("r")
                 .SetSource("s"),
             client().Link.Create().SetCreateTime(t).SetUpdateTime(t).SetCode("bare").SetTargetURL(
                 "u")),
      [](Link& l) {
        l.code = "bare";
        l.target_url = "u";
      });
  // Adds a flag set to false and an instant an hour before `t`.
  NodeCopy nodes(t);
  check(
      client().Node, nodes,
      stored(client().Node,
             client()
                 .Node.Create()
                 .SetCreateTime(t)
                 .SetUpdateTime(t)
                 .SetName("full")
                 .SetDsn(odd)
                 .SetCertCn("c")
                 .SetEnabled(false)
                 .SetLastSeen(t - std::chrono::hours(1))
                 .SetHealth("h"),
             client().Node.Create().SetCreateTime(t).SetUpdateTime(t).SetName("bare").SetDsn("d")),
      [](Node& n) {
        n.name = "bare";
        n.dsn = "d";
      });
  // Adds a negative number and a day 24 hours before `t`. The bare row leaves out country,
  // referrer and count, so these come from the defaults.
  ClickAggCopy aggs(t);
  check(client().ClickAgg, aggs,
        stored(client().ClickAgg,
               client()
                   .ClickAgg.Create()
                   .SetCode("full")
                   .SetDay(t - std::chrono::hours(24))
                   .SetNode("n")
                   .SetSource(clickagg::SourceEvent)
                   .SetCountry("SE")
                   .SetReferrer(odd)
                   .SetCount(-7)
                   .SetUpdatedAt(t),
               client()
                   .ClickAgg.Create()
                   .SetCode("bare")
                   .SetDay(t)
                   .SetNode("n")
                   .SetSource(clickagg::SourceCounter)
                   .SetUpdatedAt(t)),
        [&](ClickAgg& a) {
          // The update time is not set here, though the insert was given `t` for it: Row() has to
          // fill it with the writer's instant.
          a.code = "bare";
          a.day = t;
          a.node = "n";
          a.source = clickagg::SourceCounter;
        });
  // Scopes is a list, and its elements hold control characters, a backslash and quotes, so both
  // the list's own quoting and the copy's escaping are exercised. The bare row has an empty list,
  // which Row() must give as well.
  ApiTokenCopy tokens(t);
  check(client().ApiToken, tokens,
        stored(client().ApiToken,
               client()
                   .ApiToken.Create()
                   .SetCreateTime(t)
                   .SetUpdateTime(t)
                   .SetName("full")
                   .SetHash("h1")
                   .SetScopes({odd, "\"q\""})
                   .SetLastUsed(t - std::chrono::hours(2))
                   .SetRevokedAt(t - std::chrono::hours(3))
                   .SetLookupKey("k"),
               client()
                   .ApiToken.Create()
                   .SetCreateTime(t)
                   .SetUpdateTime(t)
                   .SetName("bare")
                   .SetHash("h2")
                   .SetScopes({})),
        [](ApiToken& a) {
          a.name = "bare";
          a.hash = "h2";
        });
  // Two different creation times follow each other, `t` plus one second and `t`, so the writer
  // cannot reuse the text of one instant for the next.
  AuditEventCopy events(t);
  check(
      client().AuditEvent, events,
      stored(
          client().AuditEvent,
          client().AuditEvent.Create().SetActor(odd).SetAction("a").SetTarget("").SetCreateTime(
              t + std::chrono::seconds(1)),
          client().AuditEvent.Create().SetActor("bare").SetAction("a").SetTarget("t").SetCreateTime(
              t)),
      [](AuditEvent& e) {
        e.actor = "bare";
        e.action = "a";
        e.target = "t";
      });
}

TEST_F(ClientTest, MutateRunsAChangeSetThroughItsEntity) {
  LinkMutation m = client().Link.Create().Mutation();
  m.SetCode("m");
  m.SetTargetURL("u");
  ZV_ASSERT_OK_AND_ASSIGN(std::any v, client().Mutate(ctx(), m));
  // The pointer form of any_cast gives null for another type, so a wrong record type fails the
  // assertion where the form below would throw.
  ASSERT_NE(std::any_cast<Link>(&v), nullptr);
  EXPECT_EQ(std::any_cast<Link>(v).code, "m");
  // The table has no row with this id, so the delete matches nothing and the count is 0.
  LinkDeleteOne del = client().Link.DeleteOneID(987654);
  ZV_ASSERT_OK_AND_ASSIGN(std::any n, client().Mutate(ctx(), del.Mutation()));
  EXPECT_EQ(std::any_cast<int64_t>(n), 0) << "a delete-one through Mutate counts, it does not fail";
}

// Hooks.

Hook Recorder(std::vector<std::string>* order, std::string name) {
  // The outer function runs when the chain is built and the inner one when a change set passes
  // through it, so names are recorded per mutation. The vector is held by pointer and must outlive
  // the client's use of the hook.
  return [order, name = std::move(name)](MutatorPtr next) -> MutatorPtr {
    return std::make_shared<MutateFunc>(
        [order, name, next = std::move(next)](const Context& c, Mutation& m) {
          order->push_back(name + " in");
          auto r = next->Mutate(c, m);
          order->push_back(name + " out");
          return r;
        });
  };
}

// A fresh client shares the driver of client(), so CountLinks sees the rows it writes, while reads
// through client() pass none of the test's hooks.
class HookTest : public ClientTest {
 protected:
  // A client with its own registries, so the hooks stay with the test.
  static Client Fresh() { return NewClient({Driver(client().config.driver)}); }
};

TEST_F(HookTest, HooksWrapInRegistrationOrder) {
  Client c = Fresh();
  std::vector<std::string> order;
  // Made before Use on purpose: saved later, it must leave `order` empty.
  LinkCreate before = c.Link.Create().SetCode("early").SetTargetURL("u");
  c.Link.Use({Recorder(&order, "A"), Recorder(&order, "B")});
  ZV_ASSERT_OK_AND_ASSIGN(Link l, c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()));
  EXPECT_GT(l.id, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"A in", "B in", "B out", "A out"}));
  order.clear();
  ASSERT_THAT(before.Save(ctx()), IsOk());
  EXPECT_TRUE(order.empty()) << "a builder keeps the hooks it was made with";
  ASSERT_THAT(c.Link.Delete().Where(link::Code("a")).Exec(ctx()), IsOk());
  // Deletes pass through the hooks too: two hooks, each noting its way in and out, give 4 entries.
  EXPECT_EQ(order.size(), 4u);
}

TEST_F(HookTest, ABulkRunsEveryRowThroughItsHooksBeforeOneStatement) {
  Client c = Fresh();
  std::vector<std::string> order;
  c.Link.Use({Recorder(&order, "A")});
  std::vector<LinkCreate> rows;
  for (std::string code : {"r1", "r2", "r3"})
    rows.push_back(c.Link.Create().SetCode(code).SetTargetURL("u"));
  ZV_ASSERT_OK_AND_ASSIGN(auto links, c.Link.CreateBulk(std::move(rows)).Save(ctx()));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_LT(links[0].id, links[2].id);
  // The rows' chains are nested in one another around the single insert, so all three go in before
  // the first comes out.
  EXPECT_EQ(order, (std::vector<std::string>{"A in", "A in", "A in", "A out", "A out", "A out"}));

  order.clear();
  std::vector<LinkCreate> bad;
  // The empty code fails validation after the second row's hook has gone in. The error returns
  // through that row and the first, giving two "in" and two "out", and no row is written, so the
  // count stays at 3.
  for (std::string code : {"s1", "", "s3"})
    bad.push_back(c.Link.Create().SetCode(code).SetTargetURL("u"));
  auto r = c.Link.CreateBulk(std::move(bad)).Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<ValidationError>(r.error())->Name, "code");
  EXPECT_EQ(order, (std::vector<std::string>{"A in", "A in", "A out", "A out"}))
      << "the third row's hooks never run";
  EXPECT_EQ(CountLinks(), 3);
}

TEST_F(HookTest, AHookChangesTheChangeSet) {
  Client c = Fresh();
  c.Link.Use({[](MutatorPtr next) -> MutatorPtr {
    return std::make_shared<MutateFunc>([next = std::move(next)](const Context& ctx, Mutation& m) {
      // The field is set by its name, with the value as a std::string, and before `next` runs, so
      // that the insert already contains it.
      EXPECT_THAT(m.SetField("title", std::string("from hook")), IsOk());
      return next->Mutate(ctx, m);
    });
  }});
  ZV_ASSERT_OK_AND_ASSIGN(Link l, c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()));
  EXPECT_EQ(l.title, "from hook");
  ZV_ASSERT_OK_AND_ASSIGN(Link got, client().Link.Get(ctx(), l.id));
  EXPECT_EQ(got.title, "from hook");
}

TEST_F(HookTest, AHookHandsOnAnotherChangeSet) {
  Client c = Fresh();
  c.Link.Use({[](MutatorPtr next) -> MutatorPtr {
    return std::make_shared<MutateFunc>([next = std::move(next)](const Context& ctx, Mutation& m) {
      // A copy is changed and handed on; the original still says "a". What is stored depends on
      // the change set passed to `next`, as the code "replaced" shows.
      LinkMutation other = dynamic_cast<LinkMutation&>(m);
      other.SetCode("replaced");
      return next->Mutate(ctx, other);
    });
  }});
  ZV_ASSERT_OK_AND_ASSIGN(Link l, c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()));
  EXPECT_EQ(l.code, "replaced");
  EXPECT_THAT(client().Link.Query().Where(link::Code("replaced")).Only(ctx()), IsOk());
}

TEST_F(HookTest, AHookThatReturnsAnotherRecordType) {
  Client c = Fresh();
  // The hook never calls `next`, so it answers in place of the insert. Save expects a Link and
  // reports the foreign type as an error.
  c.Link.Use({[](const MutatorPtr&) -> MutatorPtr {
    return std::make_shared<MutateFunc>(
        [](const Context&, Mutation&) -> Result<std::any> { return std::any(Node{}); });
  }});
  auto r = c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "unexpected node type zv::store::Node returned from zv::store::LinkMutation");
}

TEST_F(HookTest, AnAbsentHookFailsBeforeAnyWrite) {
  Client c = Fresh();
  std::vector<std::string> order;
  // The empty hook stands after A, yet A records nothing: the list is checked before the chain
  // starts to run.
  c.Link.Use({Recorder(&order, "A"), Hook()});
  auto r = c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("store: uninitialized hook ("));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(CountLinks(), 0);
}

TEST_F(HookTest, ClientUseReachesEveryEntity) {
  Client c = Fresh();
  std::vector<std::string> order;
  c.Use({Recorder(&order, "all")});
  EXPECT_EQ(c.Node.Hooks().size(), 1u);
  EXPECT_EQ(c.ApiToken.Hooks().size(), 1u);
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, c.Tx(ctx()));
  // The hook was added to the client, not to the transaction, and is seen because the copied
  // configuration points at the same registries.
  EXPECT_EQ(tx->Link.Hooks().size(), 1u) << "a transaction shares the registries";
  ASSERT_THAT(tx->Rollback(), IsOk());
}

// Interceptors.

InterceptorPtr Around(std::vector<std::string>* order, std::string name) {
  // Notes its name and then the operation found in the context, so each interceptor adds two
  // entries per read.
  return std::make_shared<InterceptFunc>(
      [order, name = std::move(name)](QuerierPtr next) -> QuerierPtr {
        return std::make_shared<QuerierFunc>(
            [order, name, next = std::move(next)](const Context& c, Query& q) {
              order->push_back(name);
              auto qc = QueryFromContext(c);
              if (qc) order->push_back(qc->Op);
              return next->Query(c, q);
            });
      });
}

TEST_F(HookTest, InterceptorsWrapReadsInOrder) {
  Client c = Fresh();
  ASSERT_THAT(c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()), IsOk());
  std::vector<std::string> order;
  c.Link.Intercept({Around(&order, "X"), Around(&order, "Y")});
  ZV_ASSERT_OK_AND_ASSIGN(Link l, c.Link.Query().Where(link::Code("a")).Only(ctx()));
  EXPECT_EQ(l.code, "a");
  // One read through two interceptors gives four entries: X and its operation, then Y inside it
  // with the same one.
  EXPECT_EQ(order, (std::vector<std::string>{"X", "Only", "Y", "Only"}));
  order.clear();
  ZV_ASSERT_OK_AND_ASSIGN(bool ok, c.Link.Query().Where(link::Code("a")).Exist(ctx()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<std::string>{"X", "Exist", "Y", "Exist"}));
}

TEST_F(HookTest, AnInterceptorReturningAnotherKind) {
  Client c = Fresh();
  c.Link.Intercept({std::make_shared<InterceptFunc>([](const QuerierPtr&) -> QuerierPtr {
    // The message checked below says "long", which is what int64_t is on 64-bit Linux; where it is
    // another type, that text would differ.
    return std::make_shared<QuerierFunc>(
        [](const Context&, Query&) -> Result<std::any> { return std::any(int64_t{3}); });
  })});
  auto r = c.Link.Query().All(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              HasSubstr("unexpected type long returned from zv::store::LinkQuery. "
                        "expected type: std::vector<zv::store::Link"));
}

TEST_F(HookTest, AnInterceptorReplacesAScannedList) {
  Client c = Fresh();
  ASSERT_THAT(c.Link.Create().SetCode("a").SetTargetURL("u").Save(ctx()), IsOk());
  c.Link.Intercept({std::make_shared<InterceptFunc>([](QuerierPtr next) -> QuerierPtr {
    return std::make_shared<QuerierFunc>(
        [next = std::move(next)](const Context& ctx, Query& q) -> Result<std::any> {
          // The real query runs first and a failure is passed on, but its result is dropped. Scan
          // then fills `codes` from the list returned here, not from the stored code "a".
          ZV_TRY(next->Query(ctx, q));
          return std::any(std::vector<std::string>{"x", "y"});
        });
  })});
  std::vector<std::string> codes;
  ASSERT_THAT(c.Link.Query().GroupBy("code").Scan(ctx(), &codes), IsOk());
  EXPECT_EQ(codes, (std::vector<std::string>{"x", "y"}));
}

TEST_F(HookTest, AnAbsentInterceptorFailsEveryRead) {
  Client c = Fresh();
  // A null interceptor is not skipped: the read fails before it gives a count.
  c.Link.Intercept({nullptr});
  auto r = c.Link.Query().Count(ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("store: uninitialized interceptor ("));
}

TEST_F(HookTest, TheOuterOperationKeepsItsName) {
  Client c = Fresh();
  std::vector<std::string> order;
  c.Link.Intercept({Around(&order, "X")});
  auto qc = std::make_shared<QueryContext>();
  // The context already names the operation "Count" when First is called. First must not write its
  // own name over it, so the interceptor sees "Count"; the empty table makes the read end in not
  // found.
  Context counted = detail::SetContextOp(ctx(), qc, "Count");
  auto r = c.Link.Query().First(counted);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(order, (std::vector<std::string>{"X", "Count"}));
}

}  // namespace
}  // namespace zv::store
