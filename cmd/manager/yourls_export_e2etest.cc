// scripts/yourls-export.sh against the test set-up's MariaDB, holding YOURLS's tables, and its
// export imported by the manager program: the catalog then holds the links and the click
// counts that the YOURLS database holds, and the script's failures leave nothing behind.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/yourls.h"

namespace zv::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::IsOk;

const std::string kScript = ZV_SOURCE_DIR "/scripts/yourls-export.sh";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

using testutil::MariaDBText;

int64_t Epoch(std::string_view rfc3339) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             ParseRFC3339(rfc3339).value().time_since_epoch())
      .count();
}

std::string UTCDayOf(int64_t epoch) { return FormatDay(DayOf(Time(std::chrono::seconds(epoch)))); }

// One row of the log. `at` is the instant; `text`, when set, is stored as the click's time
// instead (a wall time the server never wrote itself), read as the instant `at`.
struct Click {
  int64_t at = 0;
  std::string referrer;
  std::string country;
  std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) \"quoted\"\t\\ agent";
  std::string ip = "2001:db8::1";
  std::optional<std::string> text{};
};

struct Link {
  std::string keyword;
  std::string url;
  std::optional<std::string> title;
  std::string stored_title;  // the title as the catalog keeps it
  int64_t created = 0;
  int64_t clicks = 0;
  std::vector<Click> log{};
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Clicks every `step` from `from` for `n` steps, with referrers and countries in turn (some
// empty, as YOURLS stores a click without them).
std::vector<Click> Clicks(std::string_view from, int step_minutes, int n) {
  static const std::pair<std::string, std::string> kFrom[] = {
      {"https://www.google.com/", "SE"},
      {"", ""},
      {"direct", "US"},
      {"https://\u4f8b\u3048.jp/\u30da\u30fc\u30b8?q=\u0437\u043d\u0430\u0447", "JP"},
      {"https://t.co/abc", ""},
      {"", "DE"},
  };
  std::vector<Click> out;
  for (int i = 0; i < n; ++i) {
    const auto& [referrer, country] = kFrom[i % std::size(kFrom)];
    out.push_back({Epoch(from) + int64_t{i} * step_minutes * 60, referrer, country});
  }
  return out;
}

// The site: links in many scripts and languages, titles with tabs, line breaks and bidi
// characters and one of 3,000 bytes, clicks around both daylight-saving changes of 2024 in
// the server's zone (Europe/Stockholm: forward at 01:00Z on March 31, back at 01:00Z on
// October 27) and around local midnight in summer and winter, where only a right offset
// puts a click on its UTC day.
std::vector<Link> Site() {
  std::vector<Link> links = {
      {"ar", "https://ar.wikipedia.org/wiki/\u0639\u0627\u0644\u0645",
       "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
       "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
       Epoch("2024-03-31T00:59:59Z"), 0},
      {"he", "https://he.example/\u05e9\u05dc\u05d5\u05dd",
       "\u202b\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\u202c \u200fmark",
       "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u200fmark",
       Epoch("2024-03-31T01:00:00Z"), 0},
      {"zh", "https://\u4f8b\u5b50.\u4e2d\u56fd/\u8def\u5f84?\u67e5=\u8be2",
       "\u4f60\u597d\uff0c\u4e16\u754c", "\u4f60\u597d\uff0c\u4e16\u754c",
       Epoch("2024-10-27T00:30:00Z"), 0},
      {"ja", "https://ja.example/", "\u3053\u3093\u306b\u3061\u306f\t\u4e16\u754c",
       "\u3053\u3093\u306b\u3061\u306f \u4e16\u754c", Epoch("2024-06-14T22:30:00Z"), 0},
      {"ru", "https://ru.example/\u043f\u0443\u0442\u044c",
       "  \u041f\u0440\u0438\u0432\u0435\u0442, \r\n \u043c\u0438\u0440  ",
       "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440", Epoch("2024-01-15T23:30:00Z"),
       0},
      {"hi", "https://hi.example/", Repeat("\u0915", 1000), Repeat("\u0915", 682),
       Epoch("2024-02-01T12:00:00Z"), 0},
      {"emoji", "https://emoji.example/\U0001F980", "\U0001F980 Rust\u2028\U0001F40D snake",
       "\U0001F980 Rust \U0001F40D snake", Epoch("2024-05-05T05:05:05Z"), 0},
      {"sv", "https://sv.example/sm\u00f6rg\u00e5s", "Sm\u00f6rg\u00e5s \u202eevil\u202c ok",
       "Sm\u00f6rg\u00e5s evil ok", Epoch("2024-07-01T10:00:00Z"), 0},
      {"quote", "https://q.example/?a=1&b=\"x\"\\y", "He said \"hi\" \\ bye",
       "He said \"hi\" \\ bye", Epoch("2024-08-01T10:00:00Z"), 0},
      {"notitle", "https://n.example/", std::nullopt, "", Epoch("2024-09-01T10:00:00Z"), 4},
      {"Abc", "https://case.example/upper", "Upper", "Upper", Epoch("2024-03-01T10:00:00Z"), 0},
      {"abc", "https://case.example/lower", "lower", "lower", Epoch("2024-03-01T10:00:00Z"), 0},
      {"zero", "https://z.example/", "zero date", "zero date", Epoch("2024-04-01T10:00:00Z"), 3},
  };
  auto find = [&](std::string_view k) -> Link& {
    for (Link& l : links) {
      if (l.keyword == k) return l;
    }
    std::abort();
  };
  // Across the change forward, local midnight before it, and a wall time it skipped (read
  // with the offset before the change).
  auto& spring = find("ar").log;
  spring = Clicks("2024-03-30T22:00:00Z", 20, 18);
  spring.push_back(
      {Epoch("2024-03-31T01:30:00Z"), "", "SE", "skipped hour", "::1", "2024-03-31 02:30:00"});
  spring.push_back({Epoch("2024-03-31T23:30:00Z"), "", "SE"});  // 01:30 local on April 1
  // Across the change back: the repeated hour's second pass (01:00Z to 02:00Z) is read as
  // its first, an hour earlier on the same UTC day.
  find("zh").log = Clicks("2024-10-26T21:00:00Z", 15, 24);
  // 00:30 and 01:30 local: the previous UTC day in summer; in winter for 00:30 only.
  find("ja").log = {{Epoch("2024-06-14T22:30:00Z"), "https://a.example/", "NO"},
                    {Epoch("2024-06-14T23:30:00Z"), "https://a.example/", "NO"},
                    {Epoch("2024-06-15T00:30:00Z"), "https://a.example/", "NO"}};
  find("ru").log = {{Epoch("2024-01-15T23:30:00Z"), "", "RU"},
                    {Epoch("2024-01-16T00:30:00Z"), "", "RU"}};
  find("emoji").log = Clicks("2024-05-05T06:00:00Z", 60 * 7, 9);
  find("notitle").log = Clicks("2024-09-02T12:00:00Z", 1, 2);  // and 2 clicks without a log
  // Log rows name their link byte for byte: "ABC" belongs to neither of these.
  find("Abc").log = {{Epoch("2024-03-02T10:00:00Z"), "upper", "FI"}};
  find("abc").log = {{Epoch("2024-03-02T11:00:00Z"), "lower", "FI"},
                     {Epoch("2024-03-02T12:00:00Z"), "lower", "FI"}};
  // A zero date is no time: that click counts on the creation day with the unlogged one.
  find("zero").log = {{Epoch("2024-04-02T10:00:00Z"), "", ""},
                      {0, "", "", "zero", "::1", "0000-00-00 00:00:00"}};
  for (Link& l : links) {
    l.clicks = std::max<int64_t>(l.clicks, static_cast<int64_t>(l.log.size()));
  }
  return links;
}

// The SQL that makes YOURLS's three tables with the prefix `p` and fills them with `links`.
std::string SiteSQL(const std::vector<Link>& links, const std::string& p = "yourls_") {
  std::string sql = testutil::YOURLSTablesSQL(p, "https://sho.rt/\u00e5");
  for (const Link& l : links) {
    sql += fmt::format(
        "INSERT INTO `{}url` (keyword, url, title, `timestamp`, ip, clicks) "
        "VALUES ({}, {}, {}, FROM_UNIXTIME({}), '192.0.2.1', {});\n",
        p, MariaDBText(l.keyword), MariaDBText(l.url), l.title ? MariaDBText(*l.title) : "NULL",
        l.created, l.clicks);
    for (const Click& c : l.log) {
      sql += fmt::format(
          "INSERT INTO `{}log` (click_time, shorturl, referrer, user_agent, ip_address, "
          "country_code) VALUES ({}, {}, {}, {}, {}, {});\n",
          p, c.text ? "'" + *c.text + "'" : fmt::format("FROM_UNIXTIME({})", c.at),
          MariaDBText(l.keyword), MariaDBText(c.referrer), MariaDBText(c.user_agent),
          MariaDBText(c.ip), MariaDBText(c.country));
    }
  }
  sql += fmt::format(
      "INSERT INTO `{}log` (click_time, shorturl, referrer, user_agent, ip_address, "
      "country_code) VALUES ('2024-03-02 10:00:00', 'ABC', '', '', '', 'FI');\n",
      p);
  return sql;
}

// The catalog's links, as "code target title create-time".
std::vector<std::string> WantLinks(const std::vector<Link>& links) {
  std::vector<std::string> out;
  out.reserve(links.size());
  for (const Link& l : links) {
    out.push_back(fmt::format("{} {} {} {}", l.keyword, l.url, l.stored_title, l.created));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The click aggregates: "code day counter count" per UTC day (the logged clicks, and the
// clicks without a time on the creation day) and "code day event country referrer count".
std::vector<std::string> WantAggs(const std::vector<Link>& links) {
  std::map<std::tuple<std::string, std::string>, int64_t> days;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, int64_t> events;
  for (const Link& l : links) {
    int64_t timed = 0;
    for (const Click& c : l.log) {
      if (c.text && c.text->starts_with("0000")) continue;
      ++timed;
      ++days[{l.keyword, UTCDayOf(c.at)}];
      ++events[{l.keyword, UTCDayOf(c.at), c.country, c.referrer}];
    }
    if (l.clicks > timed) days[{l.keyword, UTCDayOf(l.created)}] += l.clicks - timed;
  }
  std::vector<std::string> out;
  out.reserve(days.size() + events.size());
  for (const auto& [k, n] : days) {
    out.push_back(fmt::format("{} {} counter {}", std::get<0>(k), std::get<1>(k), n));
  }
  for (const auto& [k, n] : events) {
    out.push_back(fmt::format("{} {} event {} {} {}", std::get<0>(k), std::get<1>(k),
                              std::get<2>(k), std::get<3>(k), n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class YOURLSExportTest : public testutil::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    work_ = new std::string(MakeDir("/tmp/zv-yourls-export.XXXXXX"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*work_);
    delete work_;
    DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_FALSE(Env("ZV_TEST_MARIADB_PORT").empty())
        << "this test needs a MariaDB: set ZV_TEST_MARIADB_* (scripts/test starts one)";
    password_file_ = *work_ + "/password";
    std::ofstream(password_file_) << Env("ZV_TEST_MARIADB_PASSWORD") << "\n";
  }

  static std::string MakeDir(const std::string& tmpl) {
    std::string t = tmpl;
    const char* made = mkdtemp(t.data());
    EXPECT_NE(made, nullptr);
    return made == nullptr ? "" : made;
  }

  // A fresh MariaDB database of this test run, filled by `sql`.
  static std::string NewDatabase(const std::string& name, const std::string& sql) {
    std::string db = fmt::format("zv_{}_{}", name, getpid());
    RunSQL("", fmt::format("DROP DATABASE IF EXISTS `{0}`; CREATE DATABASE `{0}`;", db));
    RunSQL(db, sql);
    return db;
  }

  static void RunSQL(const std::string& db, const std::string& sql) {
    std::vector<std::string> args = {"mariadb",
                                     "--no-defaults",
                                     "--host=" + Env("ZV_TEST_MARIADB_HOST"),
                                     "--port=" + Env("ZV_TEST_MARIADB_PORT"),
                                     "--user=" + Env("ZV_TEST_MARIADB_USER"),
                                     "--batch"};
    if (!db.empty()) args.push_back(db);
    testutil::Child c("/usr/bin/env", args, {{"MYSQL_PWD", Env("ZV_TEST_MARIADB_PASSWORD")}}, sql);
    ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  }

  // The script's connection options for `db`, then `more`.
  std::vector<std::string> Args(const std::string& db, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {kScript,
                                     "-h",
                                     Env("ZV_TEST_MARIADB_HOST"),
                                     "-P",
                                     Env("ZV_TEST_MARIADB_PORT"),
                                     "-u",
                                     Env("ZV_TEST_MARIADB_USER"),
                                     "--password-file",
                                     password_file_,
                                     db};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::map<std::string, std::string> ManagerEnv() const {
    return {{"CONFIG_PATH", ""}, {"ZV_DATABASE_URL", url()}, {"ZV_LISTEN", "127.0.0.1:0"}};
  }

  // manager -import-yourls PATH -json [more]: its report, after it exited 0.
  std::string Import(const std::string& path, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-import-yourls", path, "-json"};
    args.insert(args.end(), more.begin(), more.end());
    testutil::Child m(ZV_MANAGER_BINARY, args, ManagerEnv());
    EXPECT_EQ(m.Wait(), 0) << m.Stderr();
    return m.Stdout();
  }

  std::vector<std::string> StoredLinks() const {
    auto rows = pool().Query(ctx(),
                             "SELECT code, target_url, coalesce(title, ''), "
                             "extract(epoch FROM create_time)::bigint FROM links");
    EXPECT_THAT(rows, IsOk());
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      out.push_back(fmt::format("{} {} {} {}", r.Text(0), r.Text(1), r.Text(2), r.Text(3)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> StoredAggs() const {
    auto rows = pool().Query(ctx(),
                             "SELECT code, to_char(day AT TIME ZONE 'UTC', 'YYYY-MM-DD'), "
                             "source, country, referrer, count FROM click_aggs WHERE node = "
                             "'yourls'");
    EXPECT_THAT(rows, IsOk());
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      if (r.Text(2) == "counter") {
        out.push_back(fmt::format("{} {} counter {}", r.Text(0), r.Text(1), r.Text(5)));
      } else {
        out.push_back(fmt::format("{} {} event {} {} {}", r.Text(0), r.Text(1), r.Text(3),
                                  r.Text(4), r.Text(5)));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string* work_;
  std::string password_file_;
};

std::string* YOURLSExportTest::work_ = nullptr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(YOURLSExportTest, ExportThenImportGivesTheSiteLinksAndClicks) {
  const std::vector<Link> links = Site();
  const std::string db = NewDatabase("site", SiteSQL(links));
  const std::string dir = MakeDir(*work_ + "/site.XXXXXX");
  const std::string path = dir + "/export.json";

  testutil::Child exp("/bin/bash", Args(db, {"--tz", "Europe/Stockholm", "-o", path}), {});
  ASSERT_EQ(exp.Wait(), 0) << exp.Stderr();
  EXPECT_THAT(exp.Stderr(), IsEmpty());
  EXPECT_THAT(exp.Stdout(), IsEmpty());
  const std::string json = ReadFile(path);
  EXPECT_THAT(json, HasSubstr("{\"site\":\"https://sho.rt/\u00e5\",\"exported_at\":\""));
  // Each time carries its offset: the skipped wall time takes the one before the change.
  EXPECT_THAT(json, HasSubstr("\"time\":\"2024-03-31T02:30:00+01:00\""));
  EXPECT_THAT(json, HasSubstr("\"created\":\"2024-06-15T00:30:00+02:00\""));

  const std::string dry = Import(path, {"-dry-run"});
  const std::string real = Import(path);
  std::string as_dry = real;
  as_dry.replace(as_dry.find("\"dryRun\": false"), 15, "\"dryRun\": true");
  EXPECT_EQ(dry, as_dry);
  const std::vector<std::string> want_aggs = WantAggs(links);
  int64_t counters = 0;
  for (const std::string& a : want_aggs) counters += a.find(" counter ") != std::string::npos;
  EXPECT_EQ(real, fmt::format("{{\n  \"links\": {0},\n  \"created\": {0},\n  \"skipped\": 0,\n"
                              "  \"invalid\": 0,\n  \"titlesChanged\": 6,\n"
                              "  \"counterRows\": {1},\n  \"eventRows\": {2},\n"
                              "  \"dryRun\": false\n}}\n",
                              links.size(), counters, want_aggs.size() - counters));
  EXPECT_THAT(StoredLinks(), ElementsAreArray(WantLinks(links)));
  EXPECT_THAT(StoredAggs(), ElementsAreArray(want_aggs));

  // Again, to standard output, with the zone taken from the database's (which is this
  // machine's here) and the password from MYSQL_PWD: nothing changes.
  std::vector<std::string> again_args = Args(db);
  again_args.erase(again_args.begin() + 7, again_args.begin() + 9);
  testutil::Child again(
      "/bin/bash", again_args,
      {{"TZ", "Europe/Stockholm"}, {"MYSQL_PWD", Env("ZV_TEST_MARIADB_PASSWORD")}});
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  const std::string again_path = dir + "/again.json";
  std::ofstream(again_path) << again.Stdout();
  EXPECT_THAT(Import(again_path),
              HasSubstr(fmt::format("\"created\": 0,\n  \"skipped\": {},\n", links.size())));
  EXPECT_THAT(StoredLinks(), ElementsAreArray(WantLinks(links)));
  EXPECT_THAT(StoredAggs(), ElementsAreArray(want_aggs));
}

TEST_F(YOURLSExportTest, AFailureIsOneLineAndLeavesNoOutput) {
  const std::vector<Link> one = {{"one", "https://one.example/", "One", "One", 1700000000, 1}};
  const std::string good = NewDatabase("good", SiteSQL(one));
  const std::string no_log = NewDatabase("nolog", SiteSQL(one) + "DROP TABLE yourls_log;");
  // A log that fails in the middle of the export, once the first links' clicks (more than the
  // server sends at once) are on their way: its rows of "zzz" make a subquery of two rows.
  std::vector<Link> many = {{"big", "https://big.example/", "", "", 1700000000, 0}};
  many[0].log = Clicks("2024-01-01T00:00:00Z", 1, 400);
  many.push_back(
      {"zzz", "https://z.example/", "", "", 1700000000, 0, Clicks("2024-01-01T00:00:00Z", 1, 2)});
  const std::string broken = NewDatabase(
      "broken", SiteSQL(many, "real_") +
                    "CREATE VIEW yourls_url AS SELECT * FROM real_url;\n"
                    "CREATE VIEW yourls_log AS SELECT click_id, click_time, shorturl, "
                    "IF(shorturl = 'zzz', (SELECT r.referrer FROM real_log r WHERE r.shorturl = "
                    "l.shorturl), referrer) AS referrer, user_agent, ip_address, country_code "
                    "FROM real_log l;\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;  // part of the one line on standard error
    int code = 1;
  };
  std::vector<Case> cases = {
      {"wrong password", Args(good), {}, "cannot read the database: Access denied for user"},
      {"no such database", Args("zv_none"), {}, "Unknown database 'zv_none'"},
      {"missing table", Args(no_log, {"--tz", "UTC"}), {}, "has no table yourls_log"},
      {"prefix names nothing",
       Args(good, {"--prefix", "nope_"}),
       {},
       "has no table nope_url or nope_log: is the prefix nope_ right?"},
      {"zone not known", Args(good), {{"TZ", "UTC"}}, "give --tz"},
      {"bad zone", Args(good, {"--tz", "Mars/Olympus"}), {}, "unknown time zone Mars/Olympus", 2},
      {"fails midway", Args(broken, {"--tz", "UTC"}), {}, "Subquery returns more than 1 row"},
  };
  cases[0].args[8] = "/dev/null";  // no password at all
  // Each case runs twice at once: with -o, and to standard output redirected to a file.
  struct Run {
    std::string dir;
    std::unique_ptr<testutil::Child> to_file{}, to_stdout{};
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run r{MakeDir(*work_ + "/fail.XXXXXX")};
    std::vector<std::string> to_file = c.args;
    to_file.insert(to_file.end(), {"-o", r.dir + "/export.json"});
    r.to_file = std::make_unique<testutil::Child>("/bin/bash", to_file, c.env);
    r.to_stdout = std::make_unique<testutil::Child>("/bin/bash", c.args, c.env);
    runs.push_back(std::move(r));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& r = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.to_file->Wait(), c.code);
    const std::string err = r.to_file->Stderr();
    EXPECT_THAT(err, HasSubstr(c.err));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fs::is_empty(r.dir)) << "left behind in " << r.dir;
    // The file that standard output went to holds nothing of it afterwards.
    EXPECT_EQ(r.to_stdout->Wait(), c.code);
    EXPECT_THAT(r.to_stdout->Stdout(), IsEmpty());
  }

  // Into a pipe, the failure midway comes after the export began to flow.
  std::vector<std::string> piped = {"-c", "bash \"$0\" \"$@\" | wc -c; exit ${PIPESTATUS[0]}"};
  piped.insert(piped.end(), cases.back().args.begin(), cases.back().args.end());
  testutil::Child p("/bin/bash", piped, {});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_GT(std::stoll(p.Stdout()), 1000) << p.Stderr();
}

}  // namespace
}  // namespace zv::manager
