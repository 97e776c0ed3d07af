/*
 * Runs the importer against a real PostgreSQL database and checks what it leaves there. A test
 * gets an Export from the fixture file or from inline JSON, hands it to Import through Run
 * together with the links service built in SetUp, and then compares three results: the Report, the
 * stored links with their click aggregates, and the audit events. Several tests run an import
 * twice, or a dry run before a real one, so the state left by one step is the input of the next
 * and the order of the steps matters. Failures are provoked inside the database by triggers, or in
 * the store by hooks on a separate client over the same pool.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/manager/importer/export.h"
#include "internal/manager/importer/importer.h"
#include "internal/manager/importer/report.h"
#include "internal/manager/service/actor.h"
#include "internal/manager/service/errors.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/service_fixture_test.h"
#include "store/clickagg/clickagg.h"
#include "store/link/link.h"

namespace zv::importer {
namespace {

using service::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testutil::IsOk;

// Takes the value without looking at the error, so it is meant for literals that are known to
// parse.
Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// code, day (as a date), node, source, country, referrer, count.
using Agg = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                       int64_t>;

// Built from whole three-byte characters: 170 of them make 510 bytes and one more would make 513,
// past the limit of 512. A stored referrer equal to this string therefore shows that the cut fell
// between characters and not inside one.
const std::string kEuros = [] {
  std::string s;
  for (int i = 0; i < 170; ++i) s += "\u20ac";  // 510 bytes: the cut at 512 of 171 of them
  return s;
}();

// Reports are compared as a whole, so both the wording and the order of these lines count. The
// four entries are the fixture's four invalid links. "caps" shows that the scheme is matched in
// lower case, and "inner" that a blank within a URL is refused under the same message as a wrong
// scheme.
const std::vector<std::string> kFixtureWarnings = {
    "\"bad key\": keyword is not a valid code (skipped)",
    "\"ftp\": target \"ftp://example.com/file\" is not http(s) (skipped)",
    "\"caps\": target \"HTTPS://example.com/caps\" is not http(s) (skipped)",
    "\"inner\": target \"https://example.com/a b\" is not http(s) (skipped)",
};

// Holds the links service that imports go through and the helpers that turn database rows into
// plain tuples. Tests that need hooks build their own client and service instead of changing the
// ones shared here.
class ImportTest : public service::ServiceTest {
 protected:
  // The base class goes first because NewLinks is given its client(). The service is rebuilt for
  // each test.
  void SetUp() override {
    ServiceTest::SetUp();
    links_.emplace(service::NewLinks(client(), std::nullopt, 0));
  }

  // Uses EXPECT and not ASSERT because ASSERT returns without a value and so cannot stand in a
  // function that returns an Export. When the file is missing or does not parse, the failure is
  // recorded and an empty Export lets the caller go on to fail at its own comparison.
  static Export Fixture() {
    std::ifstream in(ZV_IMPORTER_TESTDATA "/export.json", std::ios::binary);
    EXPECT_TRUE(in.is_open());
    auto e = Parse(in);
    EXPECT_THAT(e, IsOk());
    return e.ok() ? *e : Export{};
  }
  static Export FromJSON(const std::string& text) {
    std::istringstream in(text);
    auto e = Parse(in);
    EXPECT_THAT(e, IsOk());
    return e.ok() ? *e : Export{};
  }

  // Hands over client() and links_ together; tests that import through another client call Import
  // directly. The report is filled through the pointer, so it can be read after a failed import
  // too.
  Result<void> Run(const Export& e, Options opts, Report* r) {
    return Import(ctx(), client(), *links_, e, std::move(opts), r);
  }

  // Reads the whole table, whatever node or code a row belongs to, so that a stray row makes a
  // comparison fail. The query sets no order, which is why callers compare with the unordered
  // matchers.
  static std::vector<Agg> Aggs() {
    auto all = client().ClickAgg.Query().All(ctx());
    EXPECT_THAT(all, IsOk());
    std::vector<Agg> out;
    if (!all.ok()) return out;
    for (const auto& a : *all) {
      // The day is reduced to its date text so that expected rows can be written as literals.
      out.emplace_back(a.code, FormatDay(DayOf(a.day)), a.node, a.source.String(), a.country,
                       a.referrer, a.count);
    }
    return out;
  }

  // The history of the fixture's links as imported under `node`.
  static std::vector<Agg> FixtureAggs(const std::string& node) {
    // "good" shows how the counts come about: three logged clicks on 2024-01-02 give a counter of
    // 3 there, and the other 7 of its clicks fall on its creation day, 2024-01-01. "nocreated" has
    // no creation day, so its 2 clicks land on today's date.
    const std::string today = FormatDay(DayOf(Now()));
    return {
        {"good", "2024-01-01", node, "counter", "", "", 7},
        {"good", "2024-01-02", node, "counter", "", "", 3},
        {"good", "2024-01-02", node, "event", "SE", kEuros, 2},
        {"good", "2024-01-02", node, "event", "", "", 1},  // "swe" names no country
        {"plain", "2024-02-10", node, "counter", "", "", 4},
        {"nocreated", today, node, "counter", "", "", 2},
    };
  }

  // Optional so that it can be filled in SetUp, after the base class has made the client.
  std::optional<service::Links> links_;
};

// The plain case from end to end: an export read from a file, imported with default options into a
// catalog without links, and then checked in the report, its text, the link rows, the history and
// the audit trail.
TEST_F(ImportTest, ImportsTheFixture) {
  const Export e = Fixture();
  EXPECT_EQ(e.site, "https://old.example");
  Report r;
  ASSERT_THAT(Run(e, {}, &r), IsOk());
  // The fields are given by position: links, created, skipped, invalid, counter rows, event rows,
  // dry run, warnings. The first must be the sum of the next three, here 8 = 4 + 0 + 4.
  EXPECT_EQ(r, (Report{8, 4, 0, 4, 4, 2, false, kFixtureWarnings}));
  EXPECT_EQ(ReportText(r, e.site),
            "IMPORTED https://old.example: 8 links \u2192 created 4, skipped 0 (already present), "
            "invalid 4; history rows: 4 counter, 2 event\n"
            "  warning: \"bad key\": keyword is not a valid code (skipped)\n"
            "  warning: \"ftp\": target \"ftp://example.com/file\" is not http(s) (skipped)\n"
            "  warning: \"caps\": target \"HTTPS://example.com/caps\" is not http(s) (skipped)\n"
            "  warning: \"inner\": target \"https://example.com/a b\" is not http(s) (skipped)\n");

  // Ordering by ID gives the order of insertion, so the indexes below also check that links are
  // stored in the order of the export.
  auto stored = client().Link.Query().Order(store::Asc(store::LinkEntity::kID)).All(ctx());
  ASSERT_THAT(stored, IsOk());
  ASSERT_EQ(stored->size(), 4u);
  const store::Link& good = (*stored)[0];
  EXPECT_EQ(good.code, "good");
  EXPECT_EQ(good.target_url, "https://example.com/good");
  EXPECT_EQ(good.title, "Good one");
  EXPECT_EQ(good.create_time, At("2024-01-01T10:00:00Z"));
  EXPECT_EQ(good.tracking.String(), "full");
  EXPECT_EQ(good.created_by, "yourls-import");
  // The ref is "yourls:" followed by the keyword. A later import recognises its own links by it,
  // as the tests of repeated imports show.
  EXPECT_EQ(good.ref, "yourls:good");
  EXPECT_EQ(good.source, "yourls");
  EXPECT_FALSE(good.expires_at.has_value());
  EXPECT_EQ(good.fallback_url, "");
  const store::Link& plain = (*stored)[1];
  EXPECT_EQ(plain.title, "Plain title");
  EXPECT_EQ(plain.create_time, At("2024-02-10T00:00:00Z"));
  const store::Link& spaced = (*stored)[2];
  EXPECT_EQ(spaced.code, "spaced");
  EXPECT_EQ(spaced.target_url, "https://example.com/spaced");
  EXPECT_GT(spaced.create_time, At("2026-01-01T00:00:00Z"));  // no created: the service's now
  EXPECT_EQ((*stored)[3].code, "nocreated");

  EXPECT_THAT(Aggs(), UnorderedElementsAreArray(FixtureAggs("yourls")));
  // The order is part of the check: each created link has its create event followed directly by
  // its import event, and the pairs follow the export's order.
  EXPECT_THAT(Events(), ElementsAre(Event{"yourls-import", "link.create", "good"},
                                    Event{"yourls-import", "link.import", "good"},
                                    Event{"yourls-import", "link.create", "plain"},
                                    Event{"yourls-import", "link.import", "plain"},
                                    Event{"yourls-import", "link.create", "spaced"},
                                    Event{"yourls-import", "link.import", "spaced"},
                                    Event{"yourls-import", "link.create", "nocreated"},
                                    Event{"yourls-import", "link.import", "nocreated"}));
}

// A dry run must give the same numbers as ImportsTheFixture gets from the real run, differing just
// in the flag, while links, aggregates and audit events all stay empty.
TEST_F(ImportTest, DryRunCountsAndWritesNothing) {
  Report r;
  ASSERT_THAT(Run(Fixture(), {.DryRun = true}, &r), IsOk());
  EXPECT_EQ(r, (Report{8, 4, 0, 4, 4, 2, true, kFixtureWarnings}));
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(Aggs(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

// The statistics' running totals follow the import's COPY and its upserts, and a dry run
// leaves them as they were.
TEST_F(ImportTest, ImportsKeepTheClickTotalsExact) {
  // A row of another node, present before the import. The totals have to cover it along with the
  // imported rows, so an import that rebuilt them from its own rows alone would be noticed.
  ASSERT_THAT(client()
                  .ClickAgg.Create()
                  .SetCode("good")
                  .SetDay(Time(DayOf(Now())))
                  .SetNode("edge-1")
                  .SetSource(store::clickagg::SourceCounter)
                  .SetCount(5)
                  .Save(ctx()),
              IsOk());
  // Checked after every step, so that a drift is tied to the step that caused it. This first check
  // shows that the starting point is exact.
  testutil::ExpectClickTotalsExact(client());
  Report r;
  ASSERT_THAT(Run(Fixture(), {.DryRun = true}, &r), IsOk());
  testutil::ExpectClickTotalsExact(client());
  ASSERT_THAT(Run(Fixture(), {}, &r), IsOk());
  testutil::ExpectClickTotalsExact(client());
  // Sets every stored count to 1, so the next import has to change values and not just write the
  // same ones again. The totals must then move by the difference: a count going from 1 back to 7
  // adds 6, not 7.
  ASSERT_THAT(client().ClickAgg.Update().SetCount(1).Exec(ctx()), IsOk());
  ASSERT_THAT(Run(Fixture(), {}, &r), IsOk());  // the history written again over the rows
  testutil::ExpectClickTotalsExact(client());
}

// The listing's total without a filter is kept by the database: a dry run leaves it, an
// import's bulk writes move it, and it stays the table's count throughout.
TEST_F(ImportTest, TheListingTotalFollowsTheImport) {
  // Gives -1 when the listing fails, a value that none of the expected totals has, so the
  // comparison fails as well.
  auto total = [&] {
    auto page = links_->List(ctx(), {});
    EXPECT_THAT(page, IsOk());
    return page.ok() ? page->total : -1;
  };
  auto count = [&] { return client().Link.Query().Count(ctx()).value(); };
  // One link made by hand, so that the dry run is checked against a total other than zero. The
  // totals then go 1, 1 + 4 = 5 after the import, 5 again when its links are skipped, and 4 after
  // the delete.
  ASSERT_THAT(links_->Create(ctx(), {.Code = "mine", .TargetURL = "https://example.com/"}), IsOk());
  Report r;
  ASSERT_THAT(Run(Fixture(), {.DryRun = true}, &r), IsOk());
  EXPECT_EQ(total(), 1);
  ASSERT_THAT(Run(Fixture(), {}, &r), IsOk());
  EXPECT_EQ(total(), 5);
  ASSERT_THAT(Run(Fixture(), {}, &r), IsOk());  // every link skipped
  EXPECT_EQ(total(), 5);
  ASSERT_THAT(links_->Delete(ctx(), "good"), IsOk());
  EXPECT_EQ(total(), 4);
  // Compares the kept total with a real count of the rows, after inserts in bulk, skipped links
  // and a delete have all passed.
  EXPECT_EQ(total(), count());
}

// A repeated import must bring the history back to the export's numbers without adding to it, and
// must tell its own links from those that merely use the same code.
TEST_F(ImportTest, SecondImportSkipsEveryLinkAndWritesItsHistoryAgain) {
  Report first;
  ASSERT_THAT(Run(Fixture(), {.Node = "old-site"}, &first), IsOk());
  // Makes the stored counts wrong on purpose. If the second import added its counts, 7 would
  // become 1014; if it wrote nothing, it would stay 1007. Only replacing the value gives 7 again.
  ASSERT_THAT(store_pool().Exec(ctx(), "UPDATE click_aggs SET count = count + 1000"), IsOk());
  // A link made by hand under an imported code keeps no history of the import.
  ASSERT_THAT(client().Link.Delete().Where(store::link::Code("plain")).Exec(ctx()), IsOk());
  // This link has the code "plain" but no ref, which is how the import can tell that it is not one
  // of its own.
  service::CreateParams p;
  p.TargetURL = "https://example.com/by-hand";
  p.Code = "plain";
  ASSERT_THAT(links_->Create(ctx(), p), IsOk());
  // Removes what the first import left for "plain", so that a row found under this code at the end
  // can only have come from the second import.
  ASSERT_THAT(store_pool().Exec(ctx(), "DELETE FROM click_aggs WHERE code = 'plain'"), IsOk());

  Report again;
  ASSERT_THAT(Run(Fixture(), {.Node = "old-site"}, &again), IsOk());
  // The history of skipped links is written again but not counted: both row counts are 0, although
  // the comparison of the aggregates below finds the rows restored.
  EXPECT_EQ(again, (Report{8, 0, 4, 4, 0, 0, false, kFixtureWarnings}));
  EXPECT_EQ(LinkCount(), 4);
  // The imported links' counts are the export's again; "plain" stays without history.
  std::vector<Agg> want;
  for (const Agg& a : FixtureAggs("old-site")) {
    if (std::get<0>(a) != "plain") want.push_back(a);
  }
  EXPECT_THAT(Aggs(), UnorderedElementsAreArray(want));
  // The first import left 2 events for each of its 4 links and the link made by hand adds one, 9
  // in all. Deleting "plain" through the store and rewriting the history leave no event.
  EXPECT_EQ(Events().size(), 9u);  // nothing new but the link made by hand

  Report dry;
  ASSERT_THAT(Run(Fixture(), {.DryRun = true}, &dry), IsOk());
  EXPECT_EQ(dry, (Report{8, 0, 4, 4, 0, 0, true, kFixtureWarnings}));
}

// Three ways for a link to be present already. A ref held by another code, or a code without the
// import's ref, means that the link is skipped with its history; a link with both the code and the
// ref is the import's own, so its history is still written.
TEST_F(ImportTest, ExistingRefOrCodeIsSkipped) {
  // The ref of "dup" is held by another code; "taken" exists under its own code.
  service::CreateParams p;
  p.TargetURL = "https://example.com/other";
  p.Code = "other";
  p.Ref = "yourls:dup";
  ASSERT_THAT(links_->Create(ctx(), p), IsOk());
  p.Code = "taken";
  // The same parameters are used again for each link, so the ref has to be cleared here or "taken"
  // would carry the ref of "dup".
  p.Ref = "";
  ASSERT_THAT(links_->Create(ctx(), p), IsOk());
  // An earlier import made "mine" and stopped before its history.
  p.Code = "mine";
  p.Ref = "yourls:mine";
  ASSERT_THAT(links_->Create(ctx(), p), IsOk());
  Report r;
  ASSERT_THAT(Run(FromJSON(R"({"links":[
      {"keyword":"dup","url":"https://example.com/dup","clicks":5},
      {"keyword":"taken","url":"https://example.com/taken","clicks":5},
      {"keyword":"mine","url":"https://example.com/mine","clicks":3,"created":"2024-03-01"},
      {"keyword":"fresh","url":"https://example.com/fresh","clicks":5}]})"),
                  {.Tracking = "counter", .Actor = "ops"}, &r),
              IsOk());
  // Of the 4 links "fresh" is created and 3 are skipped. The single counter row is that of
  // "fresh"; the row written for "mine" is not counted because that link was skipped.
  EXPECT_EQ(r, (Report{4, 1, 3, 0, 1, 0, false, {}}));
  auto fresh = links_->Get(ctx(), "fresh");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->tracking.String(), "counter");
  EXPECT_EQ(fresh->created_by, "ops");
  // No row for "dup" or "taken", although the export gives each of them 5 clicks.
  EXPECT_THAT(Aggs(), UnorderedElementsAre(
                          Agg{"mine", "2024-03-01", "yourls", "counter", "", "", 3},
                          Agg{"fresh", FormatDay(DayOf(Now())), "yourls", "counter", "", "", 5}));
  // A superset, because the three links made by hand have left events of their own.
  EXPECT_THAT(Events(), ::testing::IsSupersetOf({Event{"ops", "link.create", "fresh"},
                                                 Event{"ops", "link.import", "fresh"}}));
}

// Separates what is wrong with one link from what is wrong with the whole import. A link that the
// service refuses becomes a warning and the next ones are still imported, whereas a bad option
// ends the run with an error.
TEST_F(ImportTest, LinkThatTheServiceRefusesIsInvalidAndTheImportGoesOn) {
  std::string long_title;  // 3,000 bytes, of which the first 2,046 are kept
  for (int i = 0; i < 1000; ++i) long_title += "\u20ac";
  const Export e = FromJSON(R"({"links":[
      {"keyword":"first","url":"https://example.com/1","clicks":1},
      {"keyword":"bad key","url":"https://example.com/2"},
      {"keyword":"Admin","url":"https://example.com/3","clicks":1},
      {"keyword":"nohost","url":"https:///path"},
      {"keyword":"escape","url":"https://example.com/5","title":"\u001b]0;owned\u0007"},
      {"keyword":"long","url":"https://example.com/6","title":")" +
                            long_title + R"("},
      {"keyword":"after","url":"https://example.com/4","clicks":1}]})");
  // "bad key" gets the importer's own message. The other two pass on the service's validation
  // error, and the dry run has to find them too although it stores nothing.
  const std::vector<std::string> warnings = {
      "\"bad key\": keyword is not a valid code (skipped)",
      "\"Admin\": validation: code: reserved keyword (skipped)",
      "\"nohost\": validation: target_url: missing host (skipped)",
  };
  // The title's controls are dropped, and a title too long is cut, rather than the link.
  Report dry;
  ASSERT_THAT(Run(e, {.DryRun = true}, &dry), IsOk());
  // The last value counts changed titles, here "escape" and "long". They are among the 4 created
  // links, since changing a title does not make the link invalid: 7 = 4 + 0 + 3.
  EXPECT_EQ(dry, (Report{7, 4, 0, 3, 2, 0, true, warnings, 2}));
  Report r;
  ASSERT_THAT(Run(e, {}, &r), IsOk());
  EXPECT_EQ(r, (Report{7, 4, 0, 3, 2, 0, false, warnings, 2}));
  EXPECT_EQ(LinkCount(), 4);
  auto escape = links_->Get(ctx(), "escape");
  ASSERT_THAT(escape, IsOk());
  // The two control characters are gone and the printable rest stays, so what remains of the
  // escape sequence is harmless text.
  EXPECT_EQ(escape->title, "]0;owned");
  auto long_link = links_->Get(ctx(), "long");
  ASSERT_THAT(long_link, IsOk());
  // 682 characters of 3 bytes make 2,046 bytes; one more would pass the limit of 2,048.
  EXPECT_EQ(long_link->title, long_title.substr(0, 2046));

  // A tracking level that the service refuses is the import's fault, not a link's: it stops
  // the real run and the dry run alike at the first new link.
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    Report t;
    auto tracked = Run(FromJSON(R"({"links":[{"keyword":"first","url":"https://example.com/1"},
                                            {"keyword":"second","url":"https://example.com/x"}]})"),
                       {.DryRun = dry_run, .Tracking = "loud"}, &t);
    ASSERT_FALSE(tracked.ok());
    EXPECT_EQ(tracked.error().message(),
              "\"second\": validation: tracking: must be one of none, counter, full");
    // "first" was stored by the real run above, so it is skipped before the tracking level
    // matters, and "second" is the first link to meet it. The report keeps what was done up to
    // there: 2 links, 1 skipped, and no warning, since the error is returned instead.
    EXPECT_EQ(t, (Report{2, 0, 1, 0, 0, 0, dry_run, {}}));
  }
  EXPECT_EQ(LinkCount(), 4);
}

// A link, its history and its audit events are kept or lost together. A failure in any of them
// removes that link, leaves the ones before it in place and stops the import, so that running it
// again finishes the job.
TEST_F(ImportTest, FailedWriteStopsAtItsLinkKeepsEarlierLinksAndARerunCompletes) {
  const Export e = FromJSON(R"({"links":[
      {"keyword":"small","url":"https://example.com/s","clicks":5},
      {"keyword":"big","url":"https://example.com/b","clicks":5000,"created":"2024-01-01",
       "log":[{"time":"2024-01-01","country":"se"}]},
      {"keyword":"after","url":"https://example.com/a","clicks":1}]})");
  // The database refuses the history of "big", after its link was written.
  ASSERT_THAT(store_pool().Exec(ctx(), R"(
      CREATE FUNCTION refuse_big() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'no history for %', NEW.code; END $$)"),
              IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), R"(
      CREATE TRIGGER refuse_big BEFORE INSERT ON click_aggs
        FOR EACH ROW WHEN (NEW.code = 'big') EXECUTE FUNCTION refuse_big())"),
              IsOk());
  Report r;
  auto got = Run(e, {}, &r);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("\"big\": history: "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("no history for big"));
  // The report counts what was committed: "small" whole, nothing of "big".
  EXPECT_EQ(r, (Report{3, 1, 0, 0, 1, 0, false, {}}));
  EXPECT_EQ(LinkCount(), 1);
  EXPECT_EQ(Aggs().size(), 1u);
  EXPECT_THAT(Events(), ElementsAre(Event{"yourls-import", "link.create", "small"},
                                    Event{"yourls-import", "link.import", "small"}));

  // Without the trigger its function has no effect, so it can stay.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP TRIGGER refuse_big ON click_aggs"), IsOk());
  Report again;
  ASSERT_THAT(Run(e, {}, &again), IsOk());
  // "small" is skipped this time, while "big" and "after" are created. The counter rows are one
  // for each of these two, and the event row is the logged click of "big".
  EXPECT_EQ(again, (Report{3, 2, 1, 0, 2, 1, false, {}}));
  const std::string today = FormatDay(DayOf(Now()));
  // "small" still has 5 and not 10, since its history was replaced. The one logged click of "big"
  // falls on its creation day, so the remainder of 4,999 and the logged 1 share a single counter
  // row.
  EXPECT_THAT(Aggs(),
              UnorderedElementsAre(Agg{"small", today, "yourls", "counter", "", "", 5},
                                   Agg{"big", "2024-01-01", "yourls", "counter", "", "", 5000},
                                   Agg{"big", "2024-01-01", "yourls", "event", "SE", "", 1},
                                   Agg{"after", today, "yourls", "counter", "", "", 1}));
  EXPECT_EQ(Events().size(), 6u);

  // The audit write fails: the link of the failed write is not kept either.
  store::Client own = store::NewClient({store::Driver(store::NewPgDriver(pool_))});
  // The hook fails creates and lets other operations through. It sits on a client of its own, so
  // the fixture's client keeps working for the checks that follow.
  own.AuditEvent.Use({[](store::MutatorPtr next) -> store::MutatorPtr {
    return std::make_shared<store::MutateFunc>(
        [next = std::move(next)](const Context& c, store::Mutation& m) -> Result<std::any> {
          if (m.op() == store::Op::kCreate) return Error("audit table gone");
          return next->Mutate(c, m);
        });
  }});
  Report a;
  auto audited =
      Import(ctx(), own, *links_,
             FromJSON(R"({"links":[{"keyword":"late","url":"https://example.com/l"}]})"), {}, &a);
  ASSERT_FALSE(audited.ok());
  EXPECT_EQ(audited.error().message(), "\"late\": audit table gone");
  EXPECT_EQ(a, (Report{1, 0, 0, 0, 0, 0, false, {}}));
  // The three links of the earlier runs. "late" is missing although nothing was wrong with its own
  // row.
  EXPECT_EQ(LinkCount(), 3);
}

// Cuts between batches must not show in the result: counts, warnings and the choice among repeated
// keywords have to be as if the links were handled one by one.
TEST_F(ImportTest, BatchesKeepEveryOutcomeInFileOrder) {
  // More links than a batch holds, with repeats across batches and invalid links among them.
  std::string json = R"({"links":[)";
  const int n = 2500;
  for (int i = 0; i < n; ++i) {
    if (i > 0) json += ",";
    // 1,700 different values of k, so links 1,700 to 2,499 repeat k = 0 to 799 with a new URL and
    // a new click count. Those with k % 500 == 7 get a keyword with a blank, which is invalid.
    const int k = i % 1700;  // links 1700.. repeat the first keywords
    json += fmt::format(R"({{"keyword":"{}","url":"https://example.com/{}","clicks":{}}})",
                        k % 500 == 7 ? fmt::format("bad {}", k) : fmt::format("k{}", k), i, i);
  }
  json += "]}";
  const Export e = FromJSON(json);
  Report dry, real;
  ASSERT_THAT(Run(e, {.DryRun = true}, &dry), IsOk());
  ASSERT_THAT(Run(e, {}, &real), IsOk());
  // Invalid keywords are 7, 507, 1007 and 1507 in the first round and 7 and 507 again among the
  // repeats, 6 in all. The three results add up to the export: 1,696 + 798 + 6 = 2,500.
  EXPECT_EQ(real.created, 1700 - 4);
  EXPECT_EQ(real.skipped, 800 - 2);
  EXPECT_EQ(real.invalid, 6);
  EXPECT_EQ(real.counterRows, 1700 - 4 - 1);  // "k0" has 0 clicks
  ASSERT_EQ(real.warnings.size(), 6u);
  EXPECT_EQ(real.warnings[0], "\"bad 7\": keyword is not a valid code (skipped)");
  // The fifth warning is the first one of the second round, so the warnings follow the export's
  // order across batches.
  EXPECT_EQ(real.warnings[4], "\"bad 7\": keyword is not a valid code (skipped)");
  // With the flag made equal, the rest must match. The dry run went first and stored nothing, so
  // it has to notice the 798 repeats by itself and not by finding them in the table.
  dry.dryRun = false;
  EXPECT_EQ(dry, real);
  EXPECT_EQ(LinkCount(), 1700 - 4);
  // The first of a repeated keyword wins.
  auto k3 = links_->Get(ctx(), "k3");
  ASSERT_THAT(k3, IsOk());
  // The repeat, link 1,703, would have brought the URL ending in /1703.
  EXPECT_EQ(k3->target_url, "https://example.com/3");
  EXPECT_EQ(Events().size(), 2u * (1700 - 4));
}

// The history of a new link replaces rows stored under its code before (left by a link of
// that code that was deleted), and passes the click aggregates' hooks when they have some.
TEST_F(ImportTest, NewLinksHistoryReplacesStoredRowsAndPassesHooks) {
  const Export e = FromJSON(R"({"links":[
      {"keyword":"before","url":"https://example.com/b","clicks":2,"created":"2024-01-01"},
      {"keyword":"again","url":"https://example.com/a","clicks":4,"created":"2024-01-01",
       "log":[{"time":"2024-01-02","country":"se"}]}]})");
  // Two old rows for "again". The one of 2024-01-01 has the same key as a row of the export and is
  // replaced, 99 becoming 3; the one of 2023-12-01 matches none and stays as it is.
  for (const auto& [day, count] :
       {std::pair{"2024-01-01T00:00:00Z", 99}, std::pair{"2023-12-01T00:00:00Z", 5}}) {
    ASSERT_THAT(client()
                    .ClickAgg.Create()
                    .SetCode("again")
                    .SetDay(At(day))
                    .SetNode("yourls")
                    .SetSource(store::clickagg::Source("counter"))
                    .SetCount(count)
                    .Exec(ctx()),
                IsOk());
  }
  Report r;
  ASSERT_THAT(Run(e, {}, &r), IsOk());
  // "before" gives one counter row. "again" has 4 clicks with one of them logged, so it gives
  // counters of 3 and 1 and one event row: 3 counter rows and 1 event row together.
  EXPECT_EQ(r, (Report{2, 2, 0, 0, 3, 1, false, {}}));
  const std::vector<Agg> want = {
      {"before", "2024-01-01", "yourls", "counter", "", "", 2},
      {"again", "2023-12-01", "yourls", "counter", "", "", 5},  // no key of the export's
      {"again", "2024-01-01", "yourls", "counter", "", "", 3},
      {"again", "2024-01-02", "yourls", "counter", "", "", 1},
      {"again", "2024-01-02", "yourls", "event", "SE", "", 1},
  };
  EXPECT_THAT(Aggs(), UnorderedElementsAreArray(want));

  // Again, into a catalog whose click aggregates have a hook: it sees every row.
  ASSERT_THAT(store_pool().Exec(ctx(), "DELETE FROM links"), IsOk());
  ASSERT_THAT(store_pool().Exec(ctx(), "DELETE FROM click_aggs"), IsOk());
  // Shared because the hook's closures hold it beyond this scope, and atomic so that the count is
  // right whichever thread does the writing.
  auto created = std::make_shared<std::atomic<int>>(0);
  store::Client hooked = store::NewClient({store::Driver(store::NewPgDriver(pool_))});
  hooked.ClickAgg.Use({[created](store::MutatorPtr next) -> store::MutatorPtr {
    return std::make_shared<store::MutateFunc>(
        [created, next = std::move(next)](const Context& c, store::Mutation& m) {
          if (m.op() == store::Op::kCreate) ++*created;
          return next->Mutate(c, m);
        });
  }});
  // The service is built on the same hooked client that Import is given, so both write through one
  // client.
  const service::Links links = service::NewLinks(hooked, std::nullopt, 0);
  Report h;
  ASSERT_THAT(Import(ctx(), hooked, links, e, {}, &h), IsOk());
  EXPECT_EQ(h, r);
  // 3 counter rows and 1 event row, each passing the hook as a create. A bulk write that went past
  // the hooks would leave this at 0.
  EXPECT_EQ(*created, 4);
  EXPECT_EQ(Aggs().size(), 4u);
}

// Links and audit events come out the same whichever way they are written: COPY, or the
// store's inserts when a hook of theirs must see each one.
TEST_F(ImportTest, LinksAreWrittenAsTheStoreWouldInsertThem) {
  // Blanks around the URL and title, backslashes and a character outside ASCII are what a bulk
  // format and ordinary inserts could treat differently. "bare" covers the columns that are left
  // without a value.
  const Export e = FromJSON(R"({"links":[
      {"keyword":"titled","url":" https://example.com/t?a=1&b=\\x ","title":" back\\slash \u00e9 ",
       "created":"2024-01-01 10:11:12"},
      {"keyword":"bare","url":"https://example.com/b"}]})");
  // Each row of the two tables as JSON, without the columns that differ from run to run.
  auto rows = [&](const char* sql) {
    auto r = store_pool().Query(ctx(), sql);
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> out;
    if (r.ok()) {
      for (pg::Row row : *r) out.emplace_back(row.Text(0));
    }
    return out;
  };
  // Imports through the given client, collects the rows as text and empties the tables again, so
  // that the second call starts from the same state as the first.
  auto written = [&](const store::Client& c) {
    const service::Links links = service::NewLinks(c, std::nullopt, 0);
    Report r;
    EXPECT_THAT(Import(ctx(), c, links, e, {}, &r), IsOk());
    EXPECT_EQ(r, (Report{2, 2, 0, 0, 0, 0, false, {}}));
    // IDs and update times differ between two runs, so they are taken out of the JSON. The
    // creation time goes as well for "bare", which has none in the export and gets the time of the
    // run; for "titled" it stays and is compared.
    auto out = rows(
        "SELECT (to_jsonb(l) - 'id' - 'update_time' - CASE WHEN code = 'bare' THEN "
        "'create_time' ELSE '' END)::text FROM links l ORDER BY id");
    for (std::string& ev :
         rows("SELECT concat_ws(' ', actor, action, target) FROM audit_events ORDER BY id")) {
      out.push_back(std::move(ev));
    }
    // Makes up for the columns left out above: update times have to be recent and creation times
    // must be set.
    EXPECT_EQ(rows("SELECT count(*) FROM links WHERE update_time < now() - interval '1 hour' "
                   "OR create_time IS NULL"),
              std::vector<std::string>{"0"});
    for (const char* t : {"links", "audit_events", "click_aggs"}) {
      EXPECT_THAT(store_pool().Exec(ctx(), fmt::format("DELETE FROM {}", t)), IsOk());
    }
    return out;
  };
  store::Client hooked = store::NewClient({store::Driver(store::NewPgDriver(pool_))});
  // Does nothing but hand on the next mutator. Its presence is what counts, since it makes the
  // import use the store's inserts instead of COPY.
  const store::Hook pass = [](store::MutatorPtr next) { return next; };
  hooked.Link.Use({pass});
  hooked.AuditEvent.Use({pass});
  const std::vector<std::string> inserted = written(hooked);
  // 2 links and then 2 audit events for each of them. Entry 1 is "bare", whose missing title must
  // be stored as null.
  ASSERT_EQ(inserted.size(), 6u);
  EXPECT_THAT(inserted[1], ::testing::HasSubstr(R"("title": null)"));
  EXPECT_EQ(written(client()), inserted);
}

// A batch whose write fails stops the import with that error, also when the reading broke
// off meanwhile: the write came first in file order. The links before the failed one stay.
TEST_F(ImportTest, AFailedWriteComesBeforeALaterReadError) {
  // The database refuses the history of "k3".
  for (const char* sql : {R"(CREATE FUNCTION refuse_k3() RETURNS trigger LANGUAGE plpgsql AS $$
                             BEGIN RAISE EXCEPTION 'no history for %', NEW.code; END $$)",
                          "CREATE TRIGGER refuse_k3 BEFORE INSERT ON click_aggs FOR EACH ROW "
                          "WHEN (NEW.code = 'k3') EXECUTE FUNCTION refuse_k3()"}) {
    ASSERT_THAT(store_pool().Exec(ctx(), sql), IsOk());
  }
  Report r;
  Result<void> got = Ok();
  {
    // The total of 1,000 is given up front and goes into the report as it is, even though at most
    // 510 links are added. The inner scope ends the importer before the trigger is dropped and the
    // report is read.
    Importer imp(ctx(), client(), *links_, {}, 1000, &r);
    // A full batch goes to the writer; the reading goes on into the next one.
    for (int i = 0; i < 510 && got.ok(); ++i) {
      ExportLink l;
      l.keyword = fmt::format("k{}", i);
      l.url = fmt::format("https://example.com/{}", i);
      l.clicks = 1;
      got = imp.Add(std::move(l));
    }
    if (got.ok()) got = imp.Abandon(Error("the export went away"));
  }
  // Dropped before the result is checked, as a failed ASSERT would leave the test with the trigger
  // still in the database.
  ASSERT_THAT(store_pool().Exec(ctx(), "DROP TRIGGER refuse_k3 ON click_aggs"), IsOk());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("\"k3\": history: "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("no history for k3"));
  // k0, k1 and k2 come before the failed link and stay, each with one counter row. The later links
  // are in none of the counts.
  EXPECT_EQ(r, (Report{1000, 3, 0, 0, 3, 0, false, {}}));
  EXPECT_EQ(LinkCount(), 3);
}

// The second row's country is not a two-letter code. The first row is valid, yet it must not be
// stored either: the call writes all of its rows or none. A call without rows succeeds.
TEST_F(ImportTest, UpsertAggWritesNothingForABadRowOrNoRows) {
  auto refused = detail::UpsertAgg(ctx(), client().ClickAgg,
                                   {{"x", At("2024-01-01T00:00:00Z"), "n", "counter", "", "", 1},
                                    {"x", At("2024-01-01T00:00:00Z"), "n", "event", "ABC", "", 1}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(Aggs(), IsEmpty());
  EXPECT_THAT(detail::UpsertAgg(ctx(), client().ClickAgg, {}), IsOk());
}

}  // namespace
}  // namespace zv::importer
