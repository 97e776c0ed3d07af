// What the links listing reads besides the five tables, against a real PostgreSQL: the
// number of links that the database keeps, whoever writes and however, and the indexes of
// the listing's orders and text search, built beside the running system.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pg/pg.h"
#include "store/link/link.h"
#include "store/migrate/listing.h"
#include "store/pgtest_fixture.h"

namespace zv::store {
namespace {

using testutil::IsOk;

// Gives the first column of the first row as a number, or -1 when the query fails, returns no row
// or holds a value that does not read as an integer. Only the failed query is reported here; for
// the rest the caller's comparison has to notice the -1.
int64_t Scalar(pg::Querier& db, const std::string& sql) {
  auto rows = db.Query(Context::Background(), sql);
  EXPECT_THAT(rows, IsOk()) << sql;
  if (!rows.ok() || rows->size() == 0) return -1;
  auto n = (*rows)[0].Int64(0);
  return n.ok() ? *n : -1;
}

// Total sums the signed changes that the triggers wrote, while Count reads links itself and owes
// nothing to the triggers. Comparing the two is how these tests find a missed or doubled change.
int64_t Total(pg::Querier& db) { return Scalar(db, migrate::LinkTotalStatement().sql); }
int64_t Count(pg::Querier& db) { return Scalar(db, "SELECT count(*) FROM links"); }

// The links of `rows` rows, numbered from `from`: codes "s<n>", one title in fifty with the
// word "sprocket", one in two thousand with "Qzx", one in ten with an expiry.
std::string LoadSQL(int from, int rows) {
  // generate_series includes both ends, hence the -1: LoadSQL(100, 5) writes s100 to s104. Each
  // link is created one minute after the one before, so creation times within a load differ. Link
  // 2007 is titled "Rare Qzx 2007"; link 50 is "Spring sprocket 50" and expires nine days after
  // its creation.
  return fmt::format(
      "INSERT INTO links (create_time, update_time, code, target_url, title, expires_at) "
      "SELECT t, t, 's' || g, 'https://www.example.com/a/' || g, CASE WHEN g % 50 = 0 THEN "
      "'Spring sprocket ' || g WHEN g % 2000 = 7 THEN 'Rare Qzx ' || g ELSE 'Topic ' || (g % 97) "
      "END, CASE WHEN g % 10 = 0 THEN t + interval '9 days' END FROM generate_series({}, {}) g, "
      "LATERAL (SELECT timestamptz '2024-01-01' + g * interval '1 minute' AS t) x",
      from, from + rows - 1);
}

// The helpers are static so that the tests' lambdas can call them without capturing the fixture.
class ListingTest : public StoreTest {
 protected:
  static LinkCreate New(const std::string& code) {
    return client().Link.Create().SetCode(code).SetTargetURL("https://example.com/" + code);
  }
  // A failed ASSERT leaves only this function, so the calling test records the failure and still
  // goes on to its next line.
  static void Exec(const std::string& sql) {
    ASSERT_THAT(store_pool().Exec(ctx(), sql), IsOk()) << sql;
  }
  // Sorted by code, so that two results can be compared element by element.
  static std::vector<std::string> Codes(const std::vector<predicate::Link>& where) {
    auto all = client().Link.Query().Where(where).Order(Asc(link::FieldCode)).All(ctx());
    EXPECT_THAT(all, IsOk());
    return testutil::FieldOfEach(all, &Link::code);
  }
};

TEST_F(ListingTest, TheTotalFollowsEveryKindOfWrite) {
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  // The steps share one table and run in this order: later ones rely on the links that earlier
  // ones left, such as "a", "b1", "b3" and "b4".
  const Step kSteps[] = {
      {"one create", [] { ASSERT_THAT(New("a").Save(ctx()), IsOk()); }},
      {"a bulk create",
       [] {
         std::vector<LinkCreate> rows;
         rows.reserve(30);
         for (int i = 0; i < 30; ++i) rows.push_back(New(fmt::format("b{}", i)));
         ASSERT_THAT(client().Link.CreateBulk(std::move(rows)).Save(ctx()), IsOk());
       }},
      {"a plain INSERT of many", [] { Exec(LoadSQL(1, 500)); }},
      {"an INSERT whose conflicts are skipped",
       [] {
         // "a" and "b1" exist already, so only two of the four rows go in. The trigger counts its
         // transition table, which holds just the rows really inserted, and must add 2, not 4.
         Exec(
             "INSERT INTO links (create_time, update_time, code, target_url) SELECT now(), "
             "now(), c, 'https://x.example/' FROM unnest(ARRAY['a', 'b1', 'new1', 'new2']) c "
             "ON CONFLICT (code) DO NOTHING");
       }},
      {"an update", [] { Exec("UPDATE links SET title = 'x' WHERE code LIKE 's1%'"); }},
      {"a delete of some", [] { Exec("DELETE FROM links WHERE code LIKE 's2%'"); }},
      {"a delete of none", [] { Exec("DELETE FROM links WHERE code = 'nothing'"); }},
      {"a store delete",
       [] { ASSERT_THAT(client().Link.Delete().Where(link::Code("a")).Exec(ctx()), IsOk()); }},
      {"a transaction rolled back",
       [] {
         // The triggers write their changes in this same transaction, so the rollback takes back
         // the +1 and the -1 together with the links they stand for.
         ZV_ASSERT_OK_AND_ASSIGN(auto tx, client().Tx(ctx()));
         ASSERT_THAT(tx->Link.Create().SetCode("gone").SetTargetURL("u").Save(ctx()), IsOk());
         ASSERT_THAT(tx->Link.Delete().Where(link::Code("b3")).Exec(ctx()), IsOk());
         ASSERT_THAT(tx->Rollback(), IsOk());
       }},
      {"a repeatable-read transaction",
       [] {
         // At this isolation level the trigger function appends its changes but never folds, since
         // deleting a row that a concurrent fold had already removed would be a serialization
         // error here.
         ZV_ASSERT_OK_AND_ASSIGN(auto tx,
                                 store_pool().Begin(ctx(), "ISOLATION LEVEL REPEATABLE READ"));
         ASSERT_THAT(tx->Exec(ctx(), LoadSQL(900, 20)), IsOk());
         ASSERT_THAT(tx->Exec(ctx(), "DELETE FROM links WHERE code = 'b4'"), IsOk());
         ASSERT_THAT(tx->Commit(ctx()), IsOk());
       }},
      {"a thousand statements of one insert each, folded now and then",
       [] {
         // One DO block is one transaction, yet the statement trigger fires for each of the
         // thousand INSERTs and appends a row each time.
         Exec(
             "DO $$BEGIN FOR i IN 1..1000 LOOP INSERT INTO links (create_time, update_time, "
             "code, target_url) VALUES (now(), now(), 'one' || i, 'u'); END LOOP; END$$");
         // Each statement folds with a chance of 1 in 50, and a fold can take the rows of its own
         // transaction. About 500 rows would remain only if the last 500 statements or so had all
         // passed without a fold, a chance of 0.98^500, roughly 4 in 100,000.
         EXPECT_LT(Scalar(store_pool(), "SELECT count(*) FROM link_totals"), 500);
       }},
      {"a truncate", [] { Exec("TRUNCATE links"); }},
      {"writes after the truncate", [] { Exec(LoadSQL(1, 40)); }},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    s.run();
    // Checked after each step, so that the trace names the first write that made the two differ.
    EXPECT_EQ(Total(store_pool()), Count(store_pool()));
  }
  // A fixed number, because two equal readings could both be wrong, for instance both -1. The
  // truncate emptied the links and their total, and the last step wrote s1 to s40.
  EXPECT_EQ(Total(store_pool()), 40);
}

// Two managers on one database, each with writers of every kind at once: none waits for
// another on the count, and the sum is exact at the end.
TEST_F(ListingTest, WritersOfTwoClientsAtOnceKeepItExact) {
  ZV_ASSERT_OK_AND_ASSIGN(auto other_pool, db().NewPool());
  std::shared_ptr<pg::Pool> second(std::move(other_pool));
  ZV_ASSERT_OK_AND_ASSIGN(Client other, testutil::MigratedClient(second));
  // Even-numbered writers use the first client and odd ones the second, four threads on each.
  const Client* clients[] = {&client(), &other};
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so every writer has finished before the counts below
    // are read.
    std::vector<std::jthread> writers;
    writers.reserve(8);
    for (int w = 0; w < 8; ++w) {
      // The writer's number is captured by value because the loop changes it while threads start;
      // what is captured by reference outlives the threads.
      writers.emplace_back([&, w] {
        const Client& c = *clients[w % 2];
        for (int i = 0; i < 40; ++i) {
          // The writer's number is part of the code, so no two writers touch the same link and a
          // failure cannot come from a duplicate code.
          const std::string code = fmt::format("w{}-{}", w, i);
          Result<void> r = Ok();
          // Forty rounds over four kinds of write make ten of each per writer.
          switch (i % 4) {
            case 0:
              if (auto l = c.Link.Create().SetCode(code).SetTargetURL("u").Save(ctx()); !l.ok())
                r = l.error();
              break;
            case 1: {
              std::vector<LinkCreate> rows;
              rows.reserve(5);
              for (int k = 0; k < 5; ++k) {
                rows.push_back(
                    c.Link.Create().SetCode(fmt::format("{}.{}", code, k)).SetTargetURL("u"));
              }
              if (auto l = c.Link.CreateBulk(std::move(rows)).Save(ctx()); !l.ok()) r = l.error();
              break;
            }
            case 2: {
              // Two rounds back is always the single create of case 0: in round 2 writer 3 deletes
              // "w3-0", in round 6 "w3-4".
              const std::string earlier = fmt::format("w{}-{}", w, i - 2);
              if (auto n = c.Link.Delete().Where(link::Code(earlier)).Exec(ctx()); !n.ok()) {
                r = n.error();
              }
              break;
            }
            default: {
              // Creates a link and takes it back, so this kind must add nothing to either count.
              // When the transaction does not open, the break leaves only the switch, and the
              // error is still reported below.
              auto tx = c.Tx(ctx());
              if (!tx.ok()) {
                r = tx.error();
                break;
              }
              if (auto l = (*tx)->Link.Create().SetCode(code).SetTargetURL("u").Save(ctx());
                  !l.ok()) {
                r = l.error();
              }
              (void)(*tx)->Rollback();
            }
          }
          if (!r.ok()) {
            ++failures;
            ADD_FAILURE() << code << ": " << r.error().message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Each writer: ten single creates, ten bulks of five, ten deletes of its singles.
  EXPECT_EQ(Count(store_pool()), 8 * 10 * (1 + 5 - 1));
  // Each pool must read the same 400, whichever client wrote the links.
  EXPECT_EQ(Total(store_pool()), Count(store_pool()));
  EXPECT_EQ(Total(*second), Count(store_pool()));
  (void)other.Close();
}

TEST_F(ListingTest, AnUpgradedDatabaseStartsWithTheLinksItHolds) {
  Exec(LoadSQL(1, 25));
  // A database from before the counted total, and one whose trigger someone dropped.
  const std::vector<std::string> kOld[] = {
      {"DROP TABLE link_totals", "DROP FUNCTION link_totals_keep() CASCADE"},
      {"DROP TRIGGER link_totals_delete ON links"},
      {"ALTER TABLE links DISABLE TRIGGER link_totals_insert"},
  };
  // Moves the code ranges on from round to round, so that no load meets a code already in the
  // table: s100 to s104, then s105 to s109, then s110 to s114.
  int added = 0;
  for (const auto& drift : kOld) {
    SCOPED_TRACE(drift.front());
    // The first change leaves no write counted, as CASCADE takes the triggers along with the
    // function. The second loses only the deletes and the third only the inserts.
    for (const std::string& s : drift) Exec(s);
    Exec(LoadSQL(100 + added, 5));  // written while nothing counted them
    // Removes s10, then s15, then s110, the last being a link that the same round has just
    // written.
    Exec("DELETE FROM links WHERE code = 's1" + std::to_string(added) + "'");
    added += 5;
    // Finding fewer than three enabled triggers, the migration puts them back, empties link_totals
    // and fills it with a fresh count of links.
    ASSERT_THAT(client().Schema.Create(ctx()), IsOk());
    EXPECT_EQ(Total(store_pool()), Count(store_pool()));
    std::ostringstream again;
    // WriteTo writes out the statements that a further migration would run; an empty text shows
    // that the repair is complete and is not repeated at every start.
    ASSERT_THAT(client().Schema.WriteTo(ctx(), again), IsOk());
    EXPECT_EQ(again.str(), "");
    Exec(LoadSQL(200 + added, 3));
    EXPECT_EQ(Total(store_pool()), Count(store_pool())) << "counting again after the repair";
  }
}

// The plans of the listing's reads, on enough rows that a sort of the table would cost more
// than the page: each order is read from an index, and the search's count and page from the
// trigram indexes. The answers are the same as before the indexes were built.
TEST_F(ListingTest, TheIndexesServeEveryOrderAndTheSearchAndAnswerTheSame) {
  Exec(LoadSQL(1, 20000));
  // Titles with LIKE's own special characters and with letters outside ASCII, a code in mixed
  // case, and a NULL title whose link can still be found by its URL.
  Exec(
      "INSERT INTO links (create_time, update_time, code, target_url, title) VALUES "
      "(now(), now(), 'pct', 'https://p.example/', '50% off_now'), "
      "(now(), now(), 'bsl', 'https://p.example/', 'back\\slash'), "
      "(now(), now(), 'uml', 'https://p.example/', 'ÄÖÜ Straße'), "
      "(now(), now(), 'CaSe', 'https://p.example/CAPS', NULL)");
  // Besides ordinary words these hold wildcards, a backslash and strings too short to contain a
  // trigram, where an index search could most easily differ from a scan of the table.
  const std::string kQueries[] = {"sprocket", "QZX", "qzx", "50%",     "f_n",          "%",
                                  "_",        "\\s", "äöü", "STRASSE", "straße",       "caps",
                                  "s19",      "a",   "ab",  "e/a",     "le.com/a/1999"};
  auto search = [](const std::string& q) {
    return Codes({link::Or(
        {link::CodeContainsFold(q), link::TitleContainsFold(q), link::TargetURLContainsFold(q)})});
  };
  // Has to be filled before the indexes are built, as these answers are the measure for the later
  // ones.
  std::vector<std::vector<std::string>> before;
  for (const std::string& q : kQueries) before.push_back(search(q));

  // Comes before the build, which passes over the trigram indexes without a report when their
  // operator class cannot be named.
  ASSERT_THAT(migrate::EnableTextSearch(ctx(), *NewPgDriver(pool_)), IsOk());
  std::vector<std::string> built;
  ASSERT_THAT(migrate::BuildListingIndexes(ctx(), *NewPgDriver(pool_),
                                           [&](std::string_view name, const Result<void>& r) {
                                             EXPECT_THAT(r, IsOk()) << name;
                                             built.emplace_back(name);
                                           }),
              IsOk());
  // Skipped indexes are not reported, so all seven names appear only if this call built each of
  // them.
  EXPECT_EQ(built.size(), migrate::ListingIndexes().size());
  // The plans checked below depend on the planner's statistics, which have to reflect the rows
  // just loaded.
  Exec("ANALYZE links");

  for (size_t i = 0; i < std::size(kQueries); ++i) {
    SCOPED_TRACE(kQueries[i]);
    EXPECT_EQ(search(kQueries[i]), before[i]);
  }
  // One title in fifty of 20,000.
  EXPECT_EQ(search("sprocket").size(), 400u);

  // EXPLAIN plans the query without running it and returns one row per line of the plan; the lines
  // are joined for the substring checks.
  auto plan = [](const std::string& sql) {
    auto rows = store_pool().Query(ctx(), "EXPLAIN " + sql);
    EXPECT_THAT(rows, IsOk());
    std::string out;
    if (rows.ok()) {
      for (pg::Row r : *rows) out += std::string(r.Text(0)) + "\n";
    }
    return out;
  };
  struct Case {
    std::string order;
    std::string index;
  };
  // The closing " on" matters: without it link_create_time_id would also match a plan that uses
  // link_create_time_id_desc.
  const Case kOrders[] = {
      {"create_time DESC, id DESC", "Index Scan Backward using link_create_time_id on"},
      {"create_time ASC, id DESC", "Index Scan using link_create_time_id_desc on"},
      {"expires_at DESC, id DESC", "Index Scan Backward using link_expires_at_id on"},
      {"expires_at ASC, id DESC", "Index Scan using link_expires_at_id_desc on"},
      {"code DESC, id DESC", "Index Scan Backward using links_code_key on"},
      {"code ASC, id DESC", "Index Scan using links_code_key on"},
  };
  for (const Case& c : kOrders) {
    SCOPED_TRACE(c.order);
    // The second page needs only the first 100 entries of an index in the right order, whereas a
    // sort would have to read all 20,004 links.
    std::string p = plan("SELECT * FROM links ORDER BY " + c.order + " LIMIT 50 OFFSET 50");
    EXPECT_THAT(p, ::testing::HasSubstr(c.index)) << p;
    EXPECT_THAT(p, ::testing::Not(::testing::HasSubstr("Seq Scan"))) << p;
  }
  // Matches ten links, those numbered 7, 2007 and so on up to 18007, few enough for the indexes to
  // pay.
  const std::string where =
      "FROM links WHERE code ILIKE '%qzx%' OR title ILIKE '%qzx%' OR target_url ILIKE '%qzx%'";
  std::string count = plan("SELECT count(id) " + where);
  // An OR can be answered from indexes only when each of its arms has one, so all three have to
  // appear.
  for (const char* index : {"link_code_trgm", "link_title_trgm", "link_target_url_trgm"}) {
    EXPECT_THAT(count, ::testing::HasSubstr("Bitmap Index Scan on " + std::string(index))) << count;
  }
  // With ten matches the limit of 50 is never reached, so walking the creation-time index would go
  // through the whole table; the plan should find the matches first and then sort them.
  std::string page = plan("SELECT * " + where + " ORDER BY create_time DESC, id DESC LIMIT 50");
  EXPECT_THAT(page, ::testing::HasSubstr("Bitmap Index Scan on link_title_trgm")) << page;

  // An index whose build was cut short is built again; the valid ones are left alone.
  Exec("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'link_title_trgm'::regclass");
  built.clear();
  ASSERT_THAT(migrate::BuildListingIndexes(ctx(), *NewPgDriver(pool_),
                                           [&](std::string_view name, const Result<void>& r) {
                                             EXPECT_THAT(r, IsOk()) << name;
                                             built.emplace_back(name);
                                           }),
              IsOk());
  // The other six are valid and are passed over without a report; only the one marked invalid is
  // dropped and built anew.
  EXPECT_EQ(built, std::vector<std::string>{"link_title_trgm"});
  EXPECT_EQ(Scalar(store_pool(), "SELECT count(*) FROM pg_index WHERE NOT indisvalid"), 0);
  for (const auto& i : migrate::ListingIndexes()) Exec(fmt::format("DROP INDEX {}", i.name));
}

// A role that may not create the extension: the migration and the order indexes still come,
// the trigram indexes do not, and the search answers as it did.
TEST_F(ListingTest, WithoutTheExtensionTheSearchStillAnswers) {
  ZV_ASSERT_OK_AND_ASSIGN(auto role, testutil::LimitedRole::Create(10));
  // Extensions belong to a single database, so a database of its own keeps a pg_trgm installed
  // elsewhere from making EnableTextSearch succeed at once.
  ZV_ASSERT_OK_AND_ASSIGN(auto base, testutil::TestDatabase::Create("noext"));
  // Enough to create tables, functions and indexes in public; installing pg_trgm asks for CREATE
  // on the database itself.
  ASSERT_THAT(
      base->pool().Exec(ctx(), "GRANT CREATE ON SCHEMA public TO " + pg::QuoteIdent(role->name())),
      IsOk());
  {
    // The pool and all that share it live in this block, so they are released before the Drop
    // below; PostgreSQL refuses to drop a database that still has sessions.
    ZV_ASSERT_OK_AND_ASSIGN(auto pool, pg::NewPool(role->URLFor(base->url()), {}));
    std::shared_ptr<pg::Pool> shared(std::move(pool));
    ZV_ASSERT_OK_AND_ASSIGN(Client c, testutil::MigratedClient(shared));
    auto drv = NewPgDriver(shared);
    Result<void> enabled = migrate::EnableTextSearch(ctx(), *drv);
    ASSERT_FALSE(enabled.ok());
    // Checks the reason too, so that some other failure does not pass for the missing right.
    EXPECT_THAT(enabled.error().message(), ::testing::HasSubstr("permission denied"));

    ASSERT_THAT(shared->Exec(ctx(), LoadSQL(1, 3000)), IsOk());
    std::vector<std::string> built;
    ASSERT_THAT(migrate::BuildListingIndexes(ctx(), *drv,
                                             [&](std::string_view name, const Result<void>& r) {
                                               EXPECT_THAT(r, IsOk()) << name;
                                               built.emplace_back(name);
                                             }),
                IsOk());
    // The build still returns Ok, reporting the four order indexes in the order of their list and
    // saying nothing of the three it skipped.
    EXPECT_EQ(built, (std::vector<std::string>{"link_create_time_id", "link_create_time_id_desc",
                                               "link_expires_at_id", "link_expires_at_id_desc"}));
    auto found = c.Link.Query()
                     .Where(link::Or({link::CodeContainsFold("qZx"), link::TitleContainsFold("qZx"),
                                      link::TargetURLContainsFold("qZx")}))
                     .Order(Asc(link::FieldCode))
                     .AllCounted(ctx());
    // Among 3,000 links only numbers 7 and 2007 carry the word. "s2007" comes first because codes
    // sort as text.
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(found->total, 2);
    EXPECT_EQ(testutil::FieldOfEach(Result<std::vector<Link>>(found->records), &Link::code),
              (std::vector<std::string>{"s2007", "s7"}));
    // The total needs no extension, so it is exact for this role as well.
    EXPECT_EQ(Total(*shared), 3000);
    (void)c.Close();
  }
  ASSERT_THAT(base->Drop(), IsOk());
}

}  // namespace
}  // namespace zv::store
