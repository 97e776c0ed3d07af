// The migration against a real PostgreSQL: the five tables as the database reports them
// (information_schema and pg_indexes, not our own descriptions), held against the columns'
// declarations and a few columns written out; a second run that changes nothing, what
// survives and what is recreated, and the database's own defaults and unique indexes.

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "store/pgtest_fixture.h"
#include "store/schema/schema.h"

namespace zv::store {
namespace {

using testutil::IsOk;

// Reads the live catalog as plain strings, so that a test can compare it with the declarations or
// with literals. Tests that alter tables put them back before they end, because the schema carries
// over from one test to the next.
class SchemaTest : public StoreTest {
 protected:
  // "column type NULL|NOT NULL default" per column, in column order.
  static std::vector<std::string> Columns(const std::string& table) {
    // The ordinal order matters: callers compare whole lists and also pick columns by index, such
    // as the id at 0.
    auto rows = store_pool().Query(
        ctx(),
        "SELECT column_name, data_type, is_nullable, coalesce(column_default, ''), is_identity "
        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
        "ORDER BY ordinal_position",
        {table});
    std::vector<std::string> out;
    EXPECT_THAT(rows, IsOk());
    // A failed query is recorded by the expectation above and gives an empty list. ASSERT_THAT
    // cannot be used here, as it needs a function that returns void.
    if (!rows.ok()) return out;
    for (pg::Row r : *rows) {
      std::string s = std::string(r.Text(0)) + " " + std::string(r.Text(1)) +
                      (r.Text(2) == "YES" ? " NULL" : " NOT NULL");
      // The query's coalesce turns a missing default into an empty string, so a column without one
      // gets no DEFAULT part. The empty-text default still shows, since PostgreSQL reports it as
      // ''::character varying.
      if (!r.Text(3).empty()) s += " DEFAULT " + std::string(r.Text(3));
      if (r.Text(4) == "YES") s += " IDENTITY";
      out.push_back(s);
    }
    return out;
  }
  // Gives the full CREATE INDEX text from the catalog, so uniqueness, column order and access
  // method are all part of a comparison. Indexes behind primary keys and unique constraints are
  // listed too.
  static std::vector<std::string> Indexes(const std::string& table) {
    auto rows = store_pool().Query(
        ctx(),
        "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND "
        "tablename = $1 ORDER BY indexname",
        {table});
    std::vector<std::string> out;
    EXPECT_THAT(rows, IsOk());
    if (!rows.ok()) return out;
    for (pg::Row r : *rows) out.emplace_back(r.Text(0));
    return out;
  }
  // The statements a migration would run now, as text and without running them. An empty string
  // therefore means that the database already matches the declarations.
  static std::string WriteTo() {
    std::ostringstream out;
    EXPECT_THAT(client().Schema.WriteTo(ctx(), out), IsOk());
    return out.str();
  }
};

// The type names as information_schema spells them; the short forms timestamptz and varchar would
// never match.
const std::string kTz = "timestamp with time zone";
const std::string kVc = "character varying";

// The columns of `table` as Columns() should find them, from their declarations: the type of
// each kind, NULL where the column is optional, the declared database default.
std::vector<std::string> Declared(std::string_view table) {
  // Stays empty for a table that no entity declares, so a misspelt name in a test shows up as a
  // mismatch with the real columns.
  std::vector<std::string> out;
  for (const schema::Entity* e : schema::Entities()) {
    if (e->table != table) continue;
    for (const schema::Field& f : e->columns) {
      std::string type;
      // Text and enumerations share one database type, so the permitted values of an enumeration
      // are not visible in this comparison.
      switch (f.kind) {
        case schema::Kind::kInt64:
          type = "bigint";
          break;
        case schema::Kind::kTime:
          type = kTz;
          break;
        case schema::Kind::kString:
        case schema::Kind::kEnum:
          type = kVc;
          break;
        case schema::Kind::kBool:
          type = "boolean";
          break;
        case schema::Kind::kJSON:
          type = "jsonb";
          break;
      }
      // The parts must come in the same order as in Columns(): name, type, null rule, default,
      // identity. The two lists are compared as plain strings.
      std::string s =
          std::string(f.column) + " " + type + (f.Has(schema::kOptional) ? " NULL" : " NOT NULL");
      // The default is appended as declared, so it has to be written the way PostgreSQL reports
      // it, cast included: 'full'::character varying, not just 'full'.
      if (!f.db_default.empty()) s += " DEFAULT " + f.db_default;
      if (f.Has(schema::kIdentity)) s += " IDENTITY";
      out.push_back(std::move(s));
    }
  }
  return out;
}

TEST_F(SchemaTest, CreatesTheFiveTablesAndTheirTotals) {
  // Lists whatever is in the current schema, so a leftover table from another test fails the
  // comparison just as a missing one does.
  auto tables = store_pool().Query(ctx(),
                                   "SELECT table_name FROM information_schema.tables WHERE "
                                   "table_schema = current_schema() ORDER BY table_name");
  ASSERT_THAT(tables, IsOk());
  std::vector<std::string> names;
  for (pg::Row r : *tables) names.emplace_back(r.Text(0));
  // The five, the running click totals beside them (store/click_totals.h) and the links'
  // slotted totals.
  EXPECT_EQ(names,
            (std::vector<std::string>{"api_tokens", "audit_events", "click_aggs",
                                      "click_code_changes", "click_day_totals", "click_top_windows",
                                      "click_totals_state", "link_totals", "links", "nodes"}));

  // Each table's columns are its declarations' (Declared); the literal ones pin how the
  // declarations read columns.txt.
  struct Case {
    std::string table;
    // Only a sample, looked up with Contains; the complete list is checked against Declared().
    std::vector<std::string> some_columns;
    // The complete set, compared for equality: an index too many fails as well.
    std::vector<std::string> indexes;
  };
  const Case kCases[] = {
      {"links",
       {"id bigint NOT NULL IDENTITY", "code " + kVc + " NOT NULL", "title " + kVc + " NULL",
        "expires_at " + kTz + " NULL",
        "tracking " + kVc + " NOT NULL DEFAULT 'full'::character varying",
        "domain " + kVc + " NOT NULL DEFAULT 'zv.link'::character varying", "ref " + kVc + " NULL"},
       {"CREATE INDEX link_domain ON public.links USING btree (domain)",
        "CREATE UNIQUE INDEX link_ref ON public.links USING btree (ref)",
        "CREATE UNIQUE INDEX links_code_key ON public.links USING btree (code)",
        "CREATE UNIQUE INDEX links_pkey ON public.links USING btree (id)"}},
      {"nodes",
       {"id bigint NOT NULL IDENTITY", "update_time " + kTz + " NOT NULL",
        "enabled boolean NOT NULL DEFAULT true", "last_seen " + kTz + " NULL"},
       {"CREATE UNIQUE INDEX nodes_name_key ON public.nodes USING btree (name)",
        "CREATE UNIQUE INDEX nodes_pkey ON public.nodes USING btree (id)"}},
      {"click_aggs",
       {"source " + kVc + " NOT NULL", "country " + kVc + " NOT NULL DEFAULT ''::character varying",
        "count bigint NOT NULL DEFAULT 0", "updated_at " + kTz + " NOT NULL"},
       {"CREATE INDEX clickagg_code_day ON public.click_aggs USING btree (code, day)",
        "CREATE UNIQUE INDEX clickagg_code_day_node_source_country_referrer ON public.click_aggs "
        "USING btree (code, day, node, source, country, referrer)",
        "CREATE INDEX clickagg_day ON public.click_aggs USING btree (day)",
        "CREATE UNIQUE INDEX click_aggs_pkey ON public.click_aggs USING btree (id)"}},
      {"api_tokens",
       {"hash " + kVc + " NOT NULL", "scopes jsonb NOT NULL", "lookup_key " + kVc + " NULL"},
       {"CREATE UNIQUE INDEX api_tokens_hash_key ON public.api_tokens USING btree (hash)",
        "CREATE UNIQUE INDEX apitoken_lookup_key ON public.api_tokens USING btree (lookup_key)",
        "CREATE UNIQUE INDEX api_tokens_pkey ON public.api_tokens USING btree (id)"}},
      {"audit_events",
       {"target " + kVc + " NOT NULL", "create_time " + kTz + " NOT NULL"},
       {"CREATE UNIQUE INDEX audit_events_pkey ON public.audit_events USING btree (id)",
        "CREATE INDEX auditevent_create_time ON public.audit_events USING btree (create_time)",
        "CREATE INDEX auditevent_target ON public.audit_events USING btree (target)"}},
  };
  // Ties the cases to the declarations: a new entity without a case here stops the test.
  ASSERT_EQ(std::size(kCases), schema::Entities().size());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.table);
    const std::vector<std::string> got = Columns(c.table);
    // Both sides derive from different sources, the catalog and the declarations, so a column
    // missing on either side or in another place fails.
    EXPECT_EQ(got, Declared(c.table));
    for (const std::string& col : c.some_columns) EXPECT_THAT(got, ::testing::Contains(col));
    std::vector<std::string> want = c.indexes, got_indexes = Indexes(c.table);
    // Both lists are sorted again by their full text, because the query orders by index name under
    // the database's collation and the literals follow no fixed order.
    std::sort(want.begin(), want.end());
    std::sort(got_indexes.begin(), got_indexes.end());
    EXPECT_EQ(got_indexes, want);
  }
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  // The fixture's database is already migrated, so the plan is empty even before the explicit run;
  // the run must then succeed with nothing to do.
  EXPECT_EQ(WriteTo(), "");
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  EXPECT_EQ(WriteTo(), "");
}

TEST_F(SchemaTest, ExtraColumnsAndIndexesSurviveAndMissingOnesReturn) {
  // The index needs the extra column, so the column is added first.
  ASSERT_THAT(store_pool().Exec(ctx(), "ALTER TABLE links ADD COLUMN extra integer"), IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "CREATE INDEX links_extra ON links (extra)"), IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP INDEX link_ref"), IsOk());
  // The plan names only the missing index. The extra column and its index give no statement,
  // neither a drop nor a change.
  EXPECT_EQ(WriteTo(), "CREATE UNIQUE INDEX \"link_ref\" ON \"links\" (\"ref\");\n");
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  auto cols = Columns("links");
  // PostgreSQL appends an added column, so the extra one is last, and it has to be still there
  // after the migration.
  EXPECT_EQ(cols.back(), "extra integer NULL");
  auto idx = Indexes("links");
  EXPECT_NE(std::find(idx.begin(), idx.end(),
                      "CREATE INDEX links_extra ON public.links USING btree (extra)"),
            idx.end());
  EXPECT_NE(std::find(idx.begin(), idx.end(),
                      "CREATE UNIQUE INDEX link_ref ON public.links USING btree (ref)"),
            idx.end());
  EXPECT_EQ(WriteTo(), "");
  // The index goes first: dropping the column would take the index with it, and a later DROP INDEX
  // would then fail.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP INDEX links_extra"), IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "ALTER TABLE links DROP COLUMN extra"), IsOk());
}

TEST_F(SchemaTest, AChangedDefaultAndNullRuleAreRestored) {
  // Two kinds of drift on one table: a default that went missing and a null rule that became
  // stricter. The empty plan at the end shows that one run settles both.
  ASSERT_THAT(store_pool().Exec(ctx(), "ALTER TABLE nodes ALTER COLUMN enabled DROP DEFAULT"),
              IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "ALTER TABLE nodes ALTER COLUMN health SET NOT NULL"),
              IsOk());
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  EXPECT_EQ(WriteTo(), "");
}

// Each change made behind the migration's back, the statements that undo it, and the
// database as the migration left it.
TEST_F(SchemaTest, EachDriftGetsItsOwnStatement) {
  struct Case {
    // Run in order, since a later statement can depend on an earlier one, as the domain must exist
    // before a column takes it.
    std::vector<std::string> drift;
    // Compared as exact text, so the order of the statements counts too.
    std::string plan;
    std::vector<std::string> cleanup;  // for a drift the migration rightly leaves alone
  };
  // The click_aggs case drifts count, country and day in that order, yet its plan repairs day,
  // country and count: the plan does not follow the order of the damage. In the index case,
  // clickagg_day exists but is unique where it should not be, so it is dropped and created again
  // under the same name, while nodes_name_key is simply missing and only needs creating.
  const Case kCases[] = {
      {{"ALTER TABLE links ALTER COLUMN title TYPE text"},
       "ALTER TABLE \"links\" ALTER COLUMN \"title\" TYPE character varying USING "
       "\"title\"::character varying;\n",
       {}},
      // A length or a precision makes another type: the declared columns have neither.
      {{"ALTER TABLE links ALTER COLUMN title TYPE character varying(10)",
        "ALTER TABLE links ALTER COLUMN expires_at TYPE timestamp(3) with time zone"},
       "ALTER TABLE \"links\" ALTER COLUMN \"title\" TYPE character varying USING "
       "\"title\"::character varying;\n"
       "ALTER TABLE \"links\" ALTER COLUMN \"expires_at\" TYPE timestamp with time zone USING "
       "\"expires_at\"::timestamp with time zone;\n",
       {}},
      {{"ALTER TABLE click_aggs ALTER COLUMN count SET DEFAULT 7",
        "ALTER TABLE click_aggs ALTER COLUMN country DROP DEFAULT",
        "ALTER TABLE click_aggs ALTER COLUMN day DROP NOT NULL"},
       "ALTER TABLE \"click_aggs\" ALTER COLUMN \"day\" SET NOT NULL;\n"
       "ALTER TABLE \"click_aggs\" ALTER COLUMN \"country\" SET DEFAULT ''::character varying;\n"
       "ALTER TABLE \"click_aggs\" ALTER COLUMN \"count\" SET DEFAULT 0;\n",
       {}},
      {{"DROP INDEX clickagg_day", "CREATE UNIQUE INDEX clickagg_day ON click_aggs (day)",
        "DROP INDEX nodes_name_key"},
       "DROP INDEX \"clickagg_day\";\nCREATE INDEX \"clickagg_day\" ON \"click_aggs\" (\"day\");\n"
       "CREATE UNIQUE INDEX \"nodes_name_key\" ON \"nodes\" (\"name\");\n",
       {}},
      // A domain over the declared type counts as that type.
      {{"CREATE DOMAIN title_text AS character varying",
        "ALTER TABLE links ALTER COLUMN title TYPE title_text"},
       "",
       {"ALTER TABLE links ALTER COLUMN title TYPE character varying", "DROP DOMAIN title_text"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    // Each case starts from the schema the previous one left, so a statement that fails ends the
    // test rather than letting later cases compare against a half-made drift.
    for (const std::string& s : c.drift) ASSERT_THAT(store_pool().Exec(ctx(), s), IsOk()) << s;
    EXPECT_EQ(WriteTo(), c.plan);
    ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
    // The domain can be dropped only after the title column has gone back to its plain type, hence
    // the order within the cleanup list.
    for (const std::string& s : c.cleanup) ASSERT_THAT(store_pool().Exec(ctx(), s), IsOk()) << s;
    EXPECT_EQ(WriteTo(), "");
  }
  // Title is still the sixth column after all the type changes, so it was altered in place. A
  // column dropped and added again would have moved to the end.
  EXPECT_EQ(Columns("links")[5], "title " + kVc + " NULL");
}

// An id column that lost its identity (or got a sequence default in its place) and its
// primary key gets both back, and the next row the store writes gets the next free id.
TEST_F(SchemaTest, AnIdWithoutItsIdentityOrKeyGetsThemBack) {
  // An id given explicitly does not advance the identity's sequence, so 41 is a number that only a
  // look at the rows can reveal. The new identity has to start above it.
  ASSERT_THAT(store_pool().Exec(ctx(),
                                "INSERT INTO nodes (id, create_time, update_time, name, dsn) "
                                "VALUES (41, now(), now(), 'old', 'd')"),
              IsOk());
  // The two tables lose their identity differently: nodes is left with no default and no key,
  // click_aggs with a sequence default. The identity is dropped before the default is set, because
  // PostgreSQL refuses a default on an identity column.
  for (const char* s : {
           "ALTER TABLE nodes ALTER COLUMN id DROP IDENTITY",
           "ALTER TABLE nodes DROP CONSTRAINT nodes_pkey",
           "ALTER TABLE click_aggs ALTER COLUMN id DROP IDENTITY",
           "CREATE SEQUENCE click_aggs_serial",
           "ALTER TABLE click_aggs ALTER COLUMN id SET DEFAULT nextval('click_aggs_serial')",
       }) {
    ASSERT_THAT(store_pool().Exec(ctx(), s), IsOk()) << s;
  }
  // Each identity comes after the step that clears the sequences the column owns.
  std::string plan = WriteTo();
  // The opening of the step that clears owned sequences. Those lines are counted and checked by
  // fragment, so that the rest of the plan can be compared word for word.
  const std::string kDisown = "DO $$DECLARE s regclass; BEGIN FOR s IN SELECT ";
  std::string without;
  int disowned = 0;
  std::istringstream lines(plan);
  // Works line by line, which relies on each such step being written on a single line.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kDisown)) {
      ++disowned;
      continue;
    }
    // getline removes the line end, so it is put back for the comparison with the literal plan.
    without += line + "\n";
  }
  // One for click_aggs and one for nodes; the finds below tell which table each belongs to.
  EXPECT_EQ(disowned, 2) << plan;
  EXPECT_NE(plan.find("'\"click_aggs\"'::regclass AND a.attname = 'id'"), std::string::npos);
  EXPECT_NE(plan.find("'\"nodes\"'::regclass AND a.attname = 'id'"), std::string::npos);
  // The sequence default goes before the identity is added, as a column cannot have both. The
  // setval with false makes its argument the next id handed out: coalesce(max, 0) + 1 is 42 for
  // nodes with its row 41, and 1 for a table without rows.
  EXPECT_EQ(without,
            "ALTER TABLE \"click_aggs\" ALTER COLUMN \"id\" DROP DEFAULT;\n"
            "ALTER TABLE \"click_aggs\" ALTER COLUMN \"id\" ADD GENERATED BY DEFAULT AS IDENTITY;\n"
            "SELECT setval(pg_get_serial_sequence('\"click_aggs\"', 'id'), "
            "coalesce(max(\"id\"), 0) + 1, false) FROM \"click_aggs\";\n"
            "ALTER TABLE \"nodes\" ALTER COLUMN \"id\" ADD GENERATED BY DEFAULT AS IDENTITY;\n"
            "SELECT setval(pg_get_serial_sequence('\"nodes\"', 'id'), "
            "coalesce(max(\"id\"), 0) + 1, false) FROM \"nodes\";\n"
            "ALTER TABLE \"nodes\" ADD PRIMARY KEY (\"id\");\n");
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  EXPECT_EQ(WriteTo(), "");
  EXPECT_EQ(Columns("click_aggs")[0], "id bigint NOT NULL IDENTITY");
  EXPECT_EQ(Columns("nodes")[0], "id bigint NOT NULL IDENTITY");
  // The key comes back under its old name, although the plan's ADD PRIMARY KEY names none:
  // PostgreSQL derives nodes_pkey from the table.
  auto idx = Indexes("nodes");
  EXPECT_NE(std::find(idx.begin(), idx.end(),
                      "CREATE UNIQUE INDEX nodes_pkey ON public.nodes USING btree (id)"),
            idx.end());
  // Saves through the client without an id, so the number comes from the restored identity.
  auto made = client().Node.Create().SetName("new").SetDsn("d").Save(ctx());
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->id, 42);
  ASSERT_THAT(store_pool().Exec(ctx(), "DELETE FROM nodes"), IsOk());
  // This sequence was created on its own and belongs to no column, so the migration leaves it in
  // place and the test removes it. By now no default refers to it.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP SEQUENCE click_aggs_serial"), IsOk());
}

// A links table made by hand with a serial id, and rows that took their ids from it: the
// identity that replaces the serial goes on above them, and the serial's sequence is gone.
TEST_F(SchemaTest, ASerialIdBecomesAnIdentityAboveTheRowsItNumbered) {
  // The bigserial creates links_id_seq, and the 1000 rows take ids 1 to 1000 from it. The table
  // also lacks several declared columns, title and ref among them, which the migration has to add.
  for (const char* s : {
           "DROP TABLE links",
           "CREATE TABLE links (id bigserial PRIMARY KEY, create_time timestamptz NOT NULL, "
           "update_time timestamptz NOT NULL, code varchar NOT NULL UNIQUE, target_url varchar "
           "NOT NULL, tracking varchar NOT NULL DEFAULT 'full', domain varchar NOT NULL DEFAULT "
           "'zv.link')",
           "INSERT INTO links (create_time, update_time, code, target_url) "
           "SELECT now(), now(), 'old' || n, 'https://example.com/' FROM generate_series(1, 1000) "
           "n",
           // Another table that draws from the same sequence, which must keep it.
           "CREATE TABLE shares (id bigint DEFAULT nextval('links_id_seq'))",
       }) {
    ASSERT_THAT(store_pool().Exec(ctx(), s), IsOk()) << s;
  }
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  EXPECT_EQ(WriteTo(), "");
  EXPECT_EQ(Columns("links")[0], "id bigint NOT NULL IDENTITY");
  // The sequences that the column owns, and whether the serial's is still there.
  const std::string kSequences =
      "SELECT (SELECT count(*) FROM pg_depend d JOIN pg_class q ON q.oid = d.objid AND "
      "q.relkind = 'S' WHERE d.classid = 'pg_class'::regclass AND d.refobjid = "
      "'links'::regclass AND d.deptype IN ('a', 'i')), (SELECT count(*) FROM pg_class WHERE "
      "relkind = 'S' AND relname LIKE 'links\\_id\\_seq%')";
  // In pg_depend, 'a' marks a sequence owned by a column and 'i' one that belongs to an identity,
  // so the first count covers both kinds. The second goes by name: the identity's sequence cannot
  // take links_id_seq while the serial's still holds it, and gets a numbered variant that the
  // pattern also matches.
  auto owned = store_pool().Query(ctx(), kSequences);
  ASSERT_THAT(owned, IsOk());
  EXPECT_EQ((*owned)[0].Text(0), "1");  // the identity's
  EXPECT_EQ((*owned)[0].Text(1), "2");  // and the serial's, kept for the other table

  std::vector<int64_t> ids;
  for (int i = 0; i <= 20; ++i) {
    // The codes must differ from each other and from old1 to old1000, because code is unique.
    const std::string code = i == 0 ? "new1" : "r" + std::to_string(i);
    auto made =
        client().Link.Create().SetCode(code).SetTargetURL("https://example.com/").Save(ctx());
    ASSERT_THAT(made, IsOk()) << code;
    ids.push_back(made->id);
  }
  // 21 rows, i from 0 to 20, follow the 1000 existing ones without a gap: 1001 to 1021. An
  // identity starting at 1 would collide with the primary key on the first save.
  EXPECT_EQ(ids.front(), 1001);
  EXPECT_EQ(ids.back(), 1021);

  // Without another user the serial's sequence goes with its default.
  for (const char* s : {
           "DROP TABLE shares",
           "DROP TABLE links",
           "DROP SEQUENCE links_id_seq",
           "CREATE TABLE links (id bigserial PRIMARY KEY, create_time timestamptz NOT NULL, "
           "update_time timestamptz NOT NULL, code varchar NOT NULL UNIQUE, target_url varchar "
           "NOT NULL, tracking varchar NOT NULL DEFAULT 'full', domain varchar NOT NULL DEFAULT "
           "'zv.link')",
       }) {
    // The shares table goes first, as its default depends on links_id_seq. That sequence no longer
    // belongs to links, so dropping the table leaves it behind; it needs its own drop before the
    // new bigserial can use the name.
    ASSERT_THAT(store_pool().Exec(ctx(), s), IsOk()) << s;
  }
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
  auto gone = store_pool().Query(ctx(), kSequences);
  ASSERT_THAT(gone, IsOk());
  // One owned and one in total: the identity's sequence is the only one left.
  EXPECT_EQ((*gone)[0].Text(0), "1");
  EXPECT_EQ((*gone)[0].Text(1), "1");

  // The declared column order for the tests that follow.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP TABLE links"), IsOk());
  // The hand-made table got its missing columns appended at the end, so it is dropped and created
  // afresh; tests that compare column lists or use an index depend on the declared order.
  ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
}

TEST_F(SchemaTest, DatabaseDefaultsAndTheNullTolerantRef) {
  // Both rows leave ref null, and the unique index accepts them, since PostgreSQL treats nulls as
  // distinct from each other.
  ASSERT_THAT(store_pool().Exec(ctx(),
                                "INSERT INTO links (create_time, update_time, code, target_url) "
                                "VALUES (now(), now(), 'a', 'u'), (now(), now(), 'b', 'u')"),
              IsOk());
  // The insert is raw SQL and omits both columns, so the values can come only from the database's
  // defaults, not from the client.
  auto rows = store_pool().Query(ctx(), "SELECT tracking, domain FROM links WHERE code = 'a'");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0].Text(0), "full");
  EXPECT_EQ((*rows)[0].Text(1), schema::kDefaultLinkDomain);
  ASSERT_THAT(store_pool().Exec(ctx(), "UPDATE links SET ref = 'r' WHERE code = 'a'"), IsOk());
  auto dup = store_pool().Exec(ctx(), "UPDATE links SET ref = 'r' WHERE code = 'b'");
  // Stops here if the second 'r' was accepted, since there would be no error to examine below.
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(pg::IsUniqueViolation(dup.error()));
}

TEST_F(SchemaTest, ConcurrentMigrationsDoNotCollide) {
  // Both wait on the advisory lock; the second finds everything in place.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP TABLE audit_events"), IsOk());
  // Each migration writes its own result, so the two threads share no variable that both modify.
  Result<void> a = Ok(), b = Ok();
  // The thread only stores its result; the checks happen on the main thread, which runs the other
  // migration meanwhile.
  std::thread t([&] { a = client().Schema.Create(ctx()); });
  b = client().Schema.Create(ctx());
  // The join must come before a is read, or the read would race with the thread's write.
  t.join();
  EXPECT_THAT(a, IsOk());
  EXPECT_THAT(b, IsOk());
  // Success of both calls is not enough: the dropped table and its indexes must also be complete,
  // with nothing left to do.
  EXPECT_EQ(WriteTo(), "");
}

}  // namespace
}  // namespace zv::store
