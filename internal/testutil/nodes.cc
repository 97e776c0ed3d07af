/*
 * Builds a throwaway PostgreSQL database that plays a redirect node, fills and reads its tables,
 * and breaks it on demand. New creates the database, then the schema, then the session defaults;
 * the other methods go through the harness's own pool to that database. Hang keeps a transaction
 * open in hang_ until Release rolls it back, while FailWrites and Heal add and drop a trigger
 * whose function the schema has already defined.
 */
#include "internal/testutil/nodes.h"

#include <fmt/format.h>

#include <utility>

namespace zv::testutil {

namespace {

// Each statement spans several literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const std::string_view kNodeSchema[] = {
    "CREATE TABLE redirections (code text PRIMARY KEY, target_url text NOT NULL, "
    "expires_at timestamptz, fallback_url text, tracking text NOT NULL, "
    "mtime timestamptz NOT NULL DEFAULT now())",
    "CREATE TABLE click_counters (code text NOT NULL, day date NOT NULL, "
    "count bigint NOT NULL, PRIMARY KEY (code, day))",
    "CREATE TABLE click_events (code text NOT NULL, ts timestamptz NOT NULL, "
    "country_code text, referrer text)",
    "CREATE TABLE meta (id boolean PRIMARY KEY, version bigint NOT NULL)",
    "INSERT INTO meta (id, version) VALUES (true, 1)",
    "CREATE FUNCTION zv_refuse() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN RAISE EXCEPTION 'node refuses writes'; END $$",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

}  // namespace

// The constructor is private, so make_unique can't be used here. A failure at any step returns
// early and destroys the half-built node, together with whatever database it already holds.
Result<std::unique_ptr<FakeNode>> FakeNode::New(Options opts) {
  std::unique_ptr<FakeNode> node(new FakeNode());
  ZV_ASSIGN_OR_RETURN(node->db_, TestDatabase::Create("node"));
  ZV_ASSIGN_OR_RETURN(node->info_, pg::ParseConnInfo(node->db_->url()));
  // Kept as a member because dsn() returns a reference; the variants with another port or key are
  // built anew on each call.
  node->dsn_ = node->info_.String();
  // Order matters: meta must exist before its row is inserted. zv_refuse is only defined here, and
  // no trigger calls it until FailWrites.
  for (std::string_view stmt : kNodeSchema) ZV_TRY(node->Exec(stmt));
  // Session defaults of the database: they apply to the sessions opened after them, such as
  // the client's under test (the harness's own run in ISO and UTC whatever they say).
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"datestyle", &opts.datestyle},
      {"timezone", &opts.timezone},
      {"client_encoding", &opts.client_encoding},
  };
  for (const auto& [key, value] : settings) {
    if (value->empty()) continue;
    // ALTER DATABASE takes no bind parameters, so the name and value are quoted into the text.
    // With timezone "Asia/Tokyo" the statement ends in SET timezone TO 'Asia/Tokyo'.
    ZV_TRY(
        node->Exec(fmt::format("ALTER DATABASE {} SET {} TO {}", pg::QuoteIdent(node->db_->name()),
                               key, pg::QuoteLiteral(*value))));
  }
  return node;
}

// Rolls back a pending Hang while db_ still exists, so its locks are gone before the database is
// dropped.
FakeNode::~FakeNode() { Release(); }

const std::string& FakeNode::database() const { return db_->name(); }

pg::Pool& FakeNode::db() { return db_->pool(); }

std::string FakeNode::url() const { return info_.URL(); }

std::string FakeNode::refusing_dsn() const { return info_.With("port", "1").String(); }

std::string FakeNode::dsn_with(std::string_view key, std::string value) const {
  return info_.With(key, std::move(value)).String();
}

// Sets no deadline of its own, so a call that touches a node table while Hang is in force waits
// for the lock.
Result<int64_t> FakeNode::Exec(std::string_view sql, const pg::Params& params) {
  return db().Exec(Context::Background(), sql, params);
}

// The C collation sorts by bytes whatever the database's locale, so "B" comes before "a". Columns
// are read by position: the SELECT list and the indexes below must change together.
Result<std::vector<NodeRedirection>> FakeNode::Redirections() {
  ZV_ASSIGN_OR_RETURN(
      pg::Rows rows,
      db().Query(Context::Background(),
                 "SELECT code, target_url, expires_at, fallback_url, tracking, mtime "
                 "FROM redirections ORDER BY code COLLATE \"C\""));
  std::vector<NodeRedirection> out;
  for (const pg::Row& row : rows) {
    NodeRedirection r;
    ZV_ASSIGN_OR_RETURN(r.code, row.String(0));
    ZV_ASSIGN_OR_RETURN(r.target_url, row.String(1));
    ZV_ASSIGN_OR_RETURN(r.expires_at, row.OptTime(2));
    ZV_ASSIGN_OR_RETURN(r.fallback_url, row.OptString(3));
    ZV_ASSIGN_OR_RETURN(r.tracking, row.String(4));
    ZV_ASSIGN_OR_RETURN(r.mtime, row.Time(5));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<std::string>> FakeNode::Codes() {
  ZV_ASSIGN_OR_RETURN(pg::Rows rows,
                      db().Query(Context::Background(),
                                 "SELECT code FROM redirections ORDER BY code COLLATE \"C\""));
  std::vector<std::string> out;
  for (const pg::Row& row : rows) out.emplace_back(row.Text(0));
  return out;
}

// A plain INSERT: a second counter for the same code and day breaks the primary key and comes back
// as an error.
Result<void> FakeNode::AddCounter(std::string_view code, Day day, int64_t count) {
  ZV_TRY(Exec("INSERT INTO click_counters (code, day, count) VALUES ($1, $2, $3)",
              {code, day, count}));
  return Ok();
}

// generate_series yields one row per number, so times = 3 inserts three identical events and times
// = 0 inserts none. The table has no key that would reject the duplicates.
Result<void> FakeNode::AddEvent(std::string_view code, Time ts,
                                const std::optional<std::string>& country,
                                const std::optional<std::string>& referrer, int times) {
  ZV_TRY(
      Exec("INSERT INTO click_events (code, ts, country_code, referrer) "
           "SELECT $1, $2, $3, $4 FROM generate_series(1, $5)",
           {code, ts, pg::Param(country), pg::Param(referrer), times}));
  return Ok();
}

// Table locks last until their transaction ends, which is why it stays open in hang_. This mode
// blocks even plain SELECTs. If the LOCK fails, hang_ is still set, and Release or the destructor
// cleans up.
Result<void> FakeNode::Hang() {
  const Context ctx = Context::Background();
  ZV_ASSIGN_OR_RETURN(hang_, db().Begin(ctx));
  ZV_TRY(hang_->Exec(ctx,
                     "LOCK TABLE redirections, click_counters, click_events, meta "
                     "IN ACCESS EXCLUSIVE MODE"));
  return Ok();
}

// Does nothing when no Hang is pending, so a test may call it and the destructor may call it
// again.
void FakeNode::Release() {
  if (!hang_) return;
  auto rolled_back = hang_->Rollback(Context::Background());
  (void)rolled_back;
  hang_.reset();
}

// A statement-level trigger fires even when no row matches, so an UPDATE that would change nothing
// fails too. The other tables still accept writes. A second call before Heal fails, as the
// trigger's name is taken.
Result<void> FakeNode::FailWrites() {
  ZV_TRY(
      Exec("CREATE TRIGGER zv_refuse BEFORE INSERT OR UPDATE OR DELETE ON redirections "
           "FOR EACH STATEMENT EXECUTE FUNCTION zv_refuse()"));
  return Ok();
}

// IF EXISTS lets this succeed when FailWrites was never called.
Result<void> FakeNode::Heal() {
  ZV_TRY(Exec("DROP TRIGGER IF EXISTS zv_refuse ON redirections"));
  return Ok();
}

}  // namespace zv::testutil
