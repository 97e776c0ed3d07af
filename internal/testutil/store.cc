/*
 * Gives tests a migrated store, short helpers to edit its links and nodes, and a check of the
 * stored click totals against sums taken afresh. The helpers unwrap their results with Must
 * instead of returning errors. StoreDatabase owns a database and client of its own, while
 * StoreTest shares one client across a suite and empties the tables before each test.
 */
#include "internal/testutil/store.h"

#include <fmt/format.h>

#include "internal/pg/pg.h"
#include "store/click_totals.h"
#include "store/driver.h"
#include "store/link/link.h"
#include "store/node/node.h"

namespace zv::testutil {

// When the schema can't be created, the client is closed here, because the caller receives only
// the error.
Result<store::Client> MigratedClient(std::shared_ptr<pg::Pool> pool) {
  store::Client c = store::NewClient({store::Driver(store::NewPgDriver(std::move(pool)))});
  if (auto r = c.Schema.Create(bg()); !r.ok()) {
    (void)c.Close();
    return r.error();
  }
  return c;
}

// Each call of the log callback adds one to *n, so n must outlive the client. The plain int isn't
// synchronised: use such a client from one thread at a time.
store::Client CountingClient(std::shared_ptr<pg::Pool> pool, int* n) {
  return store::NewClient({store::Driver(store::NewPgDriver(std::move(pool))), store::Debug(),
                           store::Log([n](const std::vector<std::string>&) { ++*n; })});
}

// Adds or retargets. If the code exists, only its target changes and expires_at is ignored; a new
// link with an expiry also gets a fallback URL.
void AddLink(const store::Client& c, std::string_view code, std::string_view target,
             std::optional<Time> expires_at) {
  auto found = c.Link.Query().Where(store::link::Code(std::string(code))).All(bg());
  if (!Must(std::move(found)).empty()) {
    auto l = Must(c.Link.Query().Where(store::link::Code(std::string(code))).Only(bg()));
    auto u = c.Link.UpdateOneID(l.id);
    u.SetTargetURL(std::string(target));
    Must(u.Save(bg()));
    return;
  }
  auto create = c.Link.Create();
  create.SetCode(std::string(code)).SetTargetURL(std::string(target)).SetDomain("zv.example");
  if (expires_at) create.SetExpiresAt(*expires_at).SetFallbackURL("https://fallback.example/");
  Must(create.Save(bg()));
}

FullClickTotals ReadFullClickTotals(const store::Client& c, Time start) {
  // Clamps the sum to the 64-bit range before the cast, which would fail on a larger number. A sum
  // of 9223372036854775808 thus reads as 9223372036854775807.
  constexpr std::string_view kSum =
      "GREATEST(LEAST(SUM(count), 9223372036854775807), -9223372036854775808)::bigint";
  FullClickTotals out;
  const std::string days = fmt::format(
      "SELECT day, {} FROM click_aggs WHERE day >= $1 AND source = 'counter' GROUP BY day "
      "ORDER BY day",
      kSum);
  for (pg::Row r : Must(c.config.driver->Query(bg(), {days, {store::sql::ArgOf(start)}}))) {
    out.days.push_back(FormatRFC3339(Must(r.Time(0))) + "=" + std::string(r.Text(1)));
  }
  // Equal sums are ordered by the code's bytes, so the ten chosen and their order are fixed: with
  // 5 clicks each, "a" comes before "b".
  const std::string top = fmt::format(
      "SELECT code, {0} AS sum FROM click_aggs WHERE day >= $1 AND source = 'counter' AND NOT "
      "code = '' GROUP BY code ORDER BY sum DESC, code COLLATE \"C\" ASC LIMIT 10",
      kSum);
  for (pg::Row r : Must(c.config.driver->Query(bg(), {top, {store::sql::ArgOf(start)}}))) {
    out.top.push_back(std::string(r.Text(0)) + "=" + std::string(r.Text(1)));
  }
  return out;
}

// Compares the stored totals with ReadFullClickTotals for each window length. A failed ASSERT
// leaves this function, skipping the remaining windows, but doesn't stop the calling test.
void ExpectClickTotalsExact(const store::Client& c, const std::vector<int>& days) {
  const Time today(DayOf(Now()));
  for (int d : days) {
    SCOPED_TRACE(fmt::format("days={}", d));
    // The window includes today: 7 starts six days ago, and 1 covers today alone.
    const Time start = today - std::chrono::days(d - 1);
    const FullClickTotals want = ReadFullClickTotals(c, start);
    FullClickTotals got;
    auto kept = Must(store::clicktotals::Days(bg(), *c.config.driver, start));
    ASSERT_TRUE(kept.has_value()) << "the totals are not built";
    // Written in the same "day=clicks" form as the expected list, so the comparison covers order
    // as well as values.
    for (const auto& t : *kept)
      got.days.push_back(fmt::format("{}={}", FormatRFC3339(t.day), t.clicks));
    for (const auto& t : Must(store::clicktotals::Top(bg(), *c.config.driver, d, start))) {
      got.top.push_back(fmt::format("{}={}", t.code, t.clicks));
    }
    EXPECT_EQ(got.days, want.days);
    EXPECT_EQ(got.top, want.top);
  }
}

void DeleteLink(const store::Client& c, std::string_view code) {
  Must(c.Link.Delete().Where(store::link::Code(std::string(code))).Exec(bg()));
}

void AddNode(const store::Client& c, std::string_view name, std::string_view dsn) {
  Must(c.Node.Create().SetName(std::string(name)).SetDsn(std::string(dsn)).Save(bg()));
}

store::Node GetNode(const store::Client& c, std::string_view name) {
  return Must(c.Node.Query().Where(store::node::Name(std::string(name))).Only(bg()));
}

// Overwrites both fields, so pass the current dsn to change only enabled.
void SetNode(const store::Client& c, std::string_view name, std::string_view dsn, bool enabled) {
  auto u = c.Node.UpdateOneID(GetNode(c, name).id);
  u.SetDsn(std::string(dsn)).SetEnabled(enabled);
  Must(u.Save(bg()));
}

void RemoveNode(const store::Client& c, std::string_view name) {
  Must(c.Node.Delete().Where(store::node::Name(std::string(name))).Exec(bg()));
}

StoreDatabase::StoreDatabase(std::string_view prefix) {
  db_ = Must(TestDatabase::Create(prefix));
  std::shared_ptr<pg::Pool> pool = Must(db_->NewPool());
  client_ = std::make_unique<store::Client>(Must(MigratedClient(std::move(pool))));
}

// The body runs before the members are destroyed, so the client is closed while db_ still exists.
StoreDatabase::~StoreDatabase() { (void)client_->Close(); }

void StoreTest::SetUpTestSuite() {
  DatabaseTest::SetUpTestSuite();
  // Starts as an error and turns to Ok only after the last step. A failure along the way is kept
  // here for SetUp to report in each test, as pool_ or client_ may then be null.
  migrated_ = Error("no test database");
  auto pool = db().NewPool();
  if (!pool.ok()) {
    migrated_ = pool.error();
    return;
  }
  pool_ = std::shared_ptr<pg::Pool>(std::move(pool).value());
  auto c = MigratedClient(pool_);
  if (!c.ok()) {
    migrated_ = c.error();
    return;
  }
  client_ = std::make_unique<store::Client>(std::move(c).value());
  migrated_ = Ok();
}

// Closes the client and lets go of the pool before the base class tears down its part. client_ is
// null if the setup failed.
void StoreTest::TearDownTestSuite() {
  if (client_) (void)client_->Close();
  client_.reset();
  pool_.reset();
  DatabaseTest::TearDownTestSuite();
}

// The checks come first because a failed migration can leave pool_ null. A failed ASSERT here also
// keeps the test body from running. TRUNCATE without RESTART IDENTITY leaves sequences counting,
// so don't expect ids to start again at 1.
void StoreTest::SetUp() {
  DatabaseTest::SetUp();
  ASSERT_THAT(migrated_, IsOk());
  ASSERT_TRUE(client_ != nullptr);
  ASSERT_THAT(pool_->Exec(ctx(), "TRUNCATE links, nodes, click_aggs, api_tokens, audit_events"),
              IsOk());
}

}  // namespace zv::testutil
