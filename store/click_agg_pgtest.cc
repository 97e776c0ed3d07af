// The ClickAgg store against a real PostgreSQL: the bulk upsert on the six-column key as
// the aggregator and the import run it, its checks, and the grouped sums and newest update
// that the statistics read.

#include <map>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "store/client.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using ::testing::HasSubstr;
using testutil::IsOk;

// Rounds down to a whole day of the clock, not to local midnight, then steps back in units of 24
// hours. Rows written with the same number therefore share the same day value in their key.
Time Midnight(int days_ago) {
  auto today = std::chrono::floor<std::chrono::days>(Now());
  return Time(today - std::chrono::days(days_ago));
}

// Tests name only the fields that matter to them. Designated initializers must follow the
// declaration order, so moving a field here breaks the rows below. The code has an empty default,
// which the store refuses, so a row meant to be stored has to set it.
struct Row {
  std::string code{};
  int day = 0;  // days before today
  std::string node = "edge-1";
  clickagg::Source source = clickagg::SourceCounter;
  std::string country{};
  std::string referrer{};
  int64_t count = 0;
};

class ClickAggStoreTest : public StoreTest {
 protected:
  // Sets all columns of the row except updated_at, which keeps its default unless the caller adds
  // SetUpdatedAt. The setters return a reference into a temporary builder, so the result has to be
  // returned by value.
  static ClickAggCreate Builder(const Client& c, const Row& r) {
    return c.ClickAgg.Create()
        .SetCode(r.code)
        .SetDay(Midnight(r.day))
        .SetNode(r.node)
        .SetSource(r.source)
        .SetCountry(r.country)
        .SetReferrer(r.referrer)
        .SetCount(r.count);
  }
  // The write of the aggregator and the import: one bulk upsert on the six columns.
  static Result<void> Upsert(const std::vector<Row>& rows, const Client* c = nullptr) {
    // A null client stands for the fixture's own; tests that count statements pass the recording
    // one. The builders must come from the same client as the bulk.
    if (c == nullptr) c = &client();
    std::vector<ClickAggCreate> builders;
    builders.reserve(rows.size());
    for (const Row& r : rows) builders.push_back(Builder(*c, r));
    // PostgreSQL accepts this conflict target only if a unique index covers exactly these six
    // columns. The two update calls take over the incoming count and time; the other columns are
    // the key and are equal anyway.
    return c->ClickAgg.CreateBulk(std::move(builders))
        .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
        .UpdateCount()
        .UpdateUpdatedAt()
        .Exec(ctx());
  }
  // Counts the whole table. Tests compare it with exact numbers and so rely on starting with an
  // empty one.
  static int64_t Rows() { return client().ClickAgg.Query().CountX(ctx()); }
};

// Passes statements on to the pool's driver and keeps their texts and argument counts.
class RecordingDriver final : public dialect::Driver {
 public:
  explicit RecordingDriver(std::shared_ptr<dialect::Driver> next) : next_(std::move(next)) {}
  std::string_view Dialect() const override { return next_->Dialect(); }
  Result<pg::Rows> Query(const Context& ctx, const sql::Statement& st) override {
    // Recorded before the call is passed on, so a statement that the database refuses counts too.
    Keep(st);
    return next_->Query(ctx, st);
  }
  Result<int64_t> Exec(const Context& ctx, const sql::Statement& st) override {
    Keep(st);
    return next_->Exec(ctx, st);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context& ctx,
                                                        const dialect::TxOptions& opts) override {
    // The transaction comes straight from the wrapped driver, so statements run inside it do not
    // appear in the list.
    return next_->BeginTx(ctx, opts);
  }
  // Does nothing on purpose: the wrapped driver still serves the client it was taken from.
  Result<void> Close() override { return Ok(); }

  // The SQL text and the number of its arguments, in sending order.
  std::vector<std::pair<std::string, size_t>> statements;

 private:
  void Keep(const sql::Statement& st) { statements.emplace_back(st.sql, st.args.size()); }
  std::shared_ptr<dialect::Driver> next_;
};

// A client whose every statement is recorded.
struct CountingClient {
  // Members are initialized in declaration order, so driver has to stay declared before client:
  // Wrap already uses it.
  explicit CountingClient(const Client& base)
      : driver(std::make_shared<RecordingDriver>(base.config.driver)), client(Wrap(base, driver)) {}
  // Works on a copy of the configuration, so the base client keeps its own driver and is not
  // recorded.
  static Client Wrap(const Client& base, std::shared_ptr<RecordingDriver> d) {
    Config c = base.config;
    c.driver = std::move(d);
    return Client(std::move(c));
  }
  size_t Statements() const { return driver->statements.size(); }
  std::shared_ptr<RecordingDriver> driver;
  Client client;
};

TEST_F(ClickAggStoreTest, BulkUpsertOfManyRowsIsOneStatement) {
  // The wire protocol counts parameters in 16 bits, so 65535 parameters at 8 per row would end at
  // 8191 rows.
  constexpr int kRows = 20000;  // well beyond the 8191 rows that one parameter per value allows
  std::vector<Row> rows;
  int64_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    // Distinct keys: 500 codes on 40 days, every other row an event row.
    Row r{.code = "c" + std::to_string(i % 500), .day = i / 500, .count = i};
    // As 500 is even, an odd i always has an odd code number: c1 has only event rows, c2 only
    // counter rows. The keys are already distinct by code and day; i = 12345, for example, is c345
    // on day 24.
    if (i % 2 == 1) {
      r.source = clickagg::SourceEvent;
      r.country = "SE";
      r.referrer = "https://ref.example/";
    }
    // Ends at 0 + 1 + ... + 19999 = 199990000, the value that the database's own sum must match.
    total += i;
    rows.push_back(std::move(r));
  }
  CountingClient counted(client());
  ASSERT_THAT(Upsert(rows, &counted.client), IsOk());
  ASSERT_EQ(counted.Statements(), 1u);
  // Eight parameters, one array per column, whatever the number of rows.
  const auto& [text, args] = counted.driver->statements[0];
  // The six key columns, count and updated_at; the id is left to the database.
  EXPECT_EQ(args, 8u);
  EXPECT_THAT(text, HasSubstr("INSERT INTO \"click_aggs\" ("));
  EXPECT_THAT(text, HasSubstr(") SELECT * FROM unnest($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT "
                              "(\"code\", \"day\", \"node\", \"source\", \"country\", "
                              "\"referrer\") DO UPDATE SET \"count\" = \"excluded\".\"count\", "
                              "\"updated_at\" = \"excluded\".\"updated_at\" RETURNING \"id\""));
  EXPECT_EQ(Rows(), kRows);
  std::vector<ScannedRow> sum;
  ASSERT_THAT(client().ClickAgg.Query().Aggregate(As(Sum("count"), "sum")).Scan(ctx(), &sum),
              IsOk());
  ASSERT_EQ(sum.size(), 1u);
  // The sum arrives as decimal text, not as an integer, so the total is turned into text for the
  // comparison.
  EXPECT_EQ(*sum[0].Get("sum"), Value(std::to_string(total)));

  // The same rows again replace, never add.
  ASSERT_THAT(Upsert(rows), IsOk());
  // An unchanged row count shows that the conflict clause matched, and the unchanged sum below
  // that counts were replaced; adding them would have doubled the sum to 399980000.
  EXPECT_EQ(Rows(), kRows);
  ASSERT_THAT(client().ClickAgg.Query().Aggregate(As(Sum("count"), "sum")).Scan(ctx(), &sum),
              IsOk());
  EXPECT_EQ(*sum[0].Get("sum"), Value(std::to_string(total)));
}

TEST_F(ClickAggStoreTest, BulkSaveReturnsRecordsInRowOrderWithTheirIDs) {
  std::vector<ClickAggCreate> builders;
  builders.reserve(3);
  // The rows differ only in code and count, which both follow from the index, so a swapped pair is
  // noticed below.
  for (int i = 0; i < 3; ++i)
    builders.push_back(Builder(client(), {.code = "c" + std::to_string(i), .count = i}));
  ZV_ASSERT_OK_AND_ASSIGN(std::vector<ClickAgg> saved,
                          client().ClickAgg.CreateBulk(std::move(builders)).Save(ctx()));
  ASSERT_EQ(saved.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ClickAgg& a = saved[static_cast<size_t>(i)];
    // Fetching by the returned id ties each id to its input row; comparing the saved records alone
    // would not prove that the ids belong to them.
    ZV_ASSERT_OK_AND_ASSIGN(ClickAgg got, client().ClickAgg.Get(ctx(), a.id));
    EXPECT_EQ(got.code, "c" + std::to_string(i));
    EXPECT_EQ(got.count, i);
    EXPECT_EQ(got.country, "");
    // The builders set no updated_at, so this compares the default put into the returned record
    // with the one stored.
    EXPECT_EQ(got.updated_at, a.updated_at);
    EXPECT_EQ(got.day, Midnight(0));
  }
}

TEST_F(ClickAggStoreTest, SecondUpsertReplacesCountsAndUpdatedAt) {
  ASSERT_THAT(Upsert({{.code = "a", .count = 7}, {.code = "b", .count = 3}}), IsOk());
  // Ordered by code, so that position 0 is "a" and position 1 is "b" in both readings.
  std::vector<ClickAgg> first = client().ClickAgg.Query().Order(Asc("code")).AllX(ctx());
  ASSERT_EQ(first.size(), 2u);

  ASSERT_THAT(Upsert({{.code = "a", .count = 5}, {.code = "b", .count = 30}}), IsOk());
  std::vector<ClickAgg> second = client().ClickAgg.Query().Order(Asc("code")).AllX(ctx());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].count, 5);  // a lower count is stored as it comes
  EXPECT_EQ(second[1].count, 30);
  for (size_t i = 0; i < 2; ++i) {
    // The same id shows that the row was updated in place and not removed and inserted again.
    EXPECT_EQ(second[i].id, first[i].id);
    // Equality is allowed, because both writes may read the same time from the clock.
    EXPECT_GE(second[i].updated_at, first[i].updated_at);
  }

  // The incoming updated_at replaces the stored one, also when it is the earlier of the two.
  const Time late = Midnight(0) + std::chrono::hours(5);
  const Time early = Midnight(0) + std::chrono::hours(1);
  // The row's other fields keep their defaults, so its key is that of the "a" row stored above and
  // the write updates that row.
  auto with_time = [&](int64_t count, Time at) {
    std::vector<ClickAggCreate> rows = {
        Builder(client(), {.code = "a", .count = count}).SetUpdatedAt(at)};
    return client()
        .ClickAgg.CreateBulk(std::move(rows))
        .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
        .UpdateCount()
        .UpdateUpdatedAt()
        .Exec(ctx());
  };
  ASSERT_THAT(with_time(8, late), IsOk());
  // The order matters: 05:00 is stored first and 01:00 second. Keeping the later of the two times
  // would leave 05:00 and fail the check below.
  ASSERT_THAT(with_time(9, early), IsOk());
  ZV_ASSERT_OK_AND_ASSIGN(ClickAgg a, client().ClickAgg.Get(ctx(), first[0].id));
  EXPECT_EQ(a.count, 9);
  EXPECT_EQ(a.updated_at, early);
}

TEST_F(ClickAggStoreTest, KeysDifferingInCountryOrReferrerStayDistinct) {
  // Same code, day and node throughout. The first two rows differ only in source, the others in
  // country or referrer, so each part has to count in the key, with an empty text as a value of
  // its own.
  ASSERT_THAT(
      Upsert({
          {.code = "a", .count = 10},
          {.code = "a", .source = clickagg::SourceEvent, .country = "", .referrer = "", .count = 4},
          {.code = "a", .source = clickagg::SourceEvent, .country = "SE", .count = 3},
          {.code = "a",
           .source = clickagg::SourceEvent,
           .country = "SE",
           .referrer = "r",
           .count = 2},
          {.code = "a",
           .source = clickagg::SourceEvent,
           .country = "NO",
           .referrer = "r",
           .count = 1},
      }),
      IsOk());
  EXPECT_EQ(Rows(), 5);
}

TEST_F(ClickAggStoreTest, TextsSurviveTheArrayParametersUnchanged) {
  // Texts that have a meaning in PostgreSQL's array notation or in SQL: the bare word NULL, the
  // empty text, commas, braces, quotes, backslashes, outer spaces, multi-byte characters, a line
  // break and a statement end. Each must arrive as plain data.
  const std::vector<std::string> kReferrers = {
      "NULL",        "",
      "a,b",         "{x}",
      "say \"hi\"",  "back\\slash",
      " padded ",    "\xc3\xa5\xc3\xa4\xc3\xb6/\xe2\x82\xac",
      "line\nbreak", "'; DROP TABLE click_aggs; --"};
  std::vector<Row> rows;
  rows.reserve(kReferrers.size());
  for (const std::string& r : kReferrers) {
    // Only the referrer tells these keys apart, so the list must not hold a text twice; the bulk
    // would be refused as having duplicate keys.
    rows.push_back({.code = "a", .source = clickagg::SourceEvent, .referrer = r, .count = 1});
  }
  ASSERT_THAT(Upsert(rows), IsOk());
  std::vector<std::string> stored;
  // Ids follow the row order of the bulk, so ordering by id lines the texts up with the input.
  for (const ClickAgg& a : client().ClickAgg.Query().Order(Asc("id")).AllX(ctx())) {
    stored.push_back(a.referrer);
  }
  EXPECT_EQ(stored, kReferrers);
}

TEST_F(ClickAggStoreTest, DuplicateKeysInOneBulkAreRefusedBeforeSending) {
  CountingClient counted(client());
  // Rows 0 and 3 share all six key columns; their different counts play no part. Row 2 has the
  // same code but another source, so it is no duplicate.
  auto r = Upsert({{.code = "a", .count = 1},
                   {.code = "b", .count = 2},
                   {.code = "a", .source = clickagg::SourceEvent, .count = 3},
                   {.code = "a", .count = 4}},
                  &counted.client);
  ASSERT_FALSE(r.ok());
  const auto* v = As<ValidationError>(r.error());
  ASSERT_NE(v, nullptr) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "store: rows 0 and 3 of one ClickAggCreateBulk have the same conflict key (code, day, "
            "node, source, country, referrer); a row can be written only once per statement");
  // PostgreSQL would refuse a second update of the same row in one statement as well; the check
  // comes earlier and can name the two rows.
  EXPECT_EQ(counted.Statements(), 0u);
  EXPECT_EQ(Rows(), 0);

  // Under DO NOTHING a repeated key is simply skipped by the database.
  std::vector<ClickAggCreate> builders = {Builder(client(), {.code = "a", .count = 1}),
                                          Builder(client(), {.code = "a", .count = 2})};
  ASSERT_THAT(client()
                  .ClickAgg.CreateBulk(std::move(builders))
                  .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
                  .DoNothing()
                  .Exec(ctx()),
              IsOk());
  // The two builders differ only in count, so one row is left. Which count it holds is not
  // checked.
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ClickAggStoreTest, ARowThatFailsItsCheckFailsTheWholeCall) {
  // One character but two bytes, which tells a limit in bytes from one in characters.
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    const char* what;
    Row bad;
    std::string field, text;
  };
  const std::string less = "value is less than the required length";
  const std::string greater = "value is greater than the required length";
  // Lengths are measured in bytes. The accented letter plus "a" is 2 characters but 3 bytes and
  // exceeds the country's limit of 2; 300 such letters are 600 bytes and exceed the referrer's
  // 512.
  const Case kCases[] = {
      {"source",
       {.code = "a", .source = clickagg::Source("click")},
       "source",
       "store: validator failed for field \"ClickAgg.source\": clickagg: invalid enum value for "
       "source field: \"click\""},
      {"empty code",
       {.code = ""},
       "code",
       "store: validator failed for field \"ClickAgg.code\": " + less},
      {"empty node",
       {.code = "a", .node = ""},
       "node",
       "store: validator failed for field \"ClickAgg.node\": " + less},
      {"country of 3 bytes",
       {.code = "a", .country = "SEE"},
       "country",
       "store: validator failed for field \"ClickAgg.country\": " + greater},
      {"country of 3 bytes in 2 characters",
       {.code = "a", .country = two_byte + "a"},
       "country",
       "store: validator failed for field \"ClickAgg.country\": " + greater},
      {"referrer of 513 bytes",
       {.code = "a", .referrer = std::string(513, 'r')},
       "referrer",
       "store: validator failed for field \"ClickAgg.referrer\": " + greater},
      {"referrer of 300 two-byte characters",
       {.code = "a",
        .referrer =
            [&] {
              // The fill constructor of std::string repeats a single byte, so the two-byte
              // character has to be appended in a loop.
              std::string s;
              for (int i = 0; i < 300; ++i) s += two_byte;
              return s;
            }()},
       "referrer",
       "store: validator failed for field \"ClickAgg.referrer\": " + greater},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The bad row comes last, after two good ones, so an empty table afterwards shows that the
    // rows before it were not written either.
    testutil::ExpectInvalid(
        Upsert({{.code = "ok1", .count = 1}, {.code = "ok2", .count = 2}, c.bad}), c.field, c.text);
    EXPECT_EQ(Rows(), 0);
  }
  // The limits themselves pass: 2 bytes of country (one two-byte character too) and 512 of
  // referrer.
  ASSERT_THAT(Upsert({{.code = "a", .country = "SE", .referrer = std::string(512, 'r')},
                      {.code = "b", .country = two_byte},
                      {.code = "c", .count = -4}}),
              IsOk());
  // All three rows are stored, including the one with count -4: a negative count passes the
  // checks.
  EXPECT_EQ(Rows(), 3);
}

TEST_F(ClickAggStoreTest, BulkUpsertOptionRefusals) {
  std::vector<ClickAggCreate> none = {Builder(client(), {.code = "a"})};
  // A conflict clause with no options at all is refused, rather than taken as a plain insert.
  auto missing = client().ClickAgg.CreateBulk(std::move(none)).OnConflict({}).Exec(ctx());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "store: missing options for ClickAggCreateBulk.OnConflict");

  std::vector<ClickAggCreate> own = {Builder(client(), {.code = "a"}),
                                     Builder(client(), {.code = "b"}),
                                     Builder(client(), {.code = "c"})};
  // Gives the third builder a conflict clause of its own. The error names it by its index from
  // zero, hence "builder 2".
  own[2].OnConflictColumns({"code"});
  // The bulk has its own clause and action, so the clause on the single builder is what gets
  // refused.
  auto per_row = client()
                     .ClickAgg.CreateBulk(std::move(own))
                     .OnConflictColumns({"code"})
                     .UpdateCount()
                     .Exec(ctx());
  ASSERT_FALSE(per_row.ok());
  EXPECT_EQ(per_row.error().message(),
            "store: OnConflict was set for builder 2. Set it on the ClickAggCreateBulk instead");

  // A target without an action is refused when the statement is built.
  std::vector<ClickAggCreate> target_only = {Builder(client(), {.code = "a"})};
  // Neither an update nor DoNothing is chosen here. Only the failure is checked, not its text.
  EXPECT_FALSE(client()
                   .ClickAgg.CreateBulk(std::move(target_only))
                   .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
                   .Exec(ctx())
                   .ok());
  EXPECT_EQ(Rows(), 0);

  // No rows: no statement and no error.
  CountingClient counted(client());
  // An empty flush thus counts as a success, and callers need no check of their own for an empty
  // list.
  EXPECT_THAT(Upsert({}, &counted.client), IsOk());
  EXPECT_EQ(counted.Statements(), 0u);
}

TEST_F(ClickAggStoreTest, ExistingKeyWithoutConflictClauseIsAConstraintError) {
  ASSERT_THAT(Upsert({{.code = "a", .count = 1}}), IsOk());
  // Same key as the stored row, as only the count differs and the count is not part of the key.
  std::vector<ClickAggCreate> builders = {Builder(client(), {.code = "a", .count = 2})};
  auto r = client().ClickAgg.CreateBulk(std::move(builders)).Save(ctx());
  ASSERT_FALSE(r.ok());
  // Callers can tell a key conflict by this test instead of by the message. Below, only the
  // store's own prefix of the text is compared, since what follows it is the database's wording.
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().message();
  EXPECT_THAT(r.error().message(),
              HasSubstr("store: constraint failed: insert nodes to table \"click_aggs\": "));
}

// A two-field record of the statistics: the grouped column under its key and the sum.
struct Group {
  std::string key;
  // Filled only when the groups are days; key stays empty then.
  Time day{};
  int64_t sum = 0;
  // Receives one column at a time. The name is compared only for "sum"; the grouped column is told
  // apart by its value type, so one record serves groups by day, code, country and referrer.
  Result<void> AssignColumn(std::string_view name, const Value& v) {
    // Has to come first: the sum would otherwise fall through to the last line and end up in key.
    if (name == "sum") return detail::ConvertScalar(v, &sum);
    if (const auto* t = std::get_if<Time>(&v)) {
      day = *t;
      return Ok();
    }
    return detail::ConvertScalar(v, &key);
  }
};

TEST_F(ClickAggStoreTest, GroupedSumsUnderTheStatisticsPredicates) {
  ASSERT_THAT(
      Upsert({
          {.code = "a", .day = 0, .count = 5},
          {.code = "a", .day = 0, .node = "edge-2", .count = 6},
          {.code = "a", .day = 1, .count = 7},
          {.code = "a", .day = 9, .count = 100},  // before the window
          {.code = "b", .day = 1, .count = 20},
          {.code = "a",
           .day = 0,
           .source = clickagg::SourceEvent,
           .country = "SE",
           .referrer = "r1",
           .count = 2},
          {.code = "a",
           .day = 1,
           .source = clickagg::SourceEvent,
           .country = "SE",
           .referrer = "r2",
           .count = 3},
          {.code = "a",
           .day = 1,
           .source = clickagg::SourceEvent,
           .country = "NO",
           .referrer = "r1",
           .count = 4},
          {.code = "b", .day = 0, .source = clickagg::SourceEvent, .country = "NO", .count = 50},
      }),
      IsOk());
  // The window takes in days 0 to 6. The row of 9 days ago, with its count of 100, lies outside
  // and would stand out in a total.
  Time window = Midnight(6);
  // Groups come back in no fixed order, so they are put into a map before comparison. A failed
  // scan is reported by EXPECT, since a fatal assertion cannot leave a lambda that returns a
  // value.
  auto sums = [&](const std::vector<predicate::ClickAgg>& ps, const std::string& column) {
    std::vector<Group> groups;
    auto r = client()
                 .ClickAgg.Query()
                 .Where(ps)
                 .GroupBy(column)
                 .Aggregate(As(Sum("count"), "sum"))
                 .Scan(ctx(), &groups);
    EXPECT_THAT(r, IsOk());
    std::map<std::string, int64_t> out;
    // For days the map key is the formatted time, because key is empty in those groups.
    for (const Group& g : groups) out[column == "day" ? FormatRFC3339(g.day) : g.key] = g.sum;
    return out;
  };
  const std::string d0 = FormatRFC3339(Midnight(0)), d1 = FormatRFC3339(Midnight(1));
  using M = std::map<std::string, int64_t>;
  // Day 0 adds up both nodes, 5 + 6 = 11; day 1 has 7. Event rows and code "b" are filtered out.
  EXPECT_EQ(sums({clickagg::Code("a"), clickagg::DayGTE(window),
                  clickagg::SourceEQ(clickagg::SourceCounter)},
                 "day"),
            (M{{d0, 11}, {d1, 7}}));
  // SE is 2 + 3 = 5 over two days and NO is 4; the 50 from NO belongs to code "b" and must not
  // appear.
  EXPECT_EQ(sums({clickagg::Code("a"), clickagg::DayGTE(window),
                  clickagg::SourceEQ(clickagg::SourceEvent)},
                 "country"),
            (M{{"SE", 5}, {"NO", 4}}));
  // The same three event rows grouped the other way: r1 is 2 + 4 = 6 across two countries, r2 is
  // 3.
  EXPECT_EQ(sums({clickagg::Code("a"), clickagg::DayGTE(window),
                  clickagg::SourceEQ(clickagg::SourceEvent)},
                 "referrer"),
            (M{{"r1", 6}, {"r2", 3}}));
  // Without a code predicate both codes appear: "a" with 5 + 6 + 7 = 18 and "b" with 20.
  EXPECT_EQ(sums({clickagg::DayGTE(window), clickagg::SourceEQ(clickagg::SourceCounter)}, "code"),
            (M{{"a", 18}, {"b", 20}}));
  // A code without rows gives no groups and no error, not a group with sum 0.
  EXPECT_EQ(sums({clickagg::Code("zz"), clickagg::DayGTE(window)}, "day"), M{});

  std::vector<Group> groups;
  // An unknown column to group by is a ValidationError that carries the column's name.
  auto bad_group = client()
                       .ClickAgg.Query()
                       .GroupBy("clicks")
                       .Aggregate(As(Sum("count"), "sum"))
                       .Scan(ctx(), &groups);
  ASSERT_FALSE(bad_group.ok());
  EXPECT_EQ(bad_group.error().message(), "store: invalid field \"clicks\" for query");
  ASSERT_NE(As<ValidationError>(bad_group.error()), nullptr);
  EXPECT_EQ(As<ValidationError>(bad_group.error())->Name, "clicks");

  // An unknown column inside an aggregate fails with another message, which names the table as
  // well.
  auto bad_sum = client()
                     .ClickAgg.Query()
                     .GroupBy("day")
                     .Aggregate(As(Sum("clicks"), "sum"))
                     .Scan(ctx(), &groups);
  ASSERT_FALSE(bad_sum.ok());
  EXPECT_THAT(bad_sum.error().message(),
              HasSubstr("unknown column \"clicks\" for table \"click_aggs\""));
}

TEST_F(ClickAggStoreTest, FirstByNewestUpdate) {
  // Unlike a grouped read, First treats an empty result as an error, and callers can recognize it
  // with IsNotFound.
  auto missing =
      client().ClickAgg.Query().Where(clickagg::Code("a")).Order(Desc("updated_at")).First(ctx());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "store: click_agg not found");

  Time t0 = Now() - std::chrono::hours(3);
  // Stores one row with a chosen updated_at, so that the test does not depend on how fast the
  // inserts follow each other.
  auto at = [&](const Row& r, Time t) { return Builder(client(), r).SetUpdatedAt(t).Save(ctx()); };
  // The rows of "a" inside the window get t0, t0 + 2h and t0 + 1h in this order, so the newest is
  // neither the first nor the last one inserted.
  ASSERT_THAT(at({.code = "a", .day = 1}, t0), IsOk());
  ASSERT_THAT(at({.code = "a", .day = 0, .source = clickagg::SourceEvent, .country = "SE"},
                 t0 + std::chrono::hours(2)),
              IsOk());
  ASSERT_THAT(at({.code = "a", .day = 0}, t0 + std::chrono::hours(1)), IsOk());
  ASSERT_THAT(at({.code = "a", .day = 20}, t0 + std::chrono::hours(5)),
              IsOk());  // before the window
  ASSERT_THAT(at({.code = "b", .day = 0}, t0 + std::chrono::hours(9)), IsOk());

  // Both predicates are needed for the result: without the day limit the row at t0 + 5h would win,
  // and without the code that of "b" at t0 + 9h.
  ZV_ASSERT_OK_AND_ASSIGN(ClickAgg newest,
                          client()
                              .ClickAgg.Query()
                              .Where(clickagg::Code("a"), clickagg::DayGTE(Midnight(6)))
                              .Order(Desc("updated_at"))
                              .First(ctx()));
  EXPECT_EQ(newest.updated_at, t0 + std::chrono::hours(2));
  EXPECT_EQ(newest.source, clickagg::SourceEvent);
}

TEST_F(ClickAggStoreTest, AdditionsToTheCount) {
  ZV_ASSERT_OK_AND_ASSIGN(ClickAgg a, Builder(client(), {.code = "a", .count = 5}).Save(ctx()));
  // Repeated additions pile up in the builder and are written together: 5 + (3 + 4) = 12.
  ZV_ASSERT_OK_AND_ASSIGN(ClickAgg up,
                          client().ClickAgg.UpdateOneID(a.id).AddCount(3).AddCount(4).Save(ctx()));
  EXPECT_EQ(up.count, 12);
  EXPECT_GE(up.updated_at, a.updated_at);

  // On a conflict AddCount adds to the stored count; UpdateCount replaces it.
  ASSERT_THAT(Builder(client(), {.code = "a", .count = 5})
                  .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
                  .AddCount(5)
                  .Exec(ctx()),
              IsOk());
  // The stored 12 plus the 5 given to AddCount. The builder's own count of 5 would be used only if
  // the row were new.
  EXPECT_EQ(client().ClickAgg.GetX(ctx(), a.id).count, 17);
  ASSERT_THAT(Builder(client(), {.code = "a", .count = 5})
                  .OnConflictColumns({"code", "day", "node", "source", "country", "referrer"})
                  .UpdateCount()
                  .Exec(ctx()),
              IsOk());
  // Here the builder's count of 5 is the incoming value and replaces the stored 17.
  EXPECT_EQ(client().ClickAgg.GetX(ctx(), a.id).count, 5);

  // A bare change set without a builder: the calls below look only at its pending state, and none
  // of them saves it.
  ClickAggMutation m(client().config, Op::kUpdate);
  m.AddCount(3);
  m.AddCount(4);
  EXPECT_EQ(m.AddedCount(), 7);
  EXPECT_EQ(m.AddedFields(), (std::vector<std::string>{"count"}));
  // A pending addition is listed apart from the set fields, so code that looks only at Fields()
  // would miss it.
  EXPECT_TRUE(m.Fields().empty());
  // Setting the count drops the pending 7, so a value and an addition are not both sent for the
  // column.
  m.SetCount(1);
  EXPECT_EQ(m.Count(), 1);
  EXPECT_FALSE(m.AddedCount().has_value());
  // The generic setter does not convert: a text is refused for an integer field even if it reads
  // as a number.
  EXPECT_EQ(m.SetField("count", Value(std::string("1"))).error().message(),
            "unexpected type string for field count");
  EXPECT_EQ(m.AddField("node", Value(int64_t{1})).error().message(),
            "unknown ClickAgg numeric field node");
  EXPECT_EQ(m.ClearField("country").error().message(), "unknown ClickAgg nullable field country");
  // An old value exists only for one known row; an update by predicates may match many, so the
  // call is refused.
  EXPECT_EQ(m.OldCount(ctx()).error().message(),
            "OldCount is only allowed on UpdateOne operations");
}

TEST_F(ClickAggStoreTest, RecordTextAndNames) {
  ZV_ASSERT_OK_AND_ASSIGN(ClickAgg a, Builder(client(), {.code = "a", .count = 5}).Save(ctx()));
  EXPECT_THAT(a.String(), HasSubstr(", source=counter, country=, referrer=, count=5, updated_at="));
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text. The day's value is left out of both checks.
  EXPECT_EQ(a.String().rfind("ClickAgg(id=" + std::to_string(a.id) + ", code=a, day=", 0), 0u);

  EXPECT_THAT(clickagg::SourceValidator(clickagg::SourceEvent), IsOk());
  // Source values must match exactly: another case, a plural and the empty text are all refused.
  for (const char* bad : {"Counter", "events", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(clickagg::SourceValidator(clickagg::Source(bad)).ok());
  }
  EXPECT_TRUE(clickagg::ValidColumn("updated_at"));
  // Names are compared as a whole too: camel case, a trailing space or the table's own name does
  // not pass for a column.
  EXPECT_FALSE(clickagg::ValidColumn("updatedAt"));
  EXPECT_FALSE(clickagg::ValidColumn("count "));
  EXPECT_FALSE(clickagg::ValidColumn("click_aggs"));
}

}  // namespace
}  // namespace zv::store
