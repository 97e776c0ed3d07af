/*
 * Runs RunFile against a real database and checks what an import leaves behind: the exit code, the
 * report, the stored links, history rows and events, the log lines and the codes on a fake node.
 * Most tests write a small export into the fixture's folder, pass it through Run and compare the
 * report text exactly, so a change in wording or in a count shows up here. Run appends to one
 * shared output stream, so a test that imports twice has to empty out_ in between. Tests of the
 * fan-out build it with Loop first and pass it to Run; the others import without one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include "internal/base/log.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/fanout/ent_catalog.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/service_fixture_test.h"
#include "internal/testutil/logs.h"
#include "internal/testutil/nodes.h"
#include "internal/testutil/southbound.h"

namespace zv::importer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IsOk;

// The test data folder comes from the build as a string literal, which is why the file name is
// joined to it without an operator.
const std::string kFixture = ZV_IMPORTER_TESTDATA "/export.json";

// Adds to the service fixture what RunFile needs besides the database: a link service, an output
// stream, a captured log and, on request, a fan-out. Members are built in the order of their
// declaration, so logs_ has to stay above logger_, which is made from it.
class RunFileTest : public service::ServiceTest {
 protected:
  RunFileTest()
      : links_(service::NewLinks(client(), std::nullopt, 0)),
        logger_(logs_.Logger(log::Format::kText)) {}
  // Runs before the members are destroyed, so dir_ still holds the path here.
  ~RunFileTest() override { std::filesystem::remove_all(dir_); }

  // Imports with the fixture's own client, link service and logger. The report is added to what
  // out_ holds already; without a fan-out no loop thread is started, whatever the options say.
  Result<int> Run(const FileParams& p, Fanout* f = nullptr) {
    return RunFile(ctx(), p, out_, client(), links_, f, logger_);
  }

  // A fake loop around an engine on this database's nodes, both kept by the fixture; with
  // `notified` the link service tells the fake of every change.
  testutil::FakeSouthbound& Loop(bool notified) {
    // Built from the bottom up, as the engine is given the catalog by reference and the fake is
    // given the engine. The notifier is set last and affects just the changes made after this
    // call, so links created earlier are not announced to the fake.
    catalog_ = std::make_unique<fanout::EntCatalog>(client());
    engine_ = fanout::New(*catalog_, nodeclient::Dial, logger_, {});
    loop_ = std::make_shared<testutil::FakeSouthbound>(*engine_);
    if (notified) links_.SetNotifier(loop_);
    return *loop_;
  }

  // The test's files: a folder of its own, so that two runs of this program at once (the
  // sanitizer passes, two checkouts) never write each other's.
  const std::string dir_ = [] {
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zv-import.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  service::Links links_;
  std::ostringstream out_;
  testutil::LogCapture logs_;
  log::Logger logger_;
  // Declared before the engine that refers to it, so it is destroyed after that engine.
  std::unique_ptr<fanout::EntCatalog> catalog_;
  std::unique_ptr<fanout::Engine> engine_;
  std::shared_ptr<testutil::FakeSouthbound> loop_;
};

TEST_F(RunFileTest, DryRunStartsNoLoopAndWritesNothing) {
  // A fan-out is passed although the run is dry: this shows that the dryness of the run, and not a
  // missing fan-out, keeps the loop from starting.
  testutil::FakeSouthbound& f = Loop(false);
  auto code = Run({kFixture, false, {.DryRun = true}}, &f);
  ASSERT_THAT(code, IsOk());
  // Invalid links decide the exit code in a dry run as well: 4 of the 8 links are refused, hence
  // 3.
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(f.runs, 0);
  EXPECT_THAT(out_.str(),
              StartsWith("DRY RUN https://old.example: 8 links \u2192 created 4, skipped 0 "
                         "(already present), invalid 4; history rows: 4 counter, 2 event\n"
                         "  warning: \"bad key\": keyword is not a valid code (skipped)\n"));
  EXPECT_EQ(LinkCount(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  // No warning either, since a dry run skips the refresh and the settle wait that could log one.
  EXPECT_THAT(logs_.All(), IsEmpty());
}

TEST_F(RunFileTest, WithoutALoopImportsAndWritesJSON) {
  const std::string clean = dir_ + "/clean.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before Run
  // opens it.
  std::ofstream(clean) << R"({"site":"s<1>","links":[{"keyword":"a","url":"https://x/a"}]})";
  auto code = Run({clean, true, {}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 0);
  // The site "s<1>" is absent, as the JSON form does not carry it. The link has neither clicks nor
  // a log, so both history counts are 0, and "warnings" is left out because nothing was refused.
  EXPECT_EQ(out_.str(),
            "{\n  \"links\": 1,\n  \"created\": 1,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"counterRows\": 0,\n  \"eventRows\": 0,\n  \"dryRun\": false\n}\n");
  EXPECT_EQ(LinkCount(), 1);
}

TEST_F(RunFileTest, AHistoryLargerThanABatchIsWrittenWhole) {
  // One link whose clicks fall on 25,000 distinct (day, country, referrer) keys: more rows
  // than one statement carries, all of them in the link's transaction.
  const std::string path = dir_ + "/one-link.json";
  {
    // The block around this stream closes it, and so flushes the last of the log, before the
    // import reads the file.
    std::ofstream out(path);
    out << R"({"links":[{"keyword":"huge","url":"https://x/huge","clicks":60000,"log":[)";
    for (int c = 0; c < 50000; ++c) {
      // c / 2500 runs from 0 to 19 and is folded to ten days, with 2,500 referrers on each: 10 *
      // 2500 = 25,000 keys. Clicks c and c + 25000 share a key, so every key is counted twice.
      out << fmt::format(
          R"({}{{"time":"2024-03-{:02}T10:00:00Z","referrer":"https://r/{}","country":"SE"}})",
          c == 0 ? "" : ",", 1 + (c / 2500) % 10, c % 2500);
    }
    out << "]}]}";
  }
  auto code = Run({path, true, {}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 0);
  // The log accounts for 50,000 of the 60,000 clicks, 5,000 on each of ten days. The 10,000 left
  // over take a counter row of their own, which makes 11.
  EXPECT_THAT(out_.str(), HasSubstr("\"counterRows\": 11,\n  \"eventRows\": 25000,\n"));
  auto rows = pool().Query(ctx(),
                           "SELECT source, count(*), sum(count) FROM click_aggs WHERE code = "
                           "'huge' GROUP BY source ORDER BY source");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(0), "counter");
  EXPECT_EQ((*rows)[0].Text(1), "11");
  // The counter rows add up to the link's stated clicks and the event rows to its logged ones, so
  // nothing was lost or doubled between statements.
  EXPECT_EQ((*rows)[0].Text(2), "60000");
  EXPECT_EQ((*rows)[1].Text(0), "event");
  EXPECT_EQ((*rows)[1].Text(1), "25000");
  EXPECT_EQ((*rows)[1].Text(2), "50000");
}

TEST_F(RunFileTest, ASpilledHistoryWritesTheRowsOfOneHeldWhole) {
  // The same clicks under two keywords: one link's counts are held in memory, the other's
  // go out to files every few keys and are merged at its end. Both end with the same rows
  // and the same report, also when a second import writes the history again.
  auto write = [this](const std::string& keyword) {
    // The file is named after the keyword, so the two exports differ in nothing but that keyword
    // and their path.
    std::string path = dir_ + "/" + keyword + ".json";
    std::ofstream out(path);
    out << R"({"links":[{"keyword":")" << keyword
        << R"(","url":"https://x/a","clicks":500,"created":"2024-03-02","log":[)";
    for (int c = 0; c < 400; ++c) {
      // The remainders by 4, 13 and 3 are independent and repeat after 156 clicks, so 400 clicks
      // meet every combination: 4 days * 13 referrers * 2 countries = 104 event keys.
      out << fmt::format(
          R"({}{{"time":"2024-03-0{}T10:00:00Z","referrer":"https://r/{}","country":"{}"}})",
          c == 0 ? "" : ",", 1 + c % 4, c % 13, c % 3 == 0 ? "se" : "NO");
    }
    // An entry without a time has no day to be counted on: it adds no event row, and its click is
    // among the 100 that the 400 timed entries leave of the stated 500.
    out << R"(,{"referrer":"untimed"}]}]})";
    return path;
  };
  auto rows = [this](const std::string& code) {
    // The order covers every column in which the rows of one link differ here, so two results can
    // be compared line by line.
    auto got = pool().Query(ctx(),
                            "SELECT day, node, source, country, referrer, count FROM click_aggs "
                            "WHERE code = $1 ORDER BY source, day, country, referrer",
                            {pg::Param::Text(code)});
    EXPECT_THAT(got, IsOk());
    std::vector<std::string> out;
    // EXPECT_THAT does not leave the lambda, so a failed query has to be turned away before it is
    // read; the empty result then fails the size check of the caller.
    if (!got.ok()) return out;
    for (const auto& r : *got) {
      out.push_back(fmt::format("{} {} {} {} {} {}", r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                                r.Text(4), r.Text(5)));
    }
    return out;
  };
  const std::string held = write("held"), spilled = write("spilled");
  std::vector<std::string> reports;
  for (int round = 0; round < 2; ++round) {
    // The order of this list fixes the indexes used below: reports 0 and 1 are the first import of
    // the held and the spilled link, 2 and 3 the second. With a limit of 5 keys the 104 event keys
    // cannot all be held at once.
    for (const auto& [path, fold_keys] :
         {std::pair{held, size_t{0}}, std::pair{spilled, size_t{5}}}) {
      // Each report has to stand alone to be compared with the others.
      out_.str("");
      auto code = Run({path, true, {.FoldKeys = fold_keys}});
      ASSERT_THAT(code, IsOk());
      reports.push_back(out_.str());
    }
  }
  EXPECT_THAT(reports[0], HasSubstr("\"created\": 1,"));
  EXPECT_THAT(reports[0], HasSubstr("\"counterRows\": 4,\n  \"eventRows\": 104,\n"));
  EXPECT_EQ(reports[1], reports[0]);
  // On the second round the link exists already, so it counts as skipped instead of created.
  EXPECT_THAT(reports[2], HasSubstr("\"skipped\": 1,"));
  EXPECT_EQ(reports[3], reports[2]);
  const std::vector<std::string> want = rows("held");
  // Asserted before want[1] is read: 4 counter rows, one a day, and 104 event rows. A second
  // import that added rows, and did not find its earlier ones, would show here.
  ASSERT_EQ(want.size(), 4u + 104u);
  // The day of creation carries the untimed clicks besides the logged ones.
  EXPECT_EQ(want[1], "2024-03-02 00:00:00+00 yourls counter   200");
  EXPECT_EQ(rows("spilled"), want);
}

TEST_F(RunFileTest, ASpilledLinkWhoseWriteFailsLeavesNothingOfIt) {
  // A link before it, then a spilled link of more rows than one statement carries, whose last
  // rows the database refuses: the earlier link stays, the spilled one goes whole, also the
  // rows of its statements that had succeeded.
  const std::string path = dir_ + "/refused.json";
  {
    std::ofstream out(path);
    out << R"({"links":[{"keyword":"before","url":"https://x/b","clicks":3},)"
        << R"({"keyword":"spilled","url":"https://x/s","log":[)";
    for (int c = 0; c < 10050; ++c) {
      // Each click has a referrer of its own, so there are 10,050 event rows. c / 2500 reaches 4
      // at c = 10000, which puts the last 50 of them on March 5, the day the trigger refuses.
      out << fmt::format(R"({}{{"time":"2024-03-0{}","referrer":"https://r/{}"}})",
                         c == 0 ? "" : ",", 1 + c / 2500, c);
    }
    out << "]}]}";
  }
  // The exception names the code of the row, so the test can tell that its own refusal came back
  // through the import and not some other database error.
  ASSERT_THAT(pool().Exec(ctx(), R"(
      CREATE FUNCTION refuse_late() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'no late rows for %', NEW.code; END $$)"),
              IsOk());
  // Limited to event rows: the counter row of March 5 passes, and the failure comes from the late
  // part of the history.
  ASSERT_THAT(pool().Exec(ctx(), R"(
      CREATE TRIGGER refuse_late BEFORE INSERT ON click_aggs FOR EACH ROW
        WHEN (NEW.source = 'event' AND NEW.day >= '2024-03-05') EXECUTE FUNCTION refuse_late())"),
              IsOk());
  // The database outlives the test: the refusal must not reach the next one.
  struct DropOnExit {
    RunFileTest* t;
    ~DropOnExit() {
      // The trigger goes first, as the database refuses to drop a function that a trigger still
      // uses.
      for (const char* sql :
           {"DROP TRIGGER refuse_late ON click_aggs", "DROP FUNCTION refuse_late()"}) {
        EXPECT_THAT(t->pool().Exec(t->ctx(), sql), IsOk());
      }
    }
  } drop_on_exit{this};
  // A limit of 1,000 keys is far below the 10,050 of the link, so its counts are spilled before
  // they are written.
  auto code = Run({path, true, {.FoldKeys = 1000}});
  ASSERT_FALSE(code.ok());
  EXPECT_THAT(code.error().message(), StartsWith("\"spilled\": history: "));
  EXPECT_THAT(code.error().message(), HasSubstr("no late rows for spilled"));
  // Gives the single value of a query as text. A failed query gives an empty string, which matches
  // none of the values expected below.
  auto count = [this](const char* sql) {
    auto rows = pool().Query(ctx(), sql);
    EXPECT_THAT(rows, IsOk());
    return rows.ok() && rows->size() == 1 ? std::string((*rows)[0].Text(0)) : "";
  };
  // The list has to be exactly "before": the earlier link is kept, and the row of the spilled link
  // is gone along with its history.
  EXPECT_EQ(count("SELECT string_agg(code, ',') FROM links"), "before");
  EXPECT_EQ(count("SELECT count(*) FROM click_aggs WHERE code = 'spilled'"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE target = 'spilled'"), "0");
}

TEST_F(RunFileTest, FailuresWriteNoReport) {
  const std::string bad = dir_ + "/bad.json";
  // The second link has no url. The message calls it link 1 because links are counted from 0, and
  // the good link ahead of it must not be imported either.
  std::ofstream(bad) << R"({"links":[{"keyword":"a","url":"https://x/a"},{"keyword":"b"}]})";
  const std::string late = dir_ + "/late.json";
  // A syntax error after a link that lacks its url: the decoding error wins, nothing is
  // imported.
  std::ofstream(late) << R"({"links":[{"keyword":"a","url":"https://x/a"},{"keyword":"b"},])";
  // One failing run: want is the whole error message, so prefixes such as "open" and "importer"
  // are checked too.
  struct Case {
    std::string path;
    Options opts;
    std::string want;
  };
  const Case kCases[] = {
      {"/nonexistent/export.json", {}, "open /nonexistent/export.json: No such file or directory"},
      {bad, {}, "importer: link 1: keyword and url are required"},
      {late, {}, "importer: decode: syntax error at byte 62"},
      {kFixture,
       {.Tracking = "loud"},
       "\"good\": validation: tracking: must be one of none, counter, full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto code = Run({c.path, false, c.opts});
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message(), c.want);
  }
  // Checked once after the loop: out_ is never emptied, so a report from any of the cases would
  // still be in it.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(LinkCount(), 0);
}

// An export with a link of every kind the import tells apart, written by the test.
std::string EveryKindExport() {
  // 9,500 clicks on one day with different referrers, so the link "long" gets 9,500 event rows and
  // a single counter row.
  std::string many;
  for (int i = 0; i < 9500; ++i) {
    if (i > 0) many += ",";
    many += fmt::format(R"({{"time":"2024-04-01 12:00:00","referrer":"https://r.example/{}",)"
                        R"("country":"no"}})",
                        i);
  }
  // 20 bytes of address and 3,000 of filling, well over the limit of 2,048 bytes named in the
  // warning.
  const std::string too_long = "https://example.com/" + std::string(3000, 'x');
  return "{\"site\":\"https://old.example\",\"links\":[\n"
         R"({"keyword":"plain","url":" https://example.com/plain ","title":" Plain ",)"
         R"("created":"2024-01-01","clicks":3,"log":[)"
         R"({"time":"2024-01-02T00:00:00Z","country":"se"},)"
         R"({"time":"2024-01-02T01:00:00Z","country":"swe"},{"time":"2024-01-03","country":"Se "}]},)"
         "\n"
         R"({"keyword":"bad key","url":"https://example.com/x"},)"
         R"({"keyword":"ftp","url":"ftp://example.com/f"},)"
         R"({"keyword":"Login","url":"https://example.com/login"},)"
         R"({"keyword":"taken","url":"https://example.com/t","clicks":5},)"
         R"({"keyword":"mine","url":"https://example.com/m","clicks":4,"created":"2024-03-01"},)"
         R"({"keyword":"plain","url":"https://example.com/again","clicks":100},)"
         "{\"keyword\":\"bytes\",\"url\":\"https://example.com/b\",\"title\":\"caf\xe9 "
         "\\u0000menu\","
         "\"log\":[{\"time\":\"2024-01-05\",\"referrer\":\"https://r/\xff\\u0000x\","
         "\"country\":\"de\"}]},"
         R"({"keyword":"nul","url":"https://example.com/\u0000"},)"
         R"({"keyword":"k\u0001","url":"https://example.com/k"},)"
         R"({"keyword":"toolong","url":")" +
         too_long +
         R"("},)"
         R"({"keyword":"long","url":"https://example.com/long","created":"2024-04-01","log":[)" +
         many + "]}]}";
}

TEST_F(RunFileTest, EveryKindOfLinkDryRunPredictsTheRealRun) {
  auto node = testutil::FakeNode::New();
  ASSERT_THAT(node, IsOk());
  // The node has to be stored as well as running, as the engine finds its nodes through the
  // database.
  ASSERT_THAT(client().Node.Create().SetName("edge-1").SetDsn((*node)->dsn()).Save(ctx()), IsOk());
  // Two links that exist before the import. p is used twice, and Ref is set after the first call,
  // so "taken" has no ref while "mine" carries the one an import gives.
  service::CreateParams p;
  p.TargetURL = "https://example.com/before";
  p.Code = "taken";
  ASSERT_THAT(links_.Create(ctx(), p), IsOk());
  p.Code = "mine";
  p.Ref = "yourls:mine";  // made by an import that stopped before the history
  ASSERT_THAT(links_.Create(ctx(), p), IsOk());

  const std::string path = dir_ + "/every-kind.json";
  std::ofstream(path, std::ios::binary) << EveryKindExport();
  // Shared by both runs, which is the point of the test: the dry run has to foresee the real one
  // down to the last count. Created are plain, bytes and long; skipped are taken, mine and the
  // second plain; six are refused. Of the history, plain gives 2 counter and 3 event rows, bytes 1
  // and 1, long 1 and 9,500; the row that "mine" gains is not counted.
  const std::string summary =
      " https://old.example: 12 links \u2192 created 3, skipped 3 (already present), invalid 6, "
      "titles changed 1; history rows: 4 counter, 9504 event\n"
      "  warning: \"bad key\": keyword is not a valid code (skipped)\n"
      "  warning: \"ftp\": target \"ftp://example.com/f\" is not http(s) (skipped)\n"
      "  warning: \"Login\": validation: code: reserved keyword (skipped)\n"
      "  warning: \"nul\": validation: target_url: invalid control character in URL (skipped)\n"
      "  warning: \"k\\x01\": keyword is not a valid code (skipped)\n"
      "  warning: \"toolong\": validation: target_url: longer than 2048 bytes (skipped)\n";

  auto dry = Run({path, false, {.DryRun = true}});
  ASSERT_THAT(dry, IsOk());
  EXPECT_EQ(*dry, 3);
  EXPECT_EQ(out_.str(), "DRY RUN" + summary);
  // Still the two links made above.
  EXPECT_EQ(LinkCount(), 2);
  out_.str("");

  // Made after the dry run and after the two links, so the fake hears of changes from the real
  // import alone.
  testutil::FakeSouthbound& f = Loop(true);
  auto real = Run({path, false, {}}, &f);
  ASSERT_THAT(real, IsOk());
  EXPECT_EQ(*real, 3);
  EXPECT_EQ(out_.str(), "IMPORTED" + summary);

  auto stored = client().Link.Query().Order(store::Asc(store::LinkEntity::kCode)).All(ctx());
  ASSERT_THAT(stored, IsOk());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (const store::Link& l : *stored) {
    got.emplace_back(l.code, l.target_url, l.title, l.ref.value_or(""));
  }
  // "taken" and "mine" keep their old target: a skipped link is not overwritten. In the title of
  // "bytes" the invalid byte becomes U+FFFD and the NUL is gone; the blanks around the URL and
  // title of "plain" are trimmed.
  EXPECT_THAT(
      got,
      ElementsAre(std::tuple("bytes", "https://example.com/b", "caf\ufffd menu", "yourls:bytes"),
                  std::tuple("long", "https://example.com/long", "", "yourls:long"),
                  std::tuple("mine", "https://example.com/before", "", "yourls:mine"),
                  std::tuple("plain", "https://example.com/plain", "Plain", "yourls:plain"),
                  std::tuple("taken", "https://example.com/before", "", "")));
  // The first two come from the setup. Each created link then gives link.create followed by
  // link.import, in file order; skipped and refused links give none.
  EXPECT_THAT(Events(), ElementsAre(service::Event{"system", "link.create", "taken"},
                                    service::Event{"system", "link.create", "mine"},
                                    service::Event{"yourls-import", "link.create", "plain"},
                                    service::Event{"yourls-import", "link.import", "plain"},
                                    service::Event{"yourls-import", "link.create", "bytes"},
                                    service::Event{"yourls-import", "link.import", "bytes"},
                                    service::Event{"yourls-import", "link.create", "long"},
                                    service::Event{"yourls-import", "link.import", "long"}));

  // For "long" the filter keeps the counter row, whose referrer is empty, and the last event row,
  // in place of 9,501 rows. Days are cut in UTC, so the time zone of the session has no say.
  auto rows = store_pool().Query(ctx(), R"(
      SELECT code, (day AT TIME ZONE 'UTC')::date::text, source, country, referrer, count FROM click_aggs
      WHERE code <> 'long' OR referrer IN ('', 'https://r.example/9499')
      ORDER BY code, day, source, country, referrer)");
  ASSERT_THAT(rows, IsOk());
  std::vector<std::string> aggs;
  for (const auto& row : *rows) {
    aggs.push_back(fmt::format("{} {} {} {} {} {}", row.Text(0), row.Text(1), row.Text(2),
                               row.Text(3), row.Text(4), row.Text(5)));
  }
  // "mine" receives its history although it is skipped, while "taken", which has no import ref,
  // gets none. Countries are stored in upper case: "se" and "Se " become SE, and "swe" is stored
  // as empty.
  EXPECT_THAT(aggs, ElementsAre("bytes 2024-01-05 counter   1",
                                "bytes 2024-01-05 event DE https://r/\ufffdx 1",
                                "long 2024-04-01 counter   9500",
                                "long 2024-04-01 event NO https://r.example/9499 1",
                                "mine 2024-03-01 counter   4", "plain 2024-01-02 counter   2",
                                "plain 2024-01-02 event   1", "plain 2024-01-02 event SE  1",
                                "plain 2024-01-03 counter   1", "plain 2024-01-03 event SE  1"));
  auto n = store_pool().Query(ctx(), "SELECT count(*) FROM click_aggs WHERE code = 'long'");
  ASSERT_THAT(n, IsOk());
  // 9,500 event rows and the counter row.
  EXPECT_EQ((*(*n).begin()).Text(0), "9501");

  // RunFile waits for the fan-out to settle before it returns, so the node can be asked at once.
  // "taken" and "mine" are there too, though the fake was never told of their creation.
  auto codes = (*node)->Codes();
  ASSERT_THAT(codes, IsOk());
  EXPECT_THAT(*codes, ElementsAre("/bytes", "/long", "/mine", "/plain", "/taken"));
}

TEST_F(RunFileTest, ReportFormsAndExitCodes) {
  const std::string clean = dir_ + "/clean.json";
  std::ofstream(clean) << R"({"site":"s<1>","links":[{"keyword":"a","url":"https://x/a"}]})";
  auto code = Run({clean, false, {.DryRun = true}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 0);
  // The text form prints the site as it stands; the escapes for "<" and ">" belong to the JSON
  // form.
  EXPECT_EQ(out_.str(),
            "DRY RUN s<1>: 1 links \u2192 created 1, skipped 0 (already present), invalid 0; "
            "history rows: 0 counter, 0 event\n");
  out_.str("");
  code = Run({kFixture, true, {}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  // Warnings keep the order of the file. "caps" is refused for its upper-case scheme and "inner"
  // for the blank in its target, and the quotes inside each warning are escaped.
  EXPECT_EQ(out_.str(),
            "{\n  \"links\": 8,\n  \"created\": 4,\n  \"skipped\": 0,\n  \"invalid\": 4,\n"
            "  \"counterRows\": 4,\n  \"eventRows\": 2,\n  \"dryRun\": false,\n"
            "  \"warnings\": [\n"
            "    \"\\\"bad key\\\": keyword is not a valid code (skipped)\",\n"
            "    \"\\\"ftp\\\": target \\\"ftp://example.com/file\\\" is not http(s) (skipped)\",\n"
            "    \"\\\"caps\\\": target \\\"HTTPS://example.com/caps\\\" is not http(s) "
            "(skipped)\",\n"
            "    \"\\\"inner\\\": target \\\"https://example.com/a b\\\" is not http(s) "
            "(skipped)\"\n"
            "  ]\n}\n");
}

// Page titles with tabs, line breaks, terminal controls and reordering characters: every
// link comes in with its history and a title that the link service accepts.
TEST_F(RunFileTest, TitlesAreFoldedAndCounted) {
  const std::string titles = ZV_IMPORTER_TESTDATA "/titles.json";
  auto code = Run({titles, false, {.DryRun = true}});
  ASSERT_THAT(code, IsOk());
  // A changed title does not make a link invalid, so the exit code stays 0.
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out_.str(),
            "DRY RUN https://titles.example: 5 links \u2192 created 5, skipped 0 (already "
            "present), invalid 0, titles changed 4; history rows: 6 counter, 3 event\n");
  EXPECT_EQ(LinkCount(), 0);
  out_.str("");
  code = Run({titles, true, {}});
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out_.str(),
            "{\n  \"links\": 5,\n  \"created\": 5,\n  \"skipped\": 0,\n  \"invalid\": 0,\n"
            "  \"titlesChanged\": 4,\n  \"counterRows\": 6,\n  \"eventRows\": 3,\n"
            "  \"dryRun\": false\n}\n");

  // Ids grow in the order of creation, so this lists the links as the file has them.
  auto rows = store_pool().Query(ctx(), "SELECT code, coalesce(title, '') FROM links ORDER BY id");
  ASSERT_THAT(rows, IsOk());
  std::vector<std::string> stored;
  for (const auto& row : *rows) stored.push_back(fmt::format("{}={}", row.Text(0), row.Text(1)));
  // Of the escape sequences in "belled" just the control character goes; the printable rest, such
  // as "[1m", stays. "clean" is the one title left alone, hence 4 changed out of 5.
  EXPECT_THAT(stored, ElementsAre("tabbed=Column and tab", "lines=Fetched page - Site name",
                                  "belled=Ring the [1mbell[0m", "mirror=RTL evil mark",
                                  "clean=Already clean"));
  auto aggs = store_pool().Query(ctx(),
                                 "SELECT code, to_char(day AT TIME ZONE 'UTC', 'MM-DD'), source, "
                                 "country, count FROM click_aggs ORDER BY 1, 2, 3, 4");
  ASSERT_THAT(aggs, IsOk());
  std::vector<std::string> history;
  for (const auto& row : *aggs) {
    history.push_back(fmt::format("{} {} {} {} {}", row.Text(0), row.Text(1), row.Text(2),
                                  row.Text(3), row.Text(4)));
  }
  // Six counter rows and three event rows, the same numbers the report gave. Where the country is
  // empty, two blanks stand in a row.
  EXPECT_THAT(
      history,
      ElementsAre("belled 03-01 counter  2", "clean 03-01 counter  1", "lines 03-03 counter  1",
                  "lines 03-03 event SE 1", "mirror 03-04 counter  1", "mirror 03-04 event  1",
                  "tabbed 03-01 counter  1", "tabbed 03-02 counter  2", "tabbed 03-02 event DE 2"));
}

TEST_F(RunFileTest, ImportedLinksReachTheNodes) {
  auto node = testutil::FakeNode::New();
  ASSERT_THAT(node, IsOk());
  ASSERT_THAT(client().Node.Create().SetName("edge-1").SetDsn((*node)->dsn()).Save(ctx()), IsOk());
  // With the notifier set, links created during the run are announced to the loop, on top of the
  // refresh before the import.
  testutil::FakeSouthbound& f = Loop(true);

  auto code = Run({kFixture, false, {}}, &f);
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  // RunFile has joined the thread of the loop by now, so the fake can be read without a lock.
  EXPECT_EQ(f.runs, 1);
  auto codes = (*node)->Codes();
  ASSERT_THAT(codes, IsOk());
  // The four created links and none of the four refused ones.
  EXPECT_THAT(*codes, ElementsAre("/good", "/nocreated", "/plain", "/spaced"));
  EXPECT_THAT(out_.str(), StartsWith("IMPORTED https://old.example: 8 links"));
  EXPECT_THAT(logs_.All(), Not(Contains(HasSubstr("before import"))));
  EXPECT_THAT(logs_.All(), Not(Contains(HasSubstr("did not settle"))));
}

// A loop that never starts its engine: the start wait runs out, the refresh fails; both are
// only logged and the import goes on.
TEST_F(RunFileTest, StalledLoopIsOnlyAWarning) {
  testutil::FakeSouthbound& loop = Loop(false);
  // Set before Run, because the loop starts on another thread. The test then lasts as long as the
  // start wait, up to 5 s.
  loop.stall = true;
  auto code = Run({kFixture, false, {}}, &loop);
  ASSERT_THAT(code, IsOk());
  EXPECT_EQ(*code, 3);
  // The loop is stopped and joined even when it never got going; otherwise the thread would
  // outlive the run.
  EXPECT_TRUE(loop.ended);
  EXPECT_EQ(LinkCount(), 4);
  EXPECT_THAT(logs_.All(), Contains(HasSubstr("node refresh before import")));
  // The cause is logged as a field of the warning, so the text of the error is found in the
  // captured lines too.
  EXPECT_THAT(logs_.All(), Contains(HasSubstr("fanout: Run not started")));
}

}  // namespace
}  // namespace zv::importer
