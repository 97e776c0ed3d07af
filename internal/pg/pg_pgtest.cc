#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pg/conn.h"
#include "internal/pg/pg.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/loopback.h"
#include "internal/testutil/proxy.h"
#include "internal/testutil/testutil.h"

namespace zv::pg {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ErrorIs;
using testutil::IsOk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PgTest : public testutil::DatabaseTest {
 protected:
  // The value of the first column of the first row, as text.
  static std::string One(Querier& q, std::string_view sql, const Params& params = {}) {
    auto rows = q.Query(ctx(), sql, params);
    if (!rows.ok()) return "error: " + rows.error().message();
    if (rows->size() == 0) return "no rows";
    return std::string((*rows)[0].Text(0));
  }
  // Waits (up to 20 s) until the pool has settled every connection that an ended context
  // left to it; false when it has not.
  static bool Settled(Pool& p) {
    for (int i = 0; i < 400 && p.stats().settling > 0; ++i) std::this_thread::sleep_for(50ms);
    return p.stats().settling == 0;
  }
};

TEST_F(PgTest, SessionSettingsAreForced) {
  // A connection string that asks for other settings still gets ISO, UTC and UTF8.
  auto info = ParseConnInfo(url());
  ASSERT_THAT(info, IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(
      auto p, NewPool(info->With("options", "-c TimeZone=Europe/Stockholm -c DateStyle=SQL")
                          .With("client_encoding", "LATIN1")
                          .String()));
  EXPECT_THAT(One(*p, "SHOW DateStyle"), HasSubstr("ISO"));
  EXPECT_EQ(One(*p, "SHOW TimeZone"), "UTC");
  EXPECT_EQ(One(*p, "SHOW client_encoding"), "UTF8");
}

TEST_F(PgTest, StatementsAndRows) {
  ASSERT_THAT(pool().Exec(ctx(),
                          "CREATE TABLE items (id bigserial PRIMARY KEY, name text, "
                          "n int, ok bool, at timestamptz, d date, tags text[])"),
              IsOk());
  auto ins = pool().Exec(ctx(),
                         "INSERT INTO items (name, n, ok, d, tags) SELECT $1, g, $2, $3, $4 "
                         "FROM generate_series(1, 3) g",
                         {"x", true, Day(std::chrono::year{2026} / 12 / 15),
                          Param::TextArray(std::vector<std::string>{"a", "b,c"})});
  ASSERT_THAT(ins, IsOk());
  EXPECT_EQ(*ins, 3);
  ZV_ASSERT_OK_AND_ASSIGN(Rows rows, pool().Query(ctx(),
                                                  "SELECT id, name, n, ok, at, d, tags FROM items "
                                                  "WHERE n >= $1 ORDER BY id",
                                                  {int64_t{2}}));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.columns(), 7);
  EXPECT_EQ(rows.ColumnName(1), "name");
  EXPECT_EQ(rows.ColumnIndex("tags"), 6);
  int seen = 0;
  for (Row r : rows) {
    ++seen;
    EXPECT_EQ(*r.String(1), "x");
    EXPECT_EQ(*r.Int64(2), seen + 1);
    EXPECT_TRUE(*r.Bool(3));
    EXPECT_TRUE(r.IsNull(4));
    EXPECT_EQ(*r.OptTime(4), std::nullopt);
    EXPECT_THAT(r.Time(4), Not(IsOk()));  // NULL where a value is required
    EXPECT_EQ(*r.Day(5), Day(std::chrono::year{2026} / 12 / 15));
    EXPECT_EQ(*r.StringArray(6), (std::vector<std::string>{"a", "b,c"}));
    EXPECT_THAT(r.Int64(1), Not(IsOk()));  // "x" is no integer
    EXPECT_THAT(r.String(9), Not(IsOk()));
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(*pool().Exec(ctx(), "DELETE FROM items WHERE n = $1", {1}), 1);
}

TEST_F(PgTest, FloatsRoundTrip) {
  for (double v : {0.1, -1e300, 5e-324, 1.0 / 3, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    ZV_ASSERT_OK_AND_ASSIGN(Rows rows, pool().Query(ctx(), "SELECT $1::float8", {v}));
    EXPECT_EQ(*rows[0].Float64(0), v);
  }
  ZV_ASSERT_OK_AND_ASSIGN(Rows nan, pool().Query(ctx(), "SELECT $1", {std::nan("")}));
  EXPECT_TRUE(std::isnan(*nan[0].Float64(0)));
}

TEST_F(PgTest, NulInTextParameterIsRefused) {
  const std::string nul("a\0b", 3);
  const Param kCases[] = {Param(nul), Param::TextArray(std::vector<std::string>{"x", nul})};
  for (const Param& p : kCases) {
    auto r = pool().Query(ctx(), "SELECT $1", {p});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "pg: text parameter contains a NUL byte");
  }
  EXPECT_EQ(One(pool(), "SELECT $1::text", {"still fine"}), "still fine");
}

// A statement that outlives its context is cancelled on the server; the call returns the
// context's error soon after, and the connection is reused afterwards.
TEST_F(PgTest, ContextEndCancelsTheStatement) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case& c : {Case{"deadline", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto [cctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto [kctx, kill] = WithCancel(Context::Background());
    const Context& call = c.deadline ? cctx : kctx;
    std::jthread canceller;
    if (!c.deadline) {
      // Cancelled once the statement runs on the server.
      canceller = std::jthread([&, &kill = kill](const std::stop_token& done) {
        const char* kRunning =
            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = $1::int";
        while (!done.stop_requested() && One(pool(), kRunning, {pid}) != "1") {
          std::this_thread::sleep_for(10ms);
        }
        kill();
      });
    }
    // An hour: only a cancel on the server ends it within the test's time.
    auto r = p->Query(call, "SELECT pg_sleep(3600)");
    EXPECT_THAT(r, ErrorIs(c.deadline ? ErrDeadlineExceeded() : ErrCanceled()));
    cancel();
    // The same connection, clean, runs the next statement.
    EXPECT_EQ(One(*p, "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(p->stats().open, 1);
    EXPECT_EQ(One(*p,
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND query LIKE 'SELECT pg_sleep(10)%' AND state = 'active'"),
              "0");
  }
  // A context that is already over sends nothing.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(p->Query(done, "SELECT 1"), ErrorIs(ErrCanceled()));
}

// A check that the statements under a context depend on: refused, it keeps every statement
// under that context from running, however it is sent (alone, in a pipeline, in a
// transaction); held, it travels with the first statement only.
TEST_F(PgTest, APrecheckGuardsEveryStatementUnderItsContext) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE gate (open bool NOT NULL)"), IsOk());
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE done (k text)"), IsOk());
  auto set_gate = [&](bool open) {
    ASSERT_THAT(pool().Exec(ctx(), "DELETE FROM gate"), IsOk());
    if (open) {
      ASSERT_THAT(pool().Exec(ctx(), "INSERT INTO gate VALUES (true)"), IsOk());
    }
  };
  const Error refused("gate closed");
  const std::string kGate = "SELECT 1 / count(*)::int FROM gate WHERE open = $1";
  auto guarded = [&] {
    return WithPrecheck(ctx(), std::make_shared<Precheck>(kGate, Params{true}, "22012", refused));
  };
  auto done = [&] { return One(pool(), "SELECT count(*) FROM done"); };
  const std::string kInsert = "INSERT INTO done VALUES ($1)";
  const Params one = {"one"}, two = {"two"};

  set_gate(false);
  {
    const Context g = guarded();
    EXPECT_THAT(pool().Exec(g, kInsert, one), ErrorIs(refused));
    EXPECT_FALSE(PrecheckOf(g)->outcome()->ok());
    for (const auto& r : pool().Pipeline(g, {{kInsert, &one}, {kInsert, &two}})) {
      EXPECT_THAT(r, ErrorIs(refused));
    }
    EXPECT_THAT(pool().Begin(g), ErrorIs(refused));
  }
  for (const char* first : {"pipeline", "transaction", "its own text"}) {
    SCOPED_TRACE(first);
    const Context g = guarded();
    if (first == std::string_view("pipeline")) {
      auto rs = pool().Pipeline(g, {{kInsert, &one}, {kInsert, &two}});
      ASSERT_EQ(rs.size(), 2u);
      EXPECT_THAT(rs[0], ErrorIs(refused));
    } else if (first == std::string_view("transaction")) {
      // Sent ahead of the BEGIN, it skips the rest: nothing of the transaction runs.
      ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(g));
      EXPECT_THAT(tx->Exec(g, kInsert, one), ErrorIs(refused));
      EXPECT_THAT(tx->Exec(g, kInsert, two), ErrorIs(refused));
      EXPECT_THAT(tx->Commit(g), ErrorIs(refused));
    } else {
      EXPECT_THAT(pool().Query(g, kGate), ErrorIs(refused));
    }
    EXPECT_THAT(pool().Exec(g, kInsert, one), ErrorIs(refused));
  }
  EXPECT_EQ(done(), "0");
  EXPECT_THAT(pool().Exec(ctx(), kInsert, one), IsOk());  // no check without one on the context

  // Held once, it is not sent again: closing the gate afterwards changes nothing here.
  set_gate(true);
  const Context g = guarded();
  ZV_ASSERT_OK_AND_ASSIGN(Rows rows, pool().Query(g, "SELECT count(*) FROM done"));
  EXPECT_EQ(rows[0].Text(0), "1");
  set_gate(false);
  auto rs = pool().Pipeline(g, {{kInsert, &two}, {"SELECT count(*) FROM done"}});
  ASSERT_EQ(rs.size(), 2u);
  ASSERT_THAT(rs[1], IsOk());
  EXPECT_EQ((*rs[1])[0].Text(0), "2");
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(g));
    ASSERT_THAT(tx->Exec(g, kInsert, one), IsOk());
    ASSERT_THAT(tx->Commit(g), IsOk());
  }
  EXPECT_EQ(done(), "3");
  // A transaction sends the check with its first statement, not at Begin.
  set_gate(true);
  const Context t = guarded();
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(t));
  EXPECT_FALSE(PrecheckOf(t)->outcome());
  ASSERT_THAT(tx->Exec(t, kInsert, two), IsOk());
  EXPECT_TRUE(PrecheckOf(t)->outcome()->ok());
  ASSERT_THAT(tx->Commit(t), IsOk());
  EXPECT_EQ(done(), "4");
  // A transaction with a mode has its check settled at Begin, on its own: ahead of the BEGIN
  // it would take the snapshot before the isolation level is set.
  const Context m = guarded();
  ZV_ASSERT_OK_AND_ASSIGN(auto serial, pool().Begin(m, "ISOLATION LEVEL SERIALIZABLE"));
  EXPECT_TRUE(PrecheckOf(m)->outcome()->ok());
  ZV_ASSERT_OK_AND_ASSIGN(Rows level, serial->Query(m, "SHOW transaction_isolation"));
  EXPECT_EQ(level[0].Text(0), "serializable");
  ASSERT_THAT(serial->Rollback(m), IsOk());
  set_gate(false);
  EXPECT_THAT(pool().Begin(guarded(), "READ ONLY"), ErrorIs(refused));
  EXPECT_EQ(pool().stats().in_use, 0);

  // Runs of calls made at once may see different verdicts: each run gives its own, and the
  // first one recorded is the outcome.
  const Result<Rows> closed = pool().Query(ctx(), kGate, {true});
  set_gate(true);
  const Result<Rows> open = pool().Query(ctx(), kGate, {true});
  ASSERT_THAT(open, IsOk());
  for (const bool open_first : {true, false}) {
    SCOPED_TRACE(open_first ? "held first" : "refused first");
    Precheck c(kGate, {true}, "22012", refused);
    EXPECT_EQ(c.Record(open_first ? open : closed).ok(), open_first);
    EXPECT_EQ(c.Record(open_first ? closed : open).ok(), !open_first);
    EXPECT_THAT(c.Record(closed), ErrorIs(refused));
    EXPECT_EQ(c.outcome()->ok(), open_first);
  }
}

TEST_F(PgTest, Transactions) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE tx (k text PRIMARY KEY)"), IsOk());
  auto count = [&](const std::string& k) {
    return One(pool(), "SELECT count(*) FROM tx WHERE k = $1", {k});
  };
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), "INSERT INTO tx VALUES ($1)", {"committed"}), IsOk());
    EXPECT_EQ(count("committed"), "0");  // not visible outside before the commit
    ASSERT_THAT(tx->Commit(ctx()), IsOk());
    EXPECT_THAT(tx->Commit(ctx()), ErrorIs(ErrTxDone()));
    EXPECT_THAT(tx->Query(ctx(), "SELECT 1"), ErrorIs(ErrTxDone()));
  }
  EXPECT_EQ(count("committed"), "1");
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), "INSERT INTO tx VALUES ($1)", {"rolled"}), IsOk());
    ASSERT_THAT(tx->Rollback(ctx()), IsOk());
  }
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), "INSERT INTO tx VALUES ($1)", {"dropped"}), IsOk());
    // Destroyed without a commit: rolled back.
  }
  {
    // After a failed statement the transaction cannot commit.
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), "INSERT INTO tx VALUES ($1)", {"aborted"}), IsOk());
    EXPECT_THAT(tx->Exec(ctx(), "INSERT INTO tx VALUES ($1)", {"committed"}), Not(IsOk()));
    auto c = tx->Commit(ctx());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().message(), HasSubstr("rolled back"));
  }
  for (const char* k : {"rolled", "dropped", "aborted"}) EXPECT_EQ(count(k), "0") << k;
  const auto s = pool().stats();
  EXPECT_EQ(s.in_use, 0);
}

// BEGIN travels with a transaction's first statement and, when asked, COMMIT with its last:
// the transaction behaves as if each had been sent alone.
TEST_F(PgTest, BeginAndCommitTravelWithTheStatements) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE txp (k text PRIMARY KEY)"), IsOk());
  ASSERT_THAT(pool().Exec(ctx(), "INSERT INTO txp VALUES ('taken')"), IsOk());
  auto count = [&](const std::string& k) {
    return One(pool(), "SELECT count(*) FROM txp WHERE k = $1", {k});
  };
  const std::string kInsert = "INSERT INTO txp VALUES ($1)";
  {
    // Nothing sent: nothing to commit or roll back.
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    EXPECT_THAT(tx->Commit(ctx()), IsOk());
    ZV_ASSERT_OK_AND_ASSIGN(auto tx2, pool().Begin(ctx()));
    EXPECT_THAT(tx2->Rollback(ctx()), IsOk());
  }
  {
    // A failed first statement aborts the transaction that it opened.
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    auto first = tx->Exec(ctx(), kInsert, {"taken"});
    EXPECT_TRUE(IsUniqueViolation(first.error()));
    EXPECT_THAT(tx->Exec(ctx(), kInsert, {"after-failure"}), Not(IsOk()));
    auto c = tx->Commit(ctx());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().message(), HasSubstr("rolled back"));
  }
  struct Case {
    const char* name;
    bool first;       // the promised statement is the transaction's first
    const char* key;  // what it inserts
    bool ok;
  };
  for (const Case& c :
       {Case{"last of several", false, "last", true}, Case{"the only one", true, "only", true},
        Case{"a failing one", false, "taken", false}}) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string(c.name) + " before";
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    if (!c.first) {
      ASSERT_THAT(tx->Exec(ctx(), kInsert, {before}), IsOk());
    }
    tx->CommitWithNext("INSERT INTO");
    auto r = tx->Exec(ctx(), kInsert, {c.key});
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      // Committed with the statement, before Commit is called.
      EXPECT_EQ(count(c.key), "1");
      EXPECT_EQ(pool().stats().in_use, 0);
      EXPECT_THAT(tx->Commit(ctx()), IsOk());
      EXPECT_THAT(tx->Commit(ctx()), ErrorIs(ErrTxDone()));
    } else {
      EXPECT_TRUE(IsUniqueViolation(r.error()));
      EXPECT_THAT(tx->Rollback(ctx()), IsOk());
    }
    EXPECT_EQ(count(before), c.ok && !c.first ? "1" : "0");
  }
  {
    // Another statement first: it runs alone, and the commit comes when asked for.
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), kInsert, {"kept open"}), IsOk());
    tx->CommitWithNext("INSERT INTO");
    EXPECT_EQ(One(*tx, "SELECT count(*) FROM txp WHERE k = $1", {"kept open"}), "1");
    ASSERT_THAT(tx->Exec(ctx(), kInsert, {"later"}), IsOk());
    EXPECT_EQ(count("kept open"), "0");
    ASSERT_THAT(tx->Commit(ctx()), IsOk());
    EXPECT_EQ(count("later"), "1");
  }
  // Statements that travel after the promised one and before the COMMIT: all of them
  // commit, or a failure among them leaves the transaction open to be rolled back; when the
  // promised statement fails they are not run.
  struct TrailerCase {
    const char* lead;
    const char* after;  // its second statement inserts this
    bool lead_ok;
    bool after_ok;
  };
  for (const TrailerCase& c : {TrailerCase{"lead", "trailer", true, true},
                               TrailerCase{"lead of a failing trailer", "taken", true, false},
                               TrailerCase{"taken", "trailer of a failed lead", false, false}}) {
    SCOPED_TRACE(c.lead);
    auto after = std::make_shared<Trailer>();
    after->statements.push_back({"SELECT count(*) FROM txp", {}});
    after->statements.push_back({std::string(kInsert), {c.after}});
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
    tx->CommitWithNext("INSERT INTO", after);
    auto r = tx->Exec(ctx(), kInsert, {c.lead});
    ASSERT_EQ(r.ok(), c.lead_ok);
    if (!c.lead_ok) {
      EXPECT_FALSE(after->results);
      EXPECT_THAT(tx->Rollback(ctx()), IsOk());
    } else {
      ASSERT_TRUE(after->results);
      ASSERT_EQ(after->results->size(), 2u);
      EXPECT_THAT((*after->results)[0], IsOk());
      EXPECT_EQ((*after->results)[1].ok(), c.after_ok);
      if (c.after_ok) {
        EXPECT_EQ(pool().stats().in_use, 0);  // committed already
        EXPECT_THAT(tx->Commit(ctx()), IsOk());
      } else {
        EXPECT_TRUE(IsUniqueViolation((*after->results)[1].error()));
        EXPECT_THAT(tx->Rollback(ctx()), IsOk());
      }
    }
    // "taken" was there before; the others are there when the transaction committed.
    for (const char* k : {c.lead, c.after}) {
      const bool there = k == std::string_view("taken") || (c.lead_ok && c.after_ok);
      EXPECT_EQ(count(k), there ? "1" : "0") << k;
    }
  }
  EXPECT_EQ(pool().stats().in_use, 0);
}

// A first statement cancelled together with its BEGIN leaves the connection clean.
TEST_F(PgTest, CancelledFirstStatementOfATransactionLeavesTheConnectionClean) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  {
    auto [dctx, stop] = WithTimeout(Context::Background(), 200ms);
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(dctx));
    EXPECT_THAT(tx->Query(dctx, "SELECT pg_sleep(3600)"), ErrorIs(ErrDeadlineExceeded()));
    EXPECT_THAT(tx->Commit(ctx()), ErrorIs(ErrDeadlineExceeded()));
    stop();
  }
  EXPECT_EQ(One(*p, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(p->stats().open, 1);
}

// A transaction whose context ends before the commit is rolled back; its commit fails with
// the context's error.
TEST_F(PgTest, EndedTransactionCannotCommit) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE txc (k text)"), IsOk());
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto [kctx, kill] = WithCancel(Context::Background());
    auto [dctx, stop] = WithTimeout(Context::Background(), 300ms);
    const Context& txctx = c.deadline ? dctx : kctx;
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(txctx));
    ASSERT_THAT(tx->Exec(txctx, "INSERT INTO txc VALUES ($1)", {c.name}), IsOk());
    if (c.deadline) {
      // Ends while a statement runs: cancelled, and the transaction with it.
      EXPECT_THAT(tx->Query(ctx(), "SELECT pg_sleep(10)"), ErrorIs(ErrDeadlineExceeded()));
    } else {
      kill();
    }
    const Error& want = c.deadline ? ErrDeadlineExceeded() : ErrCanceled();
    EXPECT_THAT(tx->Commit(ctx()), ErrorIs(want));
    EXPECT_THAT(tx->Query(ctx(), "SELECT 1"), ErrorIs(want));
    EXPECT_EQ(One(pool(), "SELECT count(*) FROM txc WHERE k = $1", {c.name}), "0");
    stop();
  }
  EXPECT_TRUE(Settled(pool()));
  EXPECT_EQ(pool().stats().in_use, 0);
}

// Once a COMMIT is on its way, what ends the caller (its context cancelled, the transaction's
// context cancelled) does not stop it: the answer is the database's. A COMMIT whose
// connection is lost is reported as of unknown outcome, not as a lost connection that a
// caller might try again.
TEST_F(PgTest, ACommitOnItsWayIsAnsweredWhateverEndsTheCaller) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE txk (k text PRIMARY KEY)"), IsOk());
  struct Case {
    const char* key;
    bool with_statement;  // the COMMIT travels with the insert
    bool before;          // a statement of the transaction runs before the insert
    bool lose_connection;
  };
  const Case kCases[] = {
      {"alone", false, false, false},
      {"with its statement", true, true, false},
      {"with the only statement", true, false, false},
      {"lost alone", false, false, true},
      {"lost with its statement", true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    auto [kctx, cancel] = WithCancel(Context::Background());
    CancelFunc kill = cancel;  // a name that the observer can capture
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(kctx));
    if (c.before) {
      ASSERT_THAT(tx->Exec(kctx, "SELECT 1"), IsOk());
    }
    std::string pid;
    if (c.lose_connection) pid = One(*tx, "SELECT pg_backend_pid()");
    int seen = 0;
    SetCommitObserver([&](const Context& txctx) {
      ++seen;
      kill();
      EXPECT_TRUE(txctx.Done());
      if (c.lose_connection) {
        EXPECT_EQ(One(pool(), "SELECT pg_terminate_backend($1::int, 5000)", {pid}), "t");
      }
    });
    Result<void> committed = Ok();
    if (c.with_statement) {
      tx->CommitWithNext("INSERT INTO");
      auto r = tx->Exec(kctx, "INSERT INTO txk VALUES ($1)", {c.key});
      committed = r.ok() ? tx->Commit(kctx) : Result<void>(r.error());
    } else {
      ASSERT_THAT(tx->Exec(kctx, "INSERT INTO txk VALUES ($1)", {c.key}), IsOk());
      committed = tx->Commit(kctx);
    }
    SetCommitObserver(nullptr);
    EXPECT_EQ(seen, 1);
    const std::string stored = One(pool(), "SELECT count(*) FROM txk WHERE k = $1", {c.key});
    if (!c.lose_connection) {
      EXPECT_THAT(committed, IsOk());
      EXPECT_EQ(stored, "1");
    } else {
      ASSERT_FALSE(committed.ok());
      EXPECT_THAT(committed.error().message(), HasSubstr("outcome is unknown"));
      EXPECT_FALSE(Is(committed.error(), ErrConnection()));
      EXPECT_FALSE(Is(committed.error(), ErrCanceled()));
    }
    EXPECT_EQ(pool().stats().in_use, 0);
  }
}

TEST_F(PgTest, InstantsRoundTripWhateverTheServerSettings) {
  using std::chrono::microseconds;
  const Time base = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) +
                    std::chrono::hours(20) + std::chrono::minutes(6) + std::chrono::seconds(17);
  const std::vector<Time> kInstants = {
      base + microseconds(123456),
      base + microseconds(1),
      base - microseconds(1),
      Time(),                    // the epoch
      Time() - microseconds(1),  // before it
      Time(std::chrono::sys_days(std::chrono::year{1900} / 2 / 28)) + microseconds(999999),
      Time(std::chrono::sys_days(std::chrono::year{9999} / 12 / 31)) + std::chrono::hours(23),
      Now(),
  };
  const Day kDay = std::chrono::year{2026} / 12 / 15;
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE instants (i int, at timestamptz, d date)"), IsOk());
  for (size_t i = 0; i < kInstants.size(); ++i) {
    ASSERT_THAT(pool().Exec(ctx(), "INSERT INTO instants VALUES ($1, $2, $3)",
                            {static_cast<int>(i), kInstants[i], kDay}),
                IsOk());
  }
  auto check = [&](Pool& p) {
    ZV_ASSERT_OK_AND_ASSIGN(Rows rows, p.Query(ctx(),
                                               "SELECT i, at, d, $1::timestamptz FROM instants "
                                               "ORDER BY i",
                                               {kInstants[0]}));
    ASSERT_EQ(rows.size(), static_cast<int>(kInstants.size()));
    for (Row r : rows) {
      const Time want = kInstants[static_cast<size_t>(*r.Int64(0))];
      SCOPED_TRACE(FormatTimestamptz(want));
      EXPECT_EQ(*r.Time(1), want);
      EXPECT_EQ(*r.Day(2), kDay);
      EXPECT_EQ(*r.Time(3), kInstants[0]);
    }
    // The server's own arithmetic agrees with ours.
    EXPECT_EQ(
        One(p, "SELECT extract(epoch FROM $1::timestamptz)::numeric(20,6)", {kInstants[0]}),
        fmt::format(
            "{}.123456",
            std::chrono::floor<std::chrono::seconds>(kInstants[0]).time_since_epoch().count()));
  };
  check(pool());

  // The database's defaults change; new sessions still read the same values.
  ASSERT_THAT(
      pool().Exec(ctx(), "ALTER DATABASE " + QuoteIdent(db().name()) + " SET datestyle = 'German'"),
      IsOk());
  ASSERT_THAT(pool().Exec(ctx(), "ALTER DATABASE " + QuoteIdent(db().name()) +
                                     " SET timezone = 'Asia/Kolkata'"),
              IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto fresh, db().NewPool());
  EXPECT_THAT(One(*fresh,
                  "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s "
                  "JOIN pg_database d ON d.oid = s.setdatabase WHERE d.datname = $1",
                  {db().name()}),
              HasSubstr("Asia/Kolkata"));
  check(*fresh);
  // Writes made under those defaults read back the same too.
  ASSERT_THAT(fresh->Exec(ctx(), "UPDATE instants SET at = $1 WHERE i = 0", {kInstants[1]}),
              IsOk());
  EXPECT_EQ(One(pool(), "SELECT at = $1 FROM instants WHERE i = 0", {kInstants[1]}), "t");
}

// A statement that changes a setting results depend on does not pass the change on to the
// connection's later users: the connection is closed instead of being reused.
TEST_F(PgTest, SessionSettingChangesDoNotOutliveTheStatement) {
  const Time at = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) +
                  std::chrono::hours(20) + std::chrono::microseconds(7);
  const Day day = std::chrono::year{2026} / 12 / 15;
  for (const char* set : {"SET DateStyle = 'German, DMY'", "SET TimeZone = 'Asia/Kolkata'",
                          "SET client_encoding = 'LATIN1'", "SET IntervalStyle = 'sql_standard'"}) {
    SCOPED_TRACE(set);
    ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
    ASSERT_THAT(p->Exec(ctx(), set), IsOk());
    ZV_ASSERT_OK_AND_ASSIGN(
        Rows rows, p->Query(ctx(), "SELECT $1::timestamptz, $2::date, $3::text, '1 day'::interval",
                            {at, day, "\u00e4"}));
    auto got = rows[0].Time(0);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, at);
    EXPECT_EQ(rows[0].Text(1), "2026-12-15");
    EXPECT_EQ(rows[0].Text(2), "\u00e4");
    EXPECT_EQ(rows[0].Text(3), "1 day");
  }
}

TEST_F(PgTest, HostileArrayParameterRoundTrips) {
  std::vector<std::optional<std::string>> elems = {
      "\"",
      "\\",
      ",",
      "{",
      "}",
      "NULL",
      "null",
      "",
      std::nullopt,
      " ",
      "a\"b\\c,d{e}f",
      "'",
      "\\\"",
      "ä€😀",
      "tab\there",
      "new\nline",
      "{\"nested\",\"array\"}",
  };
  for (int i = 0; elems.size() < 100000; ++i) {
    elems.push_back(i % 7 == 0 ? std::optional<std::string>() : std::to_string(i) + "\",\\{}");
  }
  ZV_ASSERT_OK_AND_ASSIGN(
      Rows rows, pool().Query(ctx(),
                              "SELECT v, v IS NULL FROM unnest($1::text[]) WITH ORDINALITY "
                              "AS u(v, n) ORDER BY n",
                              {Param::TextArray(elems)}));
  ASSERT_EQ(rows.size(), static_cast<int>(elems.size()));
  int mismatches = 0;
  for (int i = 0; i < rows.size(); ++i) {
    const auto& want = elems[static_cast<size_t>(i)];
    auto got = rows[i].OptString(0);
    if (!got.ok() || *got != want) {
      if (++mismatches < 5) ADD_FAILURE() << "element " << i << " differs";
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The array read back whole in the server's text form parses to the same elements.
  ZV_ASSERT_OK_AND_ASSIGN(Rows whole,
                          pool().Query(ctx(), "SELECT $1::text[]", {Param::TextArray(elems)}));
  auto parsed = ParseArrayLiteral(whole[0].Text(0));
  ASSERT_THAT(parsed, IsOk());
  EXPECT_TRUE(*parsed == elems);

  // Lists as one parameter stay far beyond libpq's cap on parameters.
  std::vector<int64_t> ids(100000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) * 3 - 7;
  EXPECT_EQ(One(pool(), "SELECT sum(x) FROM unnest($1::int8[]) x", {Param::Int64Array(ids)}),
            std::to_string((99999LL * 100000 / 2) * 3 - 7 * 100000LL));
  EXPECT_EQ(One(pool(), "SELECT $2 = ANY($1)", {Param::Int64Array(ids), int64_t{-7}}), "t");
  const std::vector<std::optional<Time>> times = {Time() + std::chrono::microseconds(1),
                                                  std::nullopt};
  ZV_ASSERT_OK_AND_ASSIGN(Rows trows, pool().Query(ctx(), "SELECT unnest($1::timestamptz[])",
                                                   {Param::TimeArray(times)}));
  ASSERT_EQ(trows.size(), 2);
  EXPECT_EQ(*trows[0].OptTime(0), times[0]);
  EXPECT_EQ(*trows[1].OptTime(0), std::nullopt);
}

TEST_F(PgTest, ConstraintViolationsAreClassifiedWithoutDetailInText) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE parent (id int PRIMARY KEY); "), IsOk());
  ASSERT_THAT(pool().Exec(ctx(),
                          "CREATE TABLE secrets (v text CONSTRAINT secrets_v_key UNIQUE, "
                          "p int REFERENCES parent (id), n int NOT NULL DEFAULT 0 "
                          "CHECK (n >= 0))"),
              IsOk());
  const std::string kSecret = "s3cr3t-value-9f2c";
  ASSERT_THAT(pool().Exec(ctx(), "INSERT INTO secrets (v) VALUES ($1)", {kSecret}), IsOk());
  struct Case {
    const char* name;
    std::string sql;
    Params params;
    ErrorKind kind;
    const char* text;
    const char* sqlstate;
    std::string detail;
  };
  const Case kCases[] = {
      {"unique",
       "INSERT INTO secrets (v) VALUES ($1)",
       {kSecret},
       ErrorKind::kUniqueViolation,
       "violates unique constraint",
       "23505",
       kSecret},
      {"foreign key",
       "INSERT INTO secrets (v, p) VALUES ($1, $2)",
       {kSecret + "x", 42},
       ErrorKind::kForeignKeyViolation,
       "violates foreign key constraint",
       "23503",
       "(42)"},
      {"check",
       "INSERT INTO secrets (v, n) VALUES ($1, $2)",
       {kSecret + "y", -1},
       ErrorKind::kCheckViolation,
       "violates check constraint",
       "23514",
       kSecret},
      {"not null",
       "INSERT INTO secrets (v, n) VALUES ($1, NULL)",
       {kSecret + "z"},
       ErrorKind::kNotNullViolation,
       "violates not-null constraint",
       "23502",
       kSecret},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pool().Exec(ctx(), c.sql, c.params);
    ASSERT_FALSE(r.ok());
    const Error err = Wrap(r.error(), "save");
    EXPECT_EQ(KindOf(err), c.kind);
    EXPECT_TRUE(IsConstraintViolation(err));
    EXPECT_THAT(err.message(), HasSubstr(c.text));
    EXPECT_THAT(err.message(), HasSubstr(std::string("(SQLSTATE ") + c.sqlstate + ")"));
    EXPECT_THAT(err.message(), Not(HasSubstr(kSecret)));
    const ServerError* se = As<ServerError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->sqlstate, c.sqlstate);
    EXPECT_EQ(se->table, "secrets");
    EXPECT_THAT(se->detail, HasSubstr(c.detail));
    EXPECT_THAT(err.message(), Not(HasSubstr(c.detail)));
  }
  EXPECT_EQ(
      As<ServerError>(
          Wrap(pool().Exec(ctx(), "INSERT INTO secrets (v) VALUES ($1)", {kSecret}).error(), "x"))
          ->constraint,
      "secrets_v_key");
  auto syntax = pool().Exec(ctx(), "SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(KindOf(syntax.error()), ErrorKind::kOther);
  EXPECT_FALSE(IsConstraintViolation(syntax.error()));
}

TEST_F(PgTest, ConnectionErrorsNeverShowThePassword) {
  // Refused parse, refused connection, unknown role: none of them quotes the password.
  auto parse = NewPool("postgresql://zv:hunter2secret@127.0.0.1:1/x?nonsense");
  ASSERT_FALSE(parse.ok());
  EXPECT_THAT(parse.error().message(), Not(HasSubstr("hunter2secret")));

  auto info = ParseConnInfo(url());
  ASSERT_THAT(info, IsOk());
  const std::string kCases[] = {
      "postgresql://zv:hunter2secret@127.0.0.1:1/x",
      "host=127.0.0.1 port=1 user=zv password=hunter2secret connect_timeout=5",
      info->With("user", "no_such_role_zv").With("password", "hunter2secret").String(),
      info->With("password", "hunter2secret").With("port", "not-a-port").String(),
  };
  for (const std::string& s : kCases) {
    SCOPED_TRACE(s);
    ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(s));
    auto r = p->Ping(ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2secret")));
    EXPECT_THAT(p->Describe(), Not(HasSubstr("hunter2secret")));
    EXPECT_EQ(p->stats().open, 0);
  }
}

TEST_F(PgTest, BrokenConnectionsAreDropped) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 2, .max_idle = 2}));
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  // Killed while idle: noticed before the connection is handed out again.
  ASSERT_EQ(One(pool(), "SELECT pg_terminate_backend($1::int)", {pid}), "t");
  ASSERT_THAT(pool().Query(ctx(), "SELECT pg_sleep(0.2)"), IsOk());  // let it die
  const std::string pid2 = One(*p, "SELECT pg_backend_pid()");
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(p->stats().open, 1);
  // Killed while in use: the statement fails as a connection error, the pool forgets it.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
  ASSERT_EQ(
      One(pool(), "SELECT pg_terminate_backend($1::int)", {One(*tx, "SELECT pg_backend_pid()")}),
      "t");
  auto r = tx->Query(ctx(), "SELECT 1");
  EXPECT_THAT(r, ErrorIs(ErrConnection()));
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kConnection);
  EXPECT_THAT(tx->Commit(ctx()), Not(IsOk()));
  tx.reset();
  EXPECT_EQ(p->stats().in_use, 0);
  EXPECT_EQ(One(*p, "SELECT 1"), "1");
}

// A caller that finds the idle connection dead closes it outside the pool's lock while
// others come at the same moment: each is served, by the connection that replaces it, and
// the pool counts one open connection, not two or none.
TEST_F(PgTest, CallersWhileADeadIdleConnectionIsClosedAreAllServed) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string pid = One(*p, "SELECT pg_backend_pid()");
    ASSERT_EQ(One(pool(), "SELECT pg_terminate_backend($1::int, 5000)", {pid}), "t");
    auto [c, cancel] = WithTimeout(ctx(), 20s);
    std::atomic<int> served = 0;
    std::latch all_there(8);
    {
      std::vector<std::jthread> callers;
      callers.reserve(8);
      for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, c = c] {
          all_there.arrive_and_wait();
          if (p->Query(c, "SELECT 1").ok()) ++served;
        });
      }
    }
    ASSERT_EQ(served, 8);
    EXPECT_EQ(p->stats().open, 1);
  }
}

// Steady load re-uses the connections it has: the pool never opens more than max_open in
// all, holds the surplus idle while it is wanted and comes down to max_idle once load stops.
TEST_F(PgTest, PoolBoundsHoldUnderConcurrentCallersAndConnectionsAreReused) {
  constexpr int kMaxOpen = 16, kMaxIdle = 4, kCallers = 32, kCalls = 200;
  auto info = ParseConnInfo(url());
  ASSERT_THAT(info, IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(info->With("application_name", "zv_bounds").String(),
                                          {.max_open = kMaxOpen, .max_idle = kMaxIdle}));
  std::atomic<int> failures{0}, over{0}, max_seen{0};
  // Every connection is held while the callers start, so that some of them wait however
  // slowly a loaded or instrumented machine starts its threads.
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < kMaxOpen; ++i) {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
    held.push_back(std::move(tx));
  }
  {
    std::vector<std::jthread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < kCalls; ++k) {
          const auto s = p->stats();
          if (s.open > kMaxOpen || s.in_use > kMaxOpen || s.opened > kMaxOpen) ++over;
          // Every third call runs in a transaction; all of them count the server's view.
          Result<Rows> rows = Errorf("unset");
          const char* kCount =
              "SELECT count(*) FROM pg_stat_activity "
              "WHERE application_name = 'zv_bounds' AND datname = current_database()";
          if ((i + k) % 3 == 0) {
            auto tx = p->Begin(ctx());
            if (!tx.ok()) {
              ++failures;
              continue;
            }
            rows = (*tx)->Query(ctx(), kCount);
            if (!(*tx)->Commit(ctx()).ok()) ++failures;
          } else {
            rows = p->Query(ctx(), kCount);
          }
          if (!rows.ok()) {
            ++failures;
            continue;
          }
          int n = static_cast<int>(*(*rows)[0].Int64(0));
          int prev = max_seen.load();
          while (n > prev && !max_seen.compare_exchange_weak(prev, n)) {
          }
        }
      });
    }
    while (p->stats().waits == 0) std::this_thread::sleep_for(1ms);
    held.clear();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_LE(max_seen.load(), kMaxOpen);
  EXPECT_GE(max_seen.load(), 1);
  auto s = p->stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_LE(s.opened, kMaxOpen);
  EXPECT_GT(s.waits, 0);
  // A second after the load, the reaper has closed what is beyond max_idle.
  for (int i = 0; i < 300 && p->stats().idle > kMaxIdle; ++i) std::this_thread::sleep_for(10ms);
  s = p->stats();
  EXPECT_LE(s.idle, kMaxIdle);
  EXPECT_EQ(s.open, s.idle);
  EXPECT_LE(s.opened, kMaxOpen);
}

// With surplus_idle_time zero, a connection beyond max_idle closes as it comes back.
TEST_F(PgTest, SurplusConnectionsCloseAtOnceWithoutAGraceTime) {
  ZV_ASSERT_OK_AND_ASSIGN(
      auto p, db().NewPool({.max_open = 2, .max_idle = 1, .surplus_idle_time = Duration::zero()}));
  ZV_ASSERT_OK_AND_ASSIGN(auto a, p->Begin(ctx()));
  ZV_ASSERT_OK_AND_ASSIGN(auto b, p->Begin(ctx()));
  ASSERT_THAT(a->Commit(ctx()), IsOk());
  ASSERT_THAT(b->Commit(ctx()), IsOk());
  EXPECT_EQ(p->stats().open, 1);
  EXPECT_EQ(p->stats().idle, 1);
}

TEST_F(PgTest, WaitingForAConnectionIsBoundedByTheContext) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_THAT(p->Query(short_ctx, "SELECT 1"), ErrorIs(ErrDeadlineExceeded()));
  cancel();
  // Freed by the other caller, the connection serves the waiter.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (void)tx->Commit(ctx());
  });
  EXPECT_EQ(One(*p, "SELECT 1"), "1");
  releaser.join();
  p->Close();
  EXPECT_THAT(p->Query(ctx(), "SELECT 1"), ErrorIs(ErrPoolClosed()));
}

// A connection coming back goes to the caller that waited longest, never to one that asks
// after it; a caller whose wait ends passes its place on.
TEST_F(PgTest, WaitingCallersAreServedFirstComeFirstServed) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
  ASSERT_THAT(tx->Query(ctx(), "SELECT 1"), IsOk());
  std::mutex mu;
  std::vector<std::string> order;
  auto served = [&](std::string who) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(std::move(who));
  };
  auto wait_for_waits = [&](int64_t n) {
    for (int i = 0; i < 500 && p->stats().waits < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(p->stats().waits, n);
  };
  // The first in line gives up; the second is still served before a newcomer.
  auto [gone_ctx, cancel] = WithCancel(Context::Background());
  std::jthread gone(
      [&, c = gone_ctx] { EXPECT_THAT(p->Query(c, "SELECT 1"), ErrorIs(ErrCanceled())); });
  wait_for_waits(1);
  std::jthread first([&] {
    // Recorded while the connection is still held, so that the order is the pool's.
    auto t = p->Begin(ctx());
    ASSERT_THAT(t, IsOk());
    EXPECT_THAT((*t)->Query(ctx(), "SELECT 1"), IsOk());
    served("first");
    EXPECT_THAT((*t)->Commit(ctx()), IsOk());
  });
  wait_for_waits(2);
  cancel();
  gone.join();
  ASSERT_THAT(tx->Commit(ctx()), IsOk());
  EXPECT_THAT(p->Query(ctx(), "SELECT 1"), IsOk());
  served("newcomer");
  first.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "newcomer"}));
  EXPECT_EQ(p->stats().open, 1);
}

// A connect that the server refuses while connections of the pool are in use leaves the
// caller waiting for one of them within its deadline; with none of them open the refusal
// reaches the caller.
// A client that holds its share of the pool waits, behind its own callers, while another
// client's statement and work of no client are served at once.
TEST_F(PgTest, AClientHoldsAtMostItsShareOfThePool) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 4, .max_idle = 4}));
  ZV_ASSERT_OK_AND_ASSIGN(auto gate, pool().Begin(ctx()));
  ASSERT_THAT(gate->Exec(ctx(), "SELECT pg_advisory_xact_lock(4242)"), IsOk());
  const Context heavy = WithClient(ctx(), "heavy");
  std::atomic<int> done{0};
  std::vector<std::jthread> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&] {
      EXPECT_THAT(p->Query(heavy, "SELECT pg_advisory_xact_lock_shared(4242)"), IsOk());
      ++done;
    });
  }
  auto blocked = [&] {
    return One(pool(),
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
               "AND query LIKE '%xact_lock_shared%'");
  };
  // Alone, the client holds all but one of the pool's four; its fourth call waits its turn.
  for (int i = 0; i < 1000 && (blocked() != "3" || p->stats().held_back != 1); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(blocked(), "3");
  ASSERT_EQ(p->stats().held_back, 1);
  auto [bounded, stop] = WithTimeout(ctx(), 5s);
  EXPECT_THAT(p->Query(WithClient(bounded, "bystander"), "SELECT 1"), IsOk());
  EXPECT_THAT(p->Query(bounded, "SELECT 1"), IsOk());
  stop();
  EXPECT_EQ(blocked(), "3");
  EXPECT_EQ(done.load(), 0);
  ASSERT_THAT(gate->Commit(ctx()), IsOk());
  calls.clear();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(p->stats().in_use, 0);
}

// A client alone keeps leaving a connection for a newcomer however short its statements
// have been so far: a run of quick reads and then long ones must not take the whole pool.
TEST_F(PgTest, AClientWhoseStatementsWereShortStillLeavesOneForANewcomer) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 4, .max_idle = 4}));
  ZV_ASSERT_OK_AND_ASSIGN(auto gate, pool().Begin(ctx()));
  ASSERT_THAT(gate->Exec(ctx(), "SELECT pg_advisory_xact_lock(4243)"), IsOk());
  const Context busy = WithClient(ctx(), "busy");
  ZV_ASSERT_OK_AND_ASSIGN(auto held, p->Begin(busy));
  ASSERT_THAT(held->Exec(ctx(), "SELECT 1"), IsOk());
  for (int i = 0; i < 64; ++i) ASSERT_THAT(p->Query(busy, "SELECT 1"), IsOk());
  std::vector<std::jthread> calls;
  calls.reserve(3);
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back(
        [&] { EXPECT_THAT(p->Query(busy, "SELECT pg_advisory_xact_lock_shared(4243)"), IsOk()); });
  }
  auto blocked = [&] {
    return One(pool(),
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
               "AND query LIKE '%xact_lock_shared(4243)%'");
  };
  for (int i = 0; i < 1000 && blocked() != "2"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked(), "2");  // its share, three of four with the transaction
  {
    auto [nctx, stop] = WithTimeout(Context::Background(), 5s);
    EXPECT_THAT(p->Query(WithClient(nctx, "newcomer"), "SELECT 1"), IsOk());
  }
  ASSERT_THAT(gate->Commit(ctx()), IsOk());
  calls.clear();
  ASSERT_THAT(held->Commit(ctx()), IsOk());
  EXPECT_EQ(p->stats().in_use, 0);
}

// The pool's statement timeout ends a statement that runs too long; a transaction begun
// under a timeout of its own runs under that one, and the connection returns to the pool's.
TEST_F(PgTest, StatementTimeoutOfThePoolAndOfATransaction) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p,
                          db().NewPool({.max_open = 1, .max_idle = 1, .statement_timeout = 300ms}));
  EXPECT_EQ(One(*p, "SHOW statement_timeout"), "300ms");
  auto slow = p->Query(ctx(), "SELECT pg_sleep(30)");
  ASSERT_FALSE(slow.ok());
  const auto* server = As<ServerError>(slow.error());
  ASSERT_NE(server, nullptr) << slow.error().message();
  EXPECT_EQ(server->sqlstate, "57014");
  for (auto timeout : {0ms, 45000ms}) {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(WithStatementTimeout(ctx(), timeout)));
    EXPECT_EQ(One(*tx, "SHOW statement_timeout"), timeout == 0ms ? "0" : "45s");
    ASSERT_THAT(tx->Commit(ctx()), IsOk());
  }
  EXPECT_EQ(One(*p, "SHOW statement_timeout"), "300ms");
  EXPECT_EQ(p->stats().opened, 1);
}

TEST_F(PgTest, ARefusedConnectWaitsForAPooledConnection) {
  ZV_ASSERT_OK_AND_ASSIGN(auto role, testutil::LimitedRole::Create(2));
  const std::string as_role = role->URLFor(url());
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(as_role, {.max_open = 4, .max_idle = 4}));
    ZV_ASSERT_OK_AND_ASSIGN(auto a, p->Begin(ctx()));
    ZV_ASSERT_OK_AND_ASSIGN(auto b, p->Begin(ctx()));
    ASSERT_EQ(One(*a, "SELECT 1"), "1");
    ASSERT_EQ(One(*b, "SELECT 1"), "1");
    // Refused a third connection, the caller waits; its own deadline ends the wait.
    auto [short_ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    EXPECT_THAT(p->Query(short_ctx, "SELECT 1"), ErrorIs(ErrDeadlineExceeded()));
    cancel();
    // Callers that come while a connection is held wait for it too; one coming back
    // serves them in turn.
    const int64_t waits = p->stats().waits;
    std::atomic<int> served{0};
    {
      std::vector<std::jthread> callers;
      callers.reserve(4);
      for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
          if (p->Query(ctx(), "SELECT 1").ok()) ++served;
        });
      }
      for (int i = 0; i < 2000 && p->stats().waits < waits + 4; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(p->stats().waits, waits + 4);
      EXPECT_EQ(served.load(), 0);
      ASSERT_THAT(a->Commit(ctx()), IsOk());
    }
    EXPECT_EQ(served.load(), 4);
    EXPECT_EQ(p->stats().open, 2);
    ASSERT_THAT(b->Commit(ctx()), IsOk());
  }
  // A backend that was closed leaves the server's count a moment after: connects are tried
  // until one is taken.
  auto connect = [](Pool& p) -> Result<std::unique_ptr<Tx>> {
    for (int i = 0;; ++i) {
      auto tx = p.Begin(ctx());
      if (tx.ok() || i == 500) return tx;
      std::this_thread::sleep_for(10ms);
    }
  };
  // Another client holds what the role may have: a pool with no connection open gets the
  // refusal at once.
  ZV_ASSERT_OK_AND_ASSIGN(auto other, NewPool(as_role, {.max_open = 2, .max_idle = 2}));
  ZV_ASSERT_OK_AND_ASSIGN(auto x, connect(*other));
  ZV_ASSERT_OK_AND_ASSIGN(auto y, connect(*other));
  ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(as_role, {.max_open = 4, .max_idle = 4}));
  auto refused = p->Query(ctx(), "SELECT 1");
  ASSERT_THAT(refused, ErrorIs(ErrConnection()));
  EXPECT_THAT(refused.error().message(), HasSubstr("too many connections for role"));
  EXPECT_EQ(p->stats().open, 0);
  // Once the other client lets go, the pool connects again.
  ASSERT_THAT(x->Commit(ctx()), IsOk());
  other->Close();
  ZV_ASSERT_OK_AND_ASSIGN(auto again, connect(*p));
  EXPECT_THAT(again->Commit(ctx()), IsOk());
  EXPECT_THAT(y->Commit(ctx()), IsOk());
}

// Callers in line behind a refused connect try again once the pause is over, also while
// every connection of the pool stays in use: the server may take one by then.
TEST_F(PgTest, CallersHeldBackByARefusedConnectTryAgainAfterThePause) {
  ZV_ASSERT_OK_AND_ASSIGN(auto role, testutil::LimitedRole::Create(2));
  const std::string as_role = role->URLFor(url());
  ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(as_role, {.max_open = 4, .max_idle = 4}));
  ZV_ASSERT_OK_AND_ASSIGN(auto held, p->Begin(ctx()));
  ASSERT_EQ(One(*held, "SELECT 1"), "1");
  // Another client takes the role's other connection (a closed backend leaves the count a
  // moment after the close).
  ZV_ASSERT_OK_AND_ASSIGN(auto other, NewPool(as_role, {.max_open = 1, .max_idle = 1}));
  auto taken = other->Begin(ctx());
  for (int i = 0; i < 500 && !taken.ok(); ++i) {
    std::this_thread::sleep_for(10ms);
    taken = other->Begin(ctx());
  }
  ASSERT_THAT(taken, IsOk());

  const int64_t waits = p->stats().waits;
  Result<Rows> got = ErrTxDone();
  std::jthread caller([&] {
    auto [c, cancel] = WithTimeout(Context::Background(), 20s);
    got = p->Query(c, "SELECT 1");
    cancel();
  });
  for (int i = 0; i < 2000 && p->stats().waits == waits; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(p->stats().waits, waits + 1);
  // The other client lets go while the pool's own connection stays held.
  ASSERT_THAT((*taken)->Commit(ctx()), IsOk());
  other->Close();
  caller.join();
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(p->stats().open, 2);
  EXPECT_THAT(held->Commit(ctx()), IsOk());
}

TEST_F(PgTest, ConnectionsOlderThanTheLifetimeAreReplaced) {
  // A connection is reused only while it is younger than the lifetime, so the second call
  // proves reuse only when both calls ended within it: on a machine too loaded for that,
  // the lifetime is doubled and the pool made again.
  for (Duration lifetime = 200ms;; lifetime *= 2) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
    ZV_ASSERT_OK_AND_ASSIGN(auto p,
                            db().NewPool({.max_open = 1, .max_idle = 1, .max_lifetime = lifetime}));
    const auto before = std::chrono::steady_clock::now();
    const std::string pid = One(*p, "SELECT pg_backend_pid()");
    const auto opened_by = std::chrono::steady_clock::now();
    const std::string again = One(*p, "SELECT pg_backend_pid()");
    if (std::chrono::steady_clock::now() - before >= lifetime) {
      ASSERT_LT(lifetime, std::chrono::minutes(1)) << "never two calls within the lifetime";
      continue;
    }
    EXPECT_EQ(again, pid);
    // Opened before `opened_by`, the connection is past its lifetime after this.
    std::this_thread::sleep_until(opened_by + lifetime);
    EXPECT_NE(One(*p, "SELECT pg_backend_pid()"), pid);
    // One connection in its place (the replacement may itself be past the lifetime by now).
    EXPECT_EQ(p->stats().opened, 2);
    break;
  }
}

// A statement sent again runs prepared, with the same answer, and is prepared once per
// connection; one that the server lost is prepared again.
TEST_F(PgTest, StatementsArePreparedOnceAndAgainWhenTheServerLostThem) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  const char* kSql = "SELECT $1::int + 1 AS n, now() IS NOT NULL, $2::text";
  auto prepared = [&] {
    return One(*p,
               "SELECT count(*) FROM pg_prepared_statements WHERE statement = "
               "'SELECT $1::int + 1 AS n, now() IS NOT NULL, $2::text'");
  };
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    ZV_ASSERT_OK_AND_ASSIGN(Rows r, p->Query(ctx(), kSql, {41, "a'b"}));
    ASSERT_EQ(r.size(), 1);
    answers.push_back(
        fmt::format("{}|{}|{}|{}", r.ColumnName(0), r[0].Text(0), r[0].Text(1), r[0].Text(2)));
  }
  EXPECT_THAT(answers, Each(Eq("n|42|t|a'b")));
  EXPECT_EQ(prepared(), "1");

  ASSERT_THAT(p->Query(ctx(), "DEALLOCATE ALL"), IsOk());
  EXPECT_EQ(prepared(), "0");
  ZV_ASSERT_OK_AND_ASSIGN(Rows again, p->Query(ctx(), kSql, {1, "x"}));
  EXPECT_EQ(again[0].Text(0), "2");
  EXPECT_EQ(prepared(), "1");

  // Dropped by the caller inside a transaction, the statement is prepared again there.
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
  ASSERT_THAT(tx->Query(ctx(), "DEALLOCATE ALL"), IsOk());
  EXPECT_THAT(tx->Query(ctx(), kSql, {1, "x"}), IsOk());
  tx.reset();
  EXPECT_EQ(One(*p, kSql, {2, "y"}), "3");
  EXPECT_TRUE(p->stats().prepared_statements);

  // The same text with other parameter types is another statement.
  EXPECT_EQ(One(*p, "SELECT $1 || ''", {"t"}), "t");
  EXPECT_EQ(One(*p, "SELECT $1 || ''", {Param::Text("7", kInt8)}), "7");
  EXPECT_EQ(One(*p, "SELECT $1 || ''", {"u"}), "u");
  EXPECT_EQ(One(*p, "SELECT $1 || ''", {Param::Text("8", kInt8)}), "8");
}

// A statement of the pool's that goes missing although the caller dropped none (here a DO
// block's, which a pooler's other server session stands for) turns the pool to unnamed
// statements for good, with one warning; the statement runs again, unnamed, and answers.
TEST_F(PgTest, AStatementGoneMissingTurnsThePoolToUnnamedStatements) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  testutil::LogCapture logs;
  const log::Logger before = log::Default();
  log::SetDefault(logs.Logger());
  const char* kSql = "SELECT $1::int * 3";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(One(*p, kSql, {i}), std::to_string(i * 3));
  EXPECT_TRUE(p->stats().prepared_statements);
  ASSERT_THAT(p->Exec(ctx(), "DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$"), IsOk());
  EXPECT_EQ(One(*p, kSql, {5}), "15");
  EXPECT_FALSE(p->stats().prepared_statements);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(One(*p, "SELECT $1::int + 1", {i}), std::to_string(i + 1));
  EXPECT_EQ(One(*p, "SELECT count(*) FROM pg_prepared_statements"), "0");
  log::SetDefault(before);
  const auto warned = logs.With("its statements run unnamed from now on");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("SQLSTATE 26000"));
}

// The cache of prepared statements tells statements apart by their whole text and types,
// whatever the number of parameters and wherever the caller's text ends, and evicts the least
// recently used one when full.
TEST_F(PgTest, PreparedStatementsOfManyParametersAndAFullCache) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  Params many;
  for (int i = 0; i < 10; ++i) many.emplace_back(i);
  many[4] = Param::Null(kInt4);
  const std::string wide =
      "SELECT concat_ws(',', $1, $2, $3, $4, $5, $6, $7, $8, $9, $10::int + 1)";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(One(*p, wide, many), "0,1,2,3,5,6,7,8,10");
  }
  // A view into a longer text: only its own part is the statement.
  const std::string text = "SELECT $1::int * 2 AS n; SELECT 'not me'";
  const std::string_view first = std::string_view(text).substr(0, text.find(';'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(One(*p, first, {i}), std::to_string(i * 2));

  auto count = [&] { return One(*p, "SELECT count(*) FROM pg_prepared_statements"); };
  for (size_t i = 0; i < Conn::kMaxPrepared + 4; ++i) {
    const std::string sql = fmt::format("SELECT {} + $1::int", i);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(One(*p, sql, {1}), std::to_string(i + 1));
  }
  // The count query itself is prepared once it has been sent twice.
  (void)count();
  EXPECT_EQ(count(), std::to_string(Conn::kMaxPrepared));
  // The first ones were evicted; they run (and are prepared) again.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(One(*p, "SELECT 0 + $1::int", {5}), "5");
  EXPECT_EQ(count(), std::to_string(Conn::kMaxPrepared));
  EXPECT_EQ(One(*p, wide, many), "0,1,2,3,5,6,7,8,10");
}

// A pipeline answers each statement as the statement alone is answered: a failure as it
// fails alone, the statements after it not run. It prepares its statements as single ones
// are, again when the server lost them; in a transaction it runs on the transaction's
// connection; callers on several threads share the pool with it.
TEST_F(PgTest, PipelinesAnswerEachStatementAsItIsAnsweredAlone) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE pl (k int PRIMARY KEY)"), IsOk());
  ASSERT_THAT(pool().Exec(ctx(), "INSERT INTO pl SELECT generate_series(1, 5)"), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 2, .max_idle = 2}));
  const Params kFrom = {2};
  const std::string kCount = "SELECT count(*) FROM pl WHERE k >= $1";
  const std::string kPage = "SELECT k, k * 10 AS ten FROM pl WHERE k >= $1 ORDER BY k DESC LIMIT 2";
  const std::string kBad = "SELECT k / ($1 - 2) FROM pl";
  auto text = [](const Result<Rows>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (Row row : *r) {
      for (int c = 0; c < row.size(); ++c)
        out += fmt::format("{}{}", c > 0 ? "," : "", row.Text(c));
      out += ";";
    }
    return out;
  };
  auto texts = [&](const std::vector<Result<Rows>>& rs) {
    std::vector<std::string> out;
    out.reserve(rs.size());
    for (const auto& r : rs) out.push_back(text(r));
    return out;
  };
  auto pieces = [&](const std::vector<std::string>& sql) {
    std::vector<Piece> out;
    out.reserve(sql.size());
    for (const std::string& s : sql) out.push_back({s, &kFrom});
    return out;
  };
  const std::string skipped = "error: " + ErrSkipped().message();
  struct Case {
    const char* name;
    std::vector<std::string> sql;
  };
  const Case kCases[] = {
      {"both answer", {kCount, kPage}},
      {"the first fails", {kBad, kPage}},
      {"the second fails", {kCount, kBad}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alone;
    for (const std::string& s : c.sql) {
      const bool after_failure = !alone.empty() && alone.back().starts_with("error: ");
      alone.push_back(after_failure ? skipped : text(p->Query(ctx(), s, kFrom)));
    }
    // Sent once unprepared, then prepared, then as prepared statements.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(texts(p->Pipeline(ctx(), pieces(c.sql))), alone);
    }
  }
  EXPECT_EQ(texts(p->Pipeline(ctx(), pieces({kCount, kPage}))),
            (std::vector<std::string>{"4;", "5,50;4,40;"}));
  EXPECT_TRUE(p->Pipeline(ctx(), {}).empty());

  // Prepared statements the server lost are prepared again, once.
  const std::string kPrepared = "SELECT count(*) FROM pg_prepared_statements WHERE statement IN ";
  const Params both = {kCount, kPage};
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(p->Query(ctx(), "DEALLOCATE ALL"), IsOk());
    EXPECT_EQ(texts(p->Pipeline(ctx(), pieces({kCount, kPage}))),
              (std::vector<std::string>{"4;", "5,50;4,40;"}));
    EXPECT_EQ(One(*p, kPrepared + "($1, $2)", both), "2");
  }

  // In a transaction: BEGIN travels with the first pipeline, which sees the transaction's own
  // writes; a failure aborts the transaction.
  {
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
    const Params none;
    const std::string kInsert = "INSERT INTO pl VALUES (10)";
    auto r = tx->Pipeline(ctx(), {{kInsert, &none}, {kCount, &kFrom}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_THAT(r[0], IsOk());
    EXPECT_EQ(text(r[1]), "5;");
    EXPECT_EQ(One(*p, kCount, kFrom), "4");
    r = tx->Pipeline(ctx(), {{kInsert, &none}, {kCount, &kFrom}});
    EXPECT_EQ(texts(r), (std::vector<std::string>{"error: pg: duplicate key value violates unique "
                                                  "constraint \"pl_pkey\" (SQLSTATE 23505)",
                                                  skipped}));
    auto c = tx->Commit(ctx());
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().message(), HasSubstr("rolled back"));
    EXPECT_THAT(tx->Pipeline(ctx(), pieces({kCount})), Each(ErrorIs(ErrTxDone())));
  }
  EXPECT_EQ(One(*p, kCount, kFrom), "4");

  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    callers.reserve(4);
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        for (int k = 0; k < 25; ++k) {
          if (texts(p->Pipeline(ctx(), pieces({kCount, kPage}))) !=
              std::vector<std::string>{"4;", "5,50;4,40;"}) {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(p->stats().in_use, 0);
}

// An idle connection is closed on the server side too, without any further call on the pool.
TEST_F(PgTest, IdleConnectionsAreClosedAfterTheIdleTime) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p,
                          db().NewPool({.max_open = 2, .max_idle = 2, .max_idle_time = 100ms}));
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  EXPECT_EQ(p->stats().idle, 1);
  auto alive = [&] {
    return One(db().pool(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "1";
  };
  for (int i = 0; i < 500 && (p->stats().open != 0 || alive()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(p->stats().open, 0);
  EXPECT_FALSE(alive());
  // The pool stays usable and reaps again.
  EXPECT_NE(One(*p, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(p->stats().open, 1);
}

// The rows of `texts` in COPY's text form, one column each.
std::string CopyRows(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    AppendCopyText(out, t);
    out += '\n';
  }
  return out;
}

// A source that sends `data` in pieces of `piece` bytes, rows cut anywhere.
CopySource Pieces(std::string data, size_t piece) {
  return [data = std::move(data), piece](const CopySend& send) -> Result<void> {
    for (size_t at = 0; at < data.size(); at += piece) {
      ZV_TRY(send(std::string_view(data).substr(at, piece)));
    }
    return Ok();
  };
}

// COPY loads rows within its transaction, as the first statement (BEGIN sent ahead of it) or
// after others, from pieces of any size; every text comes back as it went.
TEST_F(PgTest, CopyFromLoadsRowsInItsTransaction) {
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE copied (k text PRIMARY KEY, n int8 DEFAULT 7)"),
              IsOk());
  const std::vector<std::string> hostile = {"plain",       "tab\there", "line\nfeed", "cr\rlf\r\n",
                                            "back\\slash", "\\N",       "\\.",        "",
                                            "\\",          "ümlaut ☃",  "trailing\\"};
  std::vector<std::string> many(20000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = fmt::format("row-{:05}-{:x>40}", i, "");
  ZV_ASSERT_OK_AND_ASSIGN(auto tx, pool().Begin(ctx()));
  auto copy = [&](const std::string& data, size_t piece) {
    auto n = tx->CopyFrom(ctx(), "COPY copied (k) FROM STDIN", Pieces(data, piece));
    return n.ok() ? std::to_string(*n) : "error: " + n.error().message();
  };
  EXPECT_EQ(copy(CopyRows(hostile), 3), std::to_string(hostile.size()));
  EXPECT_EQ(One(pool(), "SELECT count(*) FROM copied"), "0");  // not before the commit
  EXPECT_EQ(One(*tx, "SELECT count(*) FROM copied"), std::to_string(hostile.size()));
  EXPECT_EQ(copy(CopyRows(many), 64 << 10), "20000");
  EXPECT_EQ(copy("", 1), "0");
  ASSERT_THAT(tx->Commit(ctx()), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(
      Rows back,
      pool().Query(ctx(),
                   "SELECT k FROM copied WHERE k NOT LIKE 'row-%' ORDER BY k COLLATE \"C\""));
  std::vector<std::string> got;
  for (Row r : back) got.emplace_back(r.Text(0));
  std::vector<std::string> want = hostile;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(One(pool(), "SELECT sum(n) FROM copied"), std::to_string(7 * (hostile.size() + 20000)));
  EXPECT_EQ(pool().stats().in_use, 0);
}

// A COPY that fails gives the server's classified error, the source's own, or the refusal of
// a statement that is no COPY; its transaction keeps none of its rows, and the connection
// serves the next caller.
TEST_F(PgTest, FailedCopyKeepsNothingAndLeavesTheConnectionClean) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  ASSERT_THAT(p->Exec(ctx(), "CREATE TABLE copy_fail (k text PRIMARY KEY, n int8)"), IsOk());
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  // Enough data after the fault that the server refuses it while more is being sent.
  std::string tail;
  for (int i = 0; i < 50000; ++i) tail += fmt::format("t{}\t{}\n", i, i);
  struct Case {
    const char* name;
    const char* sql;
    CopySource source;
    std::string sqlstate;  // the server's, or empty
    ErrorKind kind;
    const char* text;  // the error's text, when not the server's
  };
  const Case kCases[] = {
      {"duplicate key", "COPY copy_fail FROM STDIN", Pieces("a\t1\na\t2\n" + tail, 4096), "23505",
       ErrorKind::kUniqueViolation, nullptr},
      {"bad number", "COPY copy_fail FROM STDIN", Pieces("a\t1\nb\tnot a number\n" + tail, 4096),
       "22P02", ErrorKind::kOther, nullptr},
      {"unknown table", "COPY no_such_table FROM STDIN", Pieces("a\t1\n", 16), "42P01",
       ErrorKind::kOther, nullptr},
      {"source fails", "COPY copy_fail FROM STDIN",
       [](const CopySend& send) -> Result<void> {
         ZV_TRY(send("a\t1\n"));
         return Error("the export went away");
       },
       "", ErrorKind::kOther, "the export went away"},
      {"not a copy", "SELECT 1", Pieces("a\t1\n", 16), "", ErrorKind::kOther,
       "pg: statement is not a COPY FROM STDIN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(ctx()));
    ASSERT_THAT(tx->Exec(ctx(), "INSERT INTO copy_fail VALUES ('before', 0)"), IsOk());
    auto r = tx->CopyFrom(ctx(), c.sql, c.source);
    ASSERT_FALSE(r.ok());
    if (c.sqlstate.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    } else {
      const auto* se = As<ServerError>(r.error());
      ASSERT_NE(se, nullptr) << r.error().message();
      EXPECT_EQ(se->sqlstate, c.sqlstate);
      EXPECT_EQ(KindOf(r.error()), c.kind);
    }
    EXPECT_THAT(tx->Rollback(ctx()), IsOk());
    EXPECT_EQ(One(*p, "SELECT count(*) FROM copy_fail"), "0");
    EXPECT_EQ(One(*p, "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(p->stats().open, 1);
  }
}

// A COPY honours its contexts: the call's or the transaction's, ended between pieces or while
// the server works on the data; the connection stays clean for the next caller.
TEST_F(PgTest, ContextEndStopsACopy) {
  ZV_ASSERT_OK_AND_ASSIGN(auto p, db().NewPool({.max_open = 1, .max_idle = 1}));
  for (const char* sql : {"CREATE TABLE copy_slow (k text)", R"(
      CREATE FUNCTION copy_stall() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN IF NEW.k = 'stall' THEN PERFORM pg_sleep(3600); END IF; RETURN NEW; END $$)",
                          R"(
      CREATE TRIGGER copy_stall BEFORE INSERT ON copy_slow
        FOR EACH ROW EXECUTE FUNCTION copy_stall())"}) {
    ASSERT_THAT(p->Exec(ctx(), sql), IsOk());
  }
  const std::string pid = One(*p, "SELECT pg_backend_pid()");
  struct Case {
    const char* name;
    bool of_tx;     // the transaction's context ends, not the call's
    bool deadline;  // a deadline while the server stalls, not a cancel between pieces
  };
  const Case kCases[] = {
      {"call cancelled", false, false},
      {"transaction cancelled", true, false},
      {"call deadline", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [kctx, kill] = WithCancel(Context::Background());
    auto [dctx, stop] = WithTimeout(Context::Background(), 300ms);
    const Context& ending = c.deadline ? dctx : kctx;
    const Context& txctx = c.of_tx ? ending : ctx();
    const Context& call = c.of_tx ? ctx() : ending;
    ZV_ASSERT_OK_AND_ASSIGN(auto tx, p->Begin(txctx));
    int sent = 0;
    auto r = tx->CopyFrom(call, "COPY copy_slow FROM STDIN",
                          [&, &kill = kill](const CopySend& send) -> Result<void> {
                            if (c.deadline) return send("a\nstall\n");
                            for (;; ++sent) {
                              if (sent == 3) kill();
                              ZV_TRY(send("row\n"));
                            }
                          });
    const Error& want = c.deadline ? ErrDeadlineExceeded() : ErrCanceled();
    EXPECT_THAT(r, ErrorIs(want));
    if (!c.deadline) {
      EXPECT_EQ(sent, 3);
    }
    if (c.of_tx) {
      EXPECT_THAT(tx->Commit(ctx()), ErrorIs(want));
    } else {
      EXPECT_THAT(tx->Rollback(ctx()), IsOk());
    }
    stop();
    EXPECT_EQ(One(*p, "SELECT count(*) FROM copy_slow"), "0");
    EXPECT_EQ(One(*p, "SELECT pg_backend_pid()"), pid);
  }
}

// Each host of a connection string has a connect_timeout of its own, and all of them the
// caller's context: a first host that answers nothing (it takes the connection and says
// nothing, or its full backlog drops the attempt) is given up on in its time, and the next,
// the server, is taken when it is what target_session_attrs asks for.
TEST_F(PgTest, ASilentFirstHostIsGivenUpWithinItsConnectTimeout) {
  testutil::LoopbackListener mute;  // takes connections, reads nothing
  testutil::DroppingListener full;  // drops connection attempts
  ZV_ASSERT_OK_AND_ASSIGN(ConnInfo info, ParseConnInfo(url()));
  const std::string server_port = info.Get("port");
  constexpr auto kTimeout = 2s;  // libpq's least
  struct Case {
    const char* name;
    int silent_port;
    const char* attrs;
    bool ok;
    int rounds;  // how many times the silent host is waited for
  };
  const Case kCases[] = {
      {"takes and says nothing", mute.port(), "", true, 1},
      {"drops the attempt", full.port(), "", true, 1},
      {"read-write", full.port(), "read-write", true, 1},
      {"prefer-standby takes the primary in its second round", mute.port(), "prefer-standby", true,
       2},
      {"standby finds none", mute.port(), "standby", false, 1},
  };
  struct Got {
    std::string answer;
    Clock::duration took{};
  };
  std::vector<Got> got(std::size(kCases));
  {
    std::vector<std::jthread> runs;
    runs.reserve(std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
      runs.emplace_back([&, i] {
        const Case& c = kCases[i];
        ConnInfo two = info.With("host", "127.0.0.1,127.0.0.1")
                           .With("port", fmt::format("{},{}", c.silent_port, server_port))
                           .With("connect_timeout", "2");
        if (*c.attrs != '\0') two = two.With("target_session_attrs", c.attrs);
        const auto start = Clock::now();
        auto p = NewPool(two.String());
        got[i].answer = p.ok() ? One(**p, "SELECT inet_server_port()") : p.error().message();
        got[i].took = Clock::now() - start;
      });
    }
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_EQ(got[i].answer, server_port);
    } else {
      EXPECT_THAT(got[i].answer, HasSubstr("timeout expired"));
      EXPECT_THAT(got[i].answer, HasSubstr("hot standby"));
    }
    EXPECT_LT(got[i].took, c.rounds * kTimeout + 1s);
  }
}

// A database that goes silent under load: every caller is answered by its deadline, whatever
// it waits for (a statement, a commit, a connection, a connect), and leaves the cancel of its
// statement to the pool; once the database answers again, the pool has all its connections
// back, every one of them usable.
TEST_F(PgTest, ASilentDatabaseAnswersEveryCallerByItsDeadline) {
  ZV_ASSERT_OK_AND_ASSIGN(ConnInfo info, ParseConnInfo(url()));
  testutil::SilenceProxy proxy(std::stoi(info.Get("port")));
  constexpr int kOpen = 4, kCallers = 8;
  ZV_ASSERT_OK_AND_ASSIGN(
      auto p,
      NewPool(info.With("port", std::to_string(proxy.port())).With("connect_timeout", "2").String(),
              {.max_open = kOpen, .max_idle = kOpen}));
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::atomic<int64_t> worst_us{0};
  {
    std::vector<std::jthread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        while (!stop) {
          auto [c, cancel] = WithTimeout(Context::Background(), 400ms);
          Result<void> r = Ok();
          if (i % 2 == 0) {
            if (auto q = p->Query(c, "SELECT pg_sleep(0.01)"); !q.ok()) r = q.error();
          } else if (auto tx = p->Begin(c); !tx.ok()) {
            r = tx.error();
          } else if (auto q = (*tx)->Query(c, "SELECT pg_sleep(0.01)"); !q.ok()) {
            r = q.error();
          } else {
            r = (*tx)->Commit(c);
          }
          const auto late = Clock::now() - *c.deadline();
          const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
          int64_t seen = worst_us;
          while (us > seen && !worst_us.compare_exchange_weak(seen, us)) {
          }
          if (!r.ok()) ++failed;
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    proxy.Freeze();
    std::this_thread::sleep_for(2500ms);
    proxy.Heal();
    std::this_thread::sleep_for(300ms);
    stop = true;
  }
  EXPECT_GT(failed.load(), 0);  // the silence was felt
  EXPECT_LT(worst_us.load(), 1'000'000) << "a caller answered past its deadline plus a second";
  ASSERT_TRUE(Settled(*p));
  EXPECT_EQ(p->stats().in_use, 0);
  {
    std::vector<std::jthread> all;
    all.reserve(kOpen);
    std::atomic<int> ok{0};
    for (int i = 0; i < kOpen; ++i) {
      all.emplace_back([&] { ok += p->Query(ctx(), "SELECT pg_sleep(0.2)").ok() ? 1 : 0; });
    }
    all.clear();
    EXPECT_EQ(ok.load(), kOpen);
  }
  EXPECT_LE(p->stats().open, kOpen);
}

// A pool over two hosts whose first goes silent under load, with many idle connections to
// it: once a statement runs out of time there, the pool gives up on that host as a whole
// instead of handing out its idle connections one deadline after another, and the callers are
// served by the second host within about two deadlines. Each idle
// connection taken in turn would take 16 / 4 deadlines before the first connect.
TEST_F(PgTest, ASilentFirstHostIsGivenUpOnAsAWhole) {
  ZV_ASSERT_OK_AND_ASSIGN(ConnInfo info, ParseConnInfo(url()));
  testutil::SilenceProxy proxy(std::stoi(info.Get("port")));
  constexpr int kOpen = 16, kCallers = 4;
  constexpr auto kDeadline = 4s;
  ZV_ASSERT_OK_AND_ASSIGN(
      auto p, NewPool(info.With("host", "127.0.0.1,127.0.0.1")
                          .With("port", fmt::format("{},{}", proxy.port(), info.Get("port")))
                          .With("connect_timeout", "2")
                          .String(),
                      {.max_open = kOpen, .max_idle = kOpen}));
  {
    std::vector<std::jthread> warm;
    warm.reserve(kOpen);
    for (int i = 0; i < kOpen; ++i) {
      warm.emplace_back([&] { EXPECT_THAT(p->Query(ctx(), "SELECT pg_sleep(0.1)"), IsOk()); });
    }
  }
  // Far more idle connections than callers (a warm-up that finds one of them free may use it
  // again instead of opening its own).
  ASSERT_GE(p->stats().idle, kOpen - 4);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Clock::time_point> frozen_at;
  std::optional<Clock::duration> served_after;
  int failed = 0;
  {
    std::vector<std::jthread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (!stop) {
          const auto sent = Clock::now();
          auto [c, cancel] = WithTimeout(Context::Background(), kDeadline);
          const bool ok = p->Query(c, "SELECT 1").ok();
          std::lock_guard lock(mu);
          if (!frozen_at || sent < *frozen_at) continue;
          if (!ok) {
            ++failed;
          } else if (!served_after) {
            served_after = Clock::now() - *frozen_at;
          }
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    proxy.Freeze();
    {
      std::lock_guard lock(mu);
      frozen_at = Clock::now();
    }
    for (int i = 0; i < 150; ++i) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu);
      if (served_after) break;
    }
    stop = true;
  }
  proxy.Heal();
  ASSERT_TRUE(served_after) << "not served by the second host within 15 s";
  // The silence was felt: a caller failed, or the first served one had to give up on the
  // silent host first (its check, then a connect that tries that host for its timeout).
  EXPECT_TRUE(failed > 0 || *served_after >= 2s) << failed;
  EXPECT_LT(*served_after, 2 * kDeadline + 3s) << "the idle connections were tried one by one";
  ASSERT_TRUE(Settled(*p));
  EXPECT_EQ(p->stats().in_use, 0);
  EXPECT_THAT(p->Query(ctx(), "SELECT 1"), IsOk());
}

// The statements of several clients behind a pooler in transaction mode, which hands each
// transaction to whichever server session is free: named after this process and connection,
// so that a client never runs another's statement, and unnamed once the pool has seen a
// statement of its own go missing (with one warning), or from the start when asked. Every
// answer is the caller's own.
TEST_F(PgTest, StatementsBehindATransactionPoolerAreNeverAnothersStatements) {
  ZV_ASSERT_OK_AND_ASSIGN(std::string via, testutil::PoolerURL(url()));
  ASSERT_THAT(pool().Exec(ctx(), "CREATE TABLE pooled (id bigserial PRIMARY KEY, who text)"),
              IsOk());
  const log::Logger before = log::Default();
  struct Case {
    const char* name;
    bool named;
  };
  for (const Case& c : {Case{"named, until the pooler shows", true}, Case{"unnamed", false}}) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    log::SetDefault(logs.Logger());
    constexpr int kClients = 2, kThreads = 8, kRounds = 30;
    std::vector<std::unique_ptr<Pool>> clients;
    for (int i = 0; i < kClients; ++i) {
      ZV_ASSERT_OK_AND_ASSIGN(auto p, NewPool(via, {.max_open = kThreads,
                                                    .max_idle = kThreads,
                                                    .prepared_statements = c.named}));
      clients.push_back(std::move(p));
    }
    std::atomic<int> wrong{0}, failed{0};
    {
      std::vector<std::jthread> threads;
      threads.reserve(size_t{kClients} * kThreads);
      for (int k = 0; k < kClients * kThreads; ++k) {
        threads.emplace_back([&, k] {
          const int client = k % kClients;
          Pool& p = *clients[client];
          // The clients send other statements in the same order: the names that each
          // connection gives them must not meet on a server session.
          const std::string echo = fmt::format("SELECT $1::text || ' {}'", client);
          for (int r = 0; r < kRounds; ++r) {
            const std::string me = fmt::format("{}-{}", k, r);
            auto e = p.Query(ctx(), echo, {me});
            if (!e.ok()) {
              ++failed;
            } else if (e->size() != 1 || (*e)[0].Text(0) != fmt::format("{} {}", me, client)) {
              ++wrong;
            }
            auto tx = p.Begin(ctx());
            if (!tx.ok()) {
              ++failed;
              continue;
            }
            auto id =
                (*tx)->Query(ctx(), "INSERT INTO pooled (who) VALUES ($1) RETURNING id", {me});
            if (!id.ok() || !(*tx)->Commit(ctx()).ok()) {
              ++failed;
              continue;
            }
            auto back = p.Query(ctx(), "SELECT who FROM pooled WHERE id = $1",
                                {Param::Text(std::string((*id)[0].Text(0)), kInt8)});
            if (!back.ok()) {
              ++failed;
            } else if (back->size() != 1 || (*back)[0].Text(0) != me) {
              ++wrong;
            }
          }
        });
      }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    for (const auto& p : clients) EXPECT_FALSE(p->stats().prepared_statements);
    const size_t warnings = logs.With("its statements run unnamed from now on").size();
    EXPECT_EQ(warnings, c.named ? size_t{kClients} : size_t{0});
    log::SetDefault(before);
  }
}

}  // namespace
}  // namespace zv::pg
