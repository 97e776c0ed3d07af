// Golden tables of builder -> SQL text and arguments, run through a driver that records
// the statements it is given; no database is involved.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/apitoken/apitoken.h"
#include "store/client.h"
#include "store/link/link.h"
#include "store/node/node.h"

namespace zv::store {
namespace {

// Records every statement; reads give no rows, writes change nothing.
class RecordingDriver final : public dialect::Transaction {
 public:
  std::string_view Dialect() const override { return dialect::kPostgres; }
  Result<pg::Rows> Query(const Context&, const sql::Statement& st) override {
    log->push_back(st);
    return pg::Rows();
  }
  Result<int64_t> Exec(const Context&, const sql::Statement& st) override {
    log->push_back(st);
    return int64_t{0};
  }
  // Records the size of each pipeline and its statements.
  std::vector<Result<pg::Rows>> QueryPipeline(const Context& ctx,
                                              const std::vector<sql::Statement>& sts) override {
    pipelines.push_back(sts.size());
    return Driver::QueryPipeline(ctx, sts);
  }
  Result<std::unique_ptr<dialect::Transaction>> BeginTx(const Context&,
                                                        const dialect::TxOptions&) override {
    auto tx = std::make_unique<RecordingDriver>();
    tx->log = log;
    return std::unique_ptr<dialect::Transaction>(std::move(tx));
  }
  Result<void> Close() override { return Ok(); }
  Result<void> Commit() override { return Ok(); }
  Result<void> Rollback() override { return Ok(); }

  std::shared_ptr<std::vector<sql::Statement>> log =
      std::make_shared<std::vector<sql::Statement>>();
  std::vector<size_t> pipelines;
};

std::string Args(const sql::Statement& st) {
  std::string out;
  for (size_t i = 0; i < st.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql::FormatArg(st.args[i]);
  }
  return out;
}

const Time kT1 = Time(std::chrono::microseconds(1765829177123456));  // 2025-12-15 20:06:17.123456
// What a query selects when it names no column: each of the table's, quoted and qualified.
std::string AllOf(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\".\"{}\"", table, c);
  }
  return out;
}

struct GoldenCase {
  const char* name;
  std::function<void(Client&)> run;
  std::string sql;  // the first statement
  std::string args;
};

TEST(GoldenTest, BuilderStatements) {
  const std::string all = AllOf(link::Table, link::Columns());
  const GoldenCase kCases[] = {
      {"only by code",
       [](Client& c) { (void)c.Link.Query().Where(link::Code("abc")).Only(Context::Background()); },
       "SELECT " + all + " FROM \"links\" WHERE \"links\".\"code\" = $1 LIMIT 2", "'abc'"},
      {"list with filters, order, limit and offset",
       [](Client& c) {
         (void)c.Link.Query()
             .Where(link::Domain("zv.link"),
                    link::Or({link::CodeContainsFold("A%b"), link::TitleContainsFold("x_"),
                              link::TargetURLContainsFold("\\")}))
             .Order(Desc("code"), Desc("id"))
             .Limit(20)
             .Offset(5)
             .All(Context::Background());
       },
       "SELECT " + all +
           " FROM \"links\" WHERE \"links\".\"domain\" = $1 AND (\"links\".\"code\" ILIKE $2 OR "
           "\"links\".\"title\" ILIKE $3 OR \"links\".\"target_url\" ILIKE $4) ORDER BY "
           "\"links\".\"code\" DESC, \"links\".\"id\" DESC LIMIT 20 OFFSET 5",
       "'zv.link', '%a\\%b%', '%x\\_%', '%\\\\%'"},
      {"offset without a limit",
       [](Client& c) { (void)c.Link.Query().Offset(5).All(Context::Background()); },
       "SELECT " + all + " FROM \"links\" LIMIT 2147483647 OFFSET 5", ""},
      {"or of one predicate stays as it is",
       [](Client& c) {
         (void)c.Link.Query().Where(link::Or({link::Ref("r")})).All(Context::Background());
       },
       "SELECT " + all + " FROM \"links\" WHERE \"links\".\"ref\" = $1", "'r'"},
      {"count without order",
       [](Client& c) {
         (void)c.Link.Query()
             .Where(link::Domain("d"))
             .Order(Asc("code"))
             .Limit(3)
             .Count(Context::Background());
       },
       "SELECT COUNT(\"links\".\"id\") FROM \"links\" WHERE \"links\".\"domain\" = $1", "'d'"},
      {"exist fetches one id",
       [](Client& c) {
         (void)c.Link.Query().Where(link::Code("c")).Limit(10).Exist(Context::Background());
       },
       "SELECT \"links\".\"id\" FROM \"links\" WHERE \"links\".\"code\" = $1 LIMIT 1", "'c'"},
      {"codes in a list are one array parameter",
       [](Client& c) {
         (void)c.Link.Query().Where(link::CodeIn({"a", "b\"c"})).All(Context::Background());
       },
       "SELECT " + all + " FROM \"links\" WHERE \"links\".\"code\" = ANY($1)", "{'a','b\"c'}"},
      {"an empty list matches nothing",
       [](Client& c) { (void)c.Link.Query().Where(link::CodeIn({})).All(Context::Background()); },
       "SELECT " + all + " FROM \"links\" WHERE FALSE", ""},
      {"full catalog in id order",
       [](Client& c) { (void)c.Link.Query().Order(Asc("id")).All(Context::Background()); },
       "SELECT " + all + " FROM \"links\" ORDER BY \"links\".\"id\" ASC", ""},
      {"create writes the set columns and the defaults",
       [](Client& c) {
         (void)c.Link.Create()
             .SetCode("abc")
             .SetTargetURL("https://example.com/")
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .Save(Context::Background());
       },
       "INSERT INTO \"links\" (\"create_time\", \"update_time\", \"code\", \"target_url\", "
       "\"tracking\", \"domain\") VALUES ($1, $2, $3, $4, $5, $6) RETURNING \"id\"",
       "2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'abc', "
       "'https://example.com/', 'full', 'zv.link'"},
      {"upsert with new values keeps create_time",
       [](Client& c) {
         (void)c.Link.Create()
             .SetCode("abc")
             .SetTargetURL("u")
             .SetCreatedBy("me")
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .OnConflictColumns({"code"})
             .UpdateNewValues()
             .Exec(Context::Background());
       },
       "INSERT INTO \"links\" (\"create_time\", \"update_time\", \"code\", \"target_url\", "
       "\"tracking\", \"domain\", \"created_by\") VALUES ($1, $2, $3, $4, $5, $6, $7) ON "
       "CONFLICT (\"code\") DO UPDATE SET \"create_time\" = \"links\".\"create_time\", "
       "\"update_time\" = \"excluded\".\"update_time\", \"code\" = \"excluded\".\"code\", "
       "\"target_url\" = \"excluded\".\"target_url\", \"tracking\" = \"excluded\".\"tracking\", "
       "\"domain\" = \"excluded\".\"domain\", \"created_by\" = \"excluded\".\"created_by\" "
       "RETURNING \"id\"",
       "2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'abc', 'u', 'full', "
       "'zv.link', 'me'"},
      {"upsert actions: NULLs first, a later action replaces an earlier one in place",
       [](Client& c) {
         (void)c.Link.Create()
             .SetCode("abc")
             .SetTargetURL("u")
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .OnConflictColumns({"code"})
             .UpdateTitle()
             .ClearRef()
             .SetTitle("t")
             .Exec(Context::Background());
       },
       "INSERT INTO \"links\" (\"create_time\", \"update_time\", \"code\", \"target_url\", "
       "\"tracking\", \"domain\") VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (\"code\") DO "
       "UPDATE SET \"ref\" = NULL, \"title\" = $7 RETURNING \"id\"",
       "2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'abc', 'u', 'full', "
       "'zv.link', 't'"},
      {"do nothing wins over update actions",
       [](Client& c) {
         (void)c.Link.Create()
             .SetCode("abc")
             .SetTargetURL("u")
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .OnConflictColumns({"code"})
             .UpdateTitle()
             .DoNothing()
             .Exec(Context::Background());
       },
       "INSERT INTO \"links\" (\"create_time\", \"update_time\", \"code\", \"target_url\", "
       "\"tracking\", \"domain\") VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (\"code\") DO "
       "NOTHING RETURNING \"id\"",
       "2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'abc', 'u', 'full', "
       "'zv.link'"},
      {"bulk create over the union of columns",
       [](Client& c) {
         (void)c.Link
             .CreateBulk(
                 {c.Link.Create()
                      .SetCode("a")
                      .SetTargetURL("u")
                      .SetTitle("t")
                      .SetCreateTime(kT1)
                      .SetUpdateTime(kT1),
                  c.Link.Create().SetCode("b").SetTargetURL("v").SetCreateTime(kT1).SetUpdateTime(
                      kT1)})
             .Save(Context::Background());
       },
       "INSERT INTO \"links\" (\"create_time\", \"update_time\", \"code\", \"target_url\", "
       "\"title\", \"tracking\", \"domain\") VALUES ($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, "
       "$11, $12, $13, $14) RETURNING \"id\"",
       "2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'a', 'u', 't', 'full', "
       "'zv.link', 2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'b', 'v', NULL, "
       "'full', 'zv.link'"},
      {"update by predicate: NULLs first",
       [](Client& c) {
         (void)c.Link.Update()
             .Where(link::Code("abc"))
             .SetUpdateTime(kT1)
             .SetTargetURL("u")
             .ClearTitle()
             .Save(Context::Background());
       },
       "UPDATE \"links\" SET \"title\" = NULL, \"update_time\" = $1, \"target_url\" = $2 WHERE "
       "\"links\".\"code\" = $3",
       "2025-12-15 20:06:17.123456+00, 'u', 'abc'"},
      {"update of one row by id",
       [](Client& c) {
         (void)c.Link.UpdateOneID(7)
             .SetUpdateTime(kT1)
             .SetTracking(link::TrackingNone)
             .Save(Context::Background());
       },
       "UPDATE \"links\" SET \"update_time\" = $1, \"tracking\" = $2 WHERE \"links\".\"id\" = $3",
       "2025-12-15 20:06:17.123456+00, 'none', 7"},
      {"delete by code",
       [](Client& c) {
         (void)c.Link.Delete().Where(link::Code("abc")).Exec(Context::Background());
       },
       "DELETE FROM \"links\" WHERE \"links\".\"code\" = $1", "'abc'"},
      {"group by with a named sum",
       [](Client& c) {
         std::vector<ScannedRow> rows;
         (void)c.Link.Query()
             .Where(link::Domain("d"))
             .GroupBy("domain")
             .Aggregate(As(Sum("id"), "sum"))
             .Scan(Context::Background(), &rows);
       },
       "SELECT \"links\".\"domain\", SUM(\"links\".\"id\") AS \"sum\" FROM \"links\" WHERE "
       "\"links\".\"domain\" = $1 GROUP BY \"links\".\"domain\"",
       "'d'"},
      {"select with offset and a present zero limit",
       [](Client& c) {
         std::vector<std::string> codes;
         (void)c.Link.Query().Offset(5).Limit(0).Select("code").Scan(Context::Background(), &codes);
       },
       "SELECT \"links\".\"code\" FROM \"links\" LIMIT 0 OFFSET 5", ""},
      {"identifiers are quoted, also the ones callers name",
       [](Client& c) {
         std::vector<ScannedRow> rows;
         (void)c.Link.Query().Aggregate(As(Sum("id"), "s\"um")).Scan(Context::Background(), &rows);
       },
       "SELECT SUM(\"links\".\"id\") AS \"s\"\"um\" FROM \"links\"", ""},
      {"token list: newest first, equal times by id",
       [](Client& c) {
         (void)c.ApiToken.Query().Order(Desc("create_time"), Desc("id")).All(Context::Background());
       },
       "SELECT " + AllOf(apitoken::Table, apitoken::Columns()) +
           " FROM \"api_tokens\" ORDER BY \"api_tokens\".\"create_time\" DESC, "
           "\"api_tokens\".\"id\" DESC",
       ""},
      {"appended scopes replace a stored JSON null",
       [](Client& c) {
         (void)c.ApiToken.UpdateOneID(3).SetUpdateTime(kT1).AppendScopes({"b"}).Save(
             Context::Background());
       },
       "UPDATE \"api_tokens\" SET \"update_time\" = $1, \"scopes\" = CASE WHEN "
       "\"api_tokens\".\"scopes\" IS NULL OR \"api_tokens\".\"scopes\" = 'null'::jsonb THEN $2 "
       "ELSE \"api_tokens\".\"scopes\" || $3 END WHERE \"api_tokens\".\"id\" = $4",
       "2025-12-15 20:06:17.123456+00, '[\"b\"]', '[\"b\"]', 3"},
      {"audit event insert",
       [](Client& c) {
         (void)c.AuditEvent.Create()
             .SetActor("system")
             .SetAction("link.create")
             .SetTarget("")
             .SetCreateTime(kT1)
             .Save(Context::Background());
       },
       "INSERT INTO \"audit_events\" (\"actor\", \"action\", \"target\", \"create_time\") VALUES "
       "($1, $2, $3, $4) RETURNING \"id\"",
       "'system', 'link.create', '', 2025-12-15 20:06:17.123456+00"},
  };
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto drv = std::make_shared<RecordingDriver>();
    Client client = NewClient({Driver(drv)});
    c.run(client);
    ASSERT_FALSE(drv->log->empty());
    EXPECT_EQ(drv->log->front().sql, c.sql);
    EXPECT_EQ(Args(drv->log->front()), c.args);
  }
}

// The text an instant is sent as, at the edges of the day, the epoch and the years of four
// digits (beyond them the year simply takes more digits).
TEST(GoldenTest, InstantsAreSentInISOFormWithMicroseconds) {
  using std::chrono::microseconds;
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  struct Case {
    Time t;
    std::string want;
  };
  const Case kCases[] = {
      {Time(microseconds(0)), "1970-01-01 00:00:00.000000+00"},
      {Time(microseconds(-1)), "1969-12-31 23:59:59.999999+00"},
      {sys_days{std::chrono::year(1) / 1 / 1} + microseconds(1), "0001-01-01 00:00:00.000001+00"},
      {sys_days{std::chrono::year(2026) / 2 / 28} + 13h + 7min + 9s + microseconds(40),
       "2026-02-28 13:07:09.000040+00"},
      {sys_days{std::chrono::year(9999) / 12 / 31} + 24h - microseconds(1),
       "9999-12-31 23:59:59.999999+00"},
      {sys_days{std::chrono::year(10000) / 1 / 1}, "10000-01-01 00:00:00.000000+00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sql::WireText(Value(c.t)), c.want);
    EXPECT_EQ(sql::FormatArg(sql::ArgOf(Value(c.t))), c.want);
  }
}

TEST(GoldenTest, RecordedErrorsStopTheReadBeforeTheDatabase) {
  auto drv = std::make_shared<RecordingDriver>();
  Client client = NewClient({Driver(drv)});
  auto r = client.Link.Query().Order(Desc("created"), Asc("Code")).All(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "store: unknown column \"created\" for table \"links\"; store: unknown column "
            "\"Code\" for table \"links\"");
  auto n = client.Link.Query().Order(Desc("created")).Count(Context::Background());
  EXPECT_FALSE(n.ok());
  std::vector<std::string> out;
  auto s = client.Link.Query().Select("nope").Scan(Context::Background(), &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "store: invalid field \"nope\" for query");
  ASSERT_NE(As<ValidationError>(s.error()), nullptr);
  EXPECT_EQ(As<ValidationError>(s.error())->Name, "nope");
  EXPECT_TRUE(drv->log->empty());
}

// A counted page sends, together, the count of the query without its order and paging and
// the page, each statement as it is sent alone.
TEST(GoldenTest, ACountedPageSendsTheCountAndThePageTogether) {
  auto drv = std::make_shared<RecordingDriver>();
  Client client = NewClient({Driver(drv)});
  const Context bg = Context::Background();
  auto where = [&] {
    return client.Link.Query().Where(link::Domain("d"), link::CodeIn({"a", "b"}));
  };
  auto page = [&] { return where().Order(Desc("create_time"), Desc("id")).Limit(50).Offset(5); };
  (void)where().Count(bg);
  (void)page().All(bg);
  const std::vector<sql::Statement> alone = *drv->log;
  drv->log->clear();
  (void)page().AllCounted(bg);
  EXPECT_EQ(drv->pipelines, std::vector<size_t>{2});
  ASSERT_EQ(drv->log->size(), alone.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ((*drv->log)[i].sql, alone[i].sql);
    EXPECT_EQ(Args((*drv->log)[i]), Args(alone[i]));
  }
}

TEST(GoldenTest, ConflictClauseRefusals) {
  sql::Insert ins;
  ins.table = "links";
  ins.columns = {"code"};
  ins.rows = {{sql::ArgOf(std::string("a"))}};
  ins.conflict = {sql::ConflictColumns({"code"})};
  EXPECT_FALSE(sql::BuildInsert(ins).ok()) << "DO UPDATE without an action";
  ins.conflict.push_back(sql::ConflictConstraint("links_code_key"));
  ins.conflict.push_back(sql::ResolveWithIgnore());
  EXPECT_FALSE(sql::BuildInsert(ins).ok()) << "target given both ways";
}

// A debug client's log keeps the statements and their other arguments, but never the token
// hash or the node dsn, wherever they are bound; the statements sent keep them unchanged.
TEST(DebugLogTest, SensitiveArgumentsAreMasked) {
  const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015";
  const std::string kDsn = "postgresql://zv:s3cret-pw@edge-1:5432/zv";
  const std::string kDsn2 = "postgresql://zv:an0ther-pw@edge-2:5432/zv";
  struct LogCase {
    const char* name;
    std::function<void(Client&)> run;
    std::vector<std::string> secrets;
    std::vector<std::string> logged_args;  // parts of the line's args=[...]
  };
  const Context ctx = Context::Background();
  const std::vector<LogCase> kCases = {
      {"token insert",
       [&](Client& c) {
         (void)c.ApiToken.Create()
             .SetName("ci bot")
             .SetHash(kHash)
             .SetScopes({"links:read"})
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .Save(ctx);
       },
       {kHash},
       {"args=[2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'ci bot', "
        "<sensitive>, '[\"links:read\"]']"}},
      {"token lookup by hash",
       [&](Client& c) { (void)c.ApiToken.Query().Where(apitoken::Hash(kHash)).Only(ctx); },
       {kHash},
       {"args=[<sensitive>]"}},
      {"node create",
       [&](Client& c) {
         (void)c.Node.Create()
             .SetName("edge-1")
             .SetDsn(kDsn)
             .SetCreateTime(kT1)
             .SetUpdateTime(kT1)
             .Save(ctx);
       },
       {kDsn, "s3cret"},
       {"args=[2025-12-15 20:06:17.123456+00, 2025-12-15 20:06:17.123456+00, 'edge-1', "
        "<sensitive>, true]"}},
      {"node bulk upsert",
       [&](Client& c) {
         std::vector<NodeCreate> rows;
         rows.push_back(c.Node.Create().SetName("edge-1").SetDsn(kDsn).SetEnabled(true));
         rows.push_back(c.Node.Create().SetName("edge-2").SetDsn(kDsn2).SetEnabled(false));
         (void)c.Node.CreateBulk(std::move(rows))
             .OnConflictColumns({"name"})
             .UpdateNewValues()
             .Exec(ctx);
       },
       {kDsn, kDsn2, "s3cret", "an0ther"},
       {"'edge-1', <sensitive>, true, ", "'edge-2', <sensitive>, false]"}},
      {"node update of the dsn, found by dsn",
       [&](Client& c) {
         (void)c.Node.Update()
             .Where(predicate::EQ(NodeEntity::kDsn, std::string(kDsn)))
             .SetDsn(kDsn2)
             .SetUpdateTime(kT1)
             .Save(ctx);
       },
       {kDsn, kDsn2, "s3cret", "an0ther"},
       {"args=[2025-12-15 20:06:17.123456+00, <sensitive>, <sensitive>]"}},
  };
  for (const LogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto drv = std::make_shared<RecordingDriver>();
    std::vector<std::string> lines;
    Client client = NewClient({Driver(drv), Debug(), Log([&](const std::vector<std::string>& v) {
                                 std::string line;
                                 for (const std::string& s : v) line += s + " ";
                                 lines.push_back(line);
                               })});
    c.run(client);
    ASSERT_FALSE(drv->log->empty());
    const sql::Statement& sent = drv->log->front();
    std::string logged;
    for (const std::string& l : lines) {
      if (l.find("query=") != std::string::npos) {
        logged = l;
        break;
      }
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.find("query=" + sent.sql + " args=["), std::string::npos) << logged;
    EXPECT_NE(logged.find("<sensitive>"), std::string::npos) << logged;
    for (const std::string& part : c.logged_args) {
      EXPECT_NE(logged.find(part), std::string::npos) << part << "\n" << logged;
    }
    for (const std::string& secret : c.secrets) {
      for (const std::string& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
      // What reaches the server is the value itself.
      EXPECT_NE(Args(sent).find(secret), std::string::npos) << Args(sent);
    }
  }
}

TEST(DebugLogTest, TheBulkInsertArraysOfASensitiveColumnAreMaskedWhole) {
  sql::Insert ins;
  ins.table = "nodes";
  ins.columns = {"name", "dsn"};
  ins.rows = {{sql::ArgOf(std::string("a")), sql::ArgOf(std::string("dsn-a"))},
              {sql::ArgOf(std::string("b")), sql::ArgOf(std::string("dsn-b"))}};
  ins.as_arrays = true;
  Result<sql::Statement> built = sql::BuildInsert(ins);
  ASSERT_TRUE(built.ok());
  const sql::Statement& st = built.value();
  EXPECT_EQ(st.sql, "INSERT INTO \"nodes\" (\"name\", \"dsn\") SELECT * FROM unnest($1, $2)");
  ASSERT_EQ(st.args.size(), 2u);
  EXPECT_EQ(sql::LogArg(st.args[0]), "{'a','b'}");
  EXPECT_EQ(sql::LogArg(st.args[1]), "<sensitive>");
  EXPECT_EQ(sql::FormatArg(st.args[1]), "{'dsn-a','dsn-b'}");
  // A column of the same name in another table is not masked.
  EXPECT_FALSE(sql::SensitiveColumn("links", "dsn"));
  EXPECT_TRUE(sql::SensitiveColumn("api_tokens", "hash"));
}

}  // namespace
}  // namespace zv::store
