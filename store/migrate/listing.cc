#include "store/migrate/listing.h"

#include <fmt/format.h>

#include <map>

namespace zv::store::migrate {
namespace {

constexpr std::string_view kTotals = "link_totals";
constexpr std::string_view kKeep = "link_totals_keep";

// The trigger function, schema-qualified by `%1$s` when it is formatted. A statement that
// changed no link writes nothing. One in fifty writing statements folds the rows that no
// other transaction holds into one (SKIP LOCKED: it never waits); only under READ
// COMMITTED, where deleting a row that a concurrent fold deleted first is no error.
constexpr std::string_view kKeepBody = R"(
DECLARE
  delta bigint;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    DELETE FROM {0}.link_totals;
    RETURN NULL;
  ELSIF TG_OP = 'INSERT' THEN
    SELECT count(*) INTO delta FROM link_totals_added;
  ELSE
    SELECT -count(*) INTO delta FROM link_totals_removed;
  END IF;
  IF delta <> 0 THEN
    INSERT INTO {0}.link_totals (n) VALUES (delta);
    IF random() < 0.02 AND current_setting('transaction_isolation') = 'read committed' THEN
      WITH folded AS (
        DELETE FROM {0}.link_totals WHERE ctid = ANY (ARRAY(
          SELECT ctid FROM {0}.link_totals FOR UPDATE SKIP LOCKED))
        RETURNING n)
      INSERT INTO {0}.link_totals (n) SELECT sum(n) FROM folded HAVING sum(n) <> 0;
    END IF;
  END IF;
  RETURN NULL;
END
)";

struct Trigger {
  std::string_view name;
  std::string_view event;  // what follows AFTER
};
constexpr Trigger kTriggers[] = {
    {"link_totals_insert", "INSERT ON {0}.links REFERENCING NEW TABLE AS link_totals_added"},
    {"link_totals_delete", "DELETE ON {0}.links REFERENCING OLD TABLE AS link_totals_removed"},
    {"link_totals_truncate", "TRUNCATE ON {0}.links"},
};

// Whether the table of changes exists, how many of the triggers are there and enabled, the
// trigger function's source, and the schema they belong in.
constexpr std::string_view kTotalsStateSQL =
    "SELECT (SELECT count(*) FROM pg_class c WHERE c.relnamespace = s.oid AND c.relname = $1 "
    "AND c.relkind = 'r'), "
    "(SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
    "WHERE c.relnamespace = s.oid AND c.relname = 'links' AND t.tgname = ANY ($2) "
    "AND t.tgenabled <> 'D'), "
    "(SELECT p.prosrc FROM pg_proc p WHERE p.pronamespace = s.oid AND p.proname = $3), "
    "s.nspname FROM pg_namespace s WHERE s.nspname = current_schema()";

std::string KeepFunction(const std::string& schema, const std::string& body) {
  return fmt::format(
      "CREATE OR REPLACE FUNCTION {}.{}() RETURNS trigger LANGUAGE plpgsql AS $body${}$body$",
      schema, kKeep, body);
}

}  // namespace

sql::Statement LinkTotalStatement() {
  return {fmt::format("SELECT coalesce(sum(n), 0)::bigint FROM {}", kTotals), {}};
}

Result<std::vector<std::string>> PlanLinkTotals(const Context& ctx, dialect::Driver& db) {
  std::vector<Value> names;
  for (const Trigger& t : kTriggers) names.emplace_back(std::string(t.name));
  ZV_ASSIGN_OR_RETURN(pg::Rows rows,
                      db.Query(ctx, {std::string(kTotalsStateSQL),
                                     {sql::ArgOf(std::string(kTotals)),
                                      sql::ArrayArg(std::move(names), sql::ArgType::kTextArray),
                                      sql::ArgOf(std::string(kKeep))}}));
  if (rows.size() == 0) return Error("migrate: no current schema for the link totals");
  pg::Row r = rows[0];
  const std::string schema = sql::QuoteIdent(std::string(r.Text(3)));
  const std::string body = fmt::format(kKeepBody, schema);
  const bool table = r.Text(0) == "1";
  const bool triggers = r.Text(1) == std::to_string(std::size(kTriggers));
  const bool current = !r.IsNull(2) && r.Text(2) == body;
  std::vector<std::string> plan;
  if (table && triggers) {
    if (!current) plan.push_back(KeepFunction(schema, body));
    return plan;
  }
  // Creating the triggers locks out writers of links until the commit, so the count below
  // and the triggers' changes after it add up to the table's rows.
  // Every writing statement leaves a row and every fold as many dead ones: the table is
  // vacuumed after a thousand of them rather than after a share of its (few) live rows.
  plan.push_back(fmt::format(
      "CREATE TABLE IF NOT EXISTS {}.{} (n bigint NOT NULL) WITH (autovacuum_vacuum_threshold = "
      "1000, autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_insert_threshold = 1000, "
      "autovacuum_vacuum_insert_scale_factor = 0)",
      schema, kTotals));
  plan.push_back(KeepFunction(schema, body));
  for (const Trigger& t : kTriggers) {
    plan.push_back(fmt::format(
        "CREATE OR REPLACE TRIGGER {} AFTER {} FOR EACH STATEMENT EXECUTE FUNCTION {}.{}()", t.name,
        fmt::format(fmt::runtime(t.event), schema), schema, kKeep));
  }
  plan.push_back(fmt::format("DELETE FROM {}.{}", schema, kTotals));
  plan.push_back(
      fmt::format("INSERT INTO {0}.{1} (n) SELECT count(*) FROM {0}.links", schema, kTotals));
  return plan;
}

Result<void> EnableTextSearch(const Context& ctx, dialect::Driver& db) {
  ZV_ASSIGN_OR_RETURN(pg::Rows rows,
                      db.Query(ctx, {"SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
                                     "'pg_trgm')",
                                     {}}));
  if (rows.size() > 0 && rows[0].Text(0) == "t") return Ok();
  ZV_TRY(db.Exec(ctx, {"CREATE EXTENSION IF NOT EXISTS pg_trgm", {}}));
  return Ok();
}

const std::vector<ListingIndex>& ListingIndexes() {
  // Each order of the listing is its key in either direction, then id descending: a
  // backward scan of (key, id) gives the descending one, a forward scan of (key, id DESC)
  // the ascending one. Codes are unique, so the code index serves both of its orders.
  static const std::vector<ListingIndex> kIndexes = {
      {"link_create_time_id", "(create_time, id)"},
      {"link_create_time_id_desc", "(create_time, id DESC)"},
      {"link_expires_at_id", "(expires_at, id)"},
      {"link_expires_at_id_desc", "(expires_at, id DESC)"},
      {"link_code_trgm", "USING gin (code gin_trgm_ops)", true},
      {"link_title_trgm", "USING gin (title gin_trgm_ops)", true},
      {"link_target_url_trgm", "USING gin (target_url gin_trgm_ops)", true},
  };
  return kIndexes;
}

namespace {

struct IndexState {
  bool valid = false;
  bool building = false;
};

// The listing indexes that links has, each with whether it is valid and whether a session
// is building it now; and whether the trigram classes can be named.
constexpr std::string_view kIndexStateSQL =
    "SELECT i.relname, x.indisvalid, EXISTS (SELECT 1 FROM pg_stat_progress_create_index p "
    "WHERE p.index_relid = i.oid) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
    "JOIN pg_class t ON t.oid = x.indrelid WHERE t.relname = 'links' AND t.relnamespace = "
    "(SELECT oid FROM pg_namespace WHERE nspname = current_schema()) AND i.relname = ANY ($1)";
constexpr std::string_view kTrigramSQL =
    "SELECT EXISTS (SELECT 1 FROM pg_opclass WHERE opcname = 'gin_trgm_ops' AND "
    "pg_opclass_is_visible(oid))";

}  // namespace

Result<void> BuildListingIndexes(const Context& ctx, dialect::Driver& db, const IndexReport& done) {
  std::vector<Value> names;
  for (const ListingIndex& i : ListingIndexes()) names.emplace_back(std::string(i.name));
  ZV_ASSIGN_OR_RETURN(pg::Rows rows,
                      db.Query(ctx, {std::string(kIndexStateSQL),
                                     {sql::ArrayArg(std::move(names), sql::ArgType::kTextArray)}}));
  std::map<std::string, IndexState, std::less<>> have;
  for (pg::Row r : rows) have[std::string(r.Text(0))] = {r.Text(1) == "t", r.Text(2) == "t"};
  ZV_ASSIGN_OR_RETURN(pg::Rows trgm, db.Query(ctx, {std::string(kTrigramSQL), {}}));
  const bool trigram = trgm.size() > 0 && trgm[0].Text(0) == "t";

  for (const ListingIndex& i : ListingIndexes()) {
    if (i.trigram && !trigram) continue;
    auto it = have.find(i.name);
    if (it != have.end() && (it->second.valid || it->second.building)) continue;
    const std::string name = sql::QuoteIdent(std::string(i.name));
    auto build = [&]() -> Result<void> {
      if (it != have.end()) {
        ZV_TRY(db.Exec(ctx, {fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}", name), {}}));
      }
      ZV_TRY(db.Exec(ctx, {fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON links {}",
                                       name, i.definition),
                           {}}));
      return Ok();
    };
    Result<void> r = build();
    if (ctx.Done()) return ctx.Err();
    if (done) done(i.name, r);
  }
  return Ok();
}

}  // namespace zv::store::migrate
