#include "store/click_totals.h"

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "store/client.h"
#include "store/sql.h"

namespace zv::store::clicktotals {
namespace {

// Raised whenever a statement below changes; a database of an older one is brought up to it.
constexpr int64_t kRevision = 1;

// The key of the advisory lock that serialises the totals' migration and build between
// managers; apart from the schema migration's, so that a long build does not hold up the
// start of another manager.
constexpr int64_t kLockKey = 0x7a656c76616e6a;

// A click_aggs of more than this many bytes is built after start-up, not during it.
constexpr int64_t kBuildAtStartBytes = 16 << 20;

// The tables and functions. The counts of one day and the sums of the rankings are numeric
// where they add up, so that nothing wraps; what is read is held within int64 as the
// full queries hold their sums.
//
// click_totals_state: one row; `ready` once the day totals are built and the triggers keep
// them; `version` goes up by one with every statement that changes counter rows, taken
// under the row's lock, so versions are in commit order. click_code_changes: the codes each
// version changed. click_top_windows: per window size, the top of its ranking (`kept`
// codes at most) as of `version` for the window starting at `start`; `complete` when the
// list holds every code that has counter rows in that window.
// NOLINTBEGIN(bugprone-suspicious-missing-comma): statements split over lines
constexpr std::string_view kTables[] = {
    "CREATE TABLE IF NOT EXISTS click_totals_state (id integer PRIMARY KEY CHECK (id = 1), "
    "revision bigint NOT NULL DEFAULT 0, ready boolean NOT NULL DEFAULT false, "
    "version bigint NOT NULL DEFAULT 0)",
    "INSERT INTO click_totals_state (id) VALUES (1) ON CONFLICT DO NOTHING",
    "CREATE TABLE IF NOT EXISTS click_day_totals (day timestamp with time zone PRIMARY KEY, "
    "row_count bigint NOT NULL, clicks numeric NOT NULL)",
    "CREATE TABLE IF NOT EXISTS click_code_changes (version bigint NOT NULL, "
    "code character varying NOT NULL)",
    "CREATE INDEX IF NOT EXISTS click_code_changes_version ON click_code_changes (version)",
    "CREATE TABLE IF NOT EXISTS click_top_windows (days integer PRIMARY KEY, "
    "start timestamp with time zone NOT NULL, version bigint NOT NULL, complete boolean NOT "
    "NULL, codes character varying[] NOT NULL, counts bigint[] NOT NULL, "
    "asked_at timestamp with time zone NOT NULL)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

constexpr std::string_view kFunctions[] = {
    R"sql(CREATE OR REPLACE FUNCTION click_totals_clamp(n numeric) RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$SELECT GREATEST(LEAST(n, 9223372036854775807), -9223372036854775808)::bigint$$)sql",

    // Adds one statement's changes: the rows and clicks it added to each day (sorted by
    // day, so that concurrent writers lock the days in one order) and the codes it changed.
    R"sql(CREATE OR REPLACE FUNCTION click_totals_record(p_days timestamp with time zone[],
  p_rows bigint[], p_clicks numeric[], p_codes character varying[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE v bigint;
BEGIN
  UPDATE click_totals_state s SET version = s.version + 1 WHERE s.id = 1
    RETURNING s.version INTO v;
  INSERT INTO click_day_totals AS t (day, row_count, clicks)
    SELECT d.day, d.n, d.c FROM unnest(p_days, p_rows, p_clicks) AS d(day, n, c) ORDER BY d.day
    ON CONFLICT (day) DO UPDATE SET row_count = t.row_count + EXCLUDED.row_count,
      clicks = t.clicks + EXCLUDED.clicks;
  DELETE FROM click_day_totals t WHERE t.day = ANY (p_days) AND t.row_count = 0;
  INSERT INTO click_code_changes (version, code) SELECT v, c.code FROM unnest(p_codes) AS c(code);
END $$)sql",

    // The rows a statement inserted, or deleted: the insert's and the delete's triggers
    // both name their rows click_totals_rows.
    R"sql(CREATE OR REPLACE FUNCTION click_totals_added() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  way CONSTANT integer := CASE WHEN TG_OP = 'DELETE' THEN -1 ELSE 1 END;
  d timestamp with time zone[]; n bigint[]; c numeric[]; k character varying[];
BEGIN
  SELECT array_agg(g.day ORDER BY g.day), array_agg(g.n ORDER BY g.day),
         array_agg(g.c ORDER BY g.day)
    INTO d, n, c
    FROM (SELECT r.day, way * count(*) AS n, way * sum(r.count) AS c FROM click_totals_rows r
          WHERE r.source = 'counter' GROUP BY r.day) g;
  IF d IS NULL THEN RETURN NULL; END IF;
  SELECT array_agg(DISTINCT r.code) INTO k FROM click_totals_rows r WHERE r.source = 'counter';
  PERFORM click_totals_record(d, n, c, k);
  RETURN NULL;
END $$)sql",

    // An update counts as its old rows taken away and its new rows added. Only the sums of
    // each code's days matter to the statistics, so a code changed when one of its days
    // gained or lost clicks or rows; rows written again as they were (a pull writes a node's
    // unchanged counts again) change nothing. Summed per day and code, without matching the
    // old rows to the new, which the transition tables give no index for.
    R"sql(CREATE OR REPLACE FUNCTION click_totals_updated() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE d timestamp with time zone[]; n bigint[]; c numeric[]; k character varying[];
BEGIN
  WITH net AS MATERIALIZED (
    SELECT x.code, x.day, sum(x.n)::bigint AS n, sum(x.c) AS c
    FROM (SELECT o.code, o.day, -1 AS n, -o.count::numeric AS c FROM click_totals_old o
          WHERE o.source = 'counter'
          UNION ALL
          SELECT w.code, w.day, 1, w.count::numeric FROM click_totals_new w
          WHERE w.source = 'counter') x
    GROUP BY x.code, x.day
    HAVING sum(x.n) <> 0 OR sum(x.c) <> 0)
  SELECT array_agg(g.day ORDER BY g.day), array_agg(g.n ORDER BY g.day),
         array_agg(g.c ORDER BY g.day), (SELECT array_agg(DISTINCT x.code) FROM net x)
    INTO d, n, c, k
    FROM (SELECT x.day, sum(x.n)::bigint AS n, sum(x.c) AS c FROM net x GROUP BY x.day) g;
  IF k IS NULL THEN RETURN NULL; END IF;
  PERFORM click_totals_record(coalesce(d, '{}'), coalesce(n, '{}'), coalesce(c, '{}'), k);
  RETURN NULL;
END $$)sql",

    R"sql(CREATE OR REPLACE FUNCTION click_totals_truncated() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE click_totals_state s SET version = s.version + 1 WHERE s.id = 1;
  DELETE FROM click_day_totals;
  DELETE FROM click_code_changes;
  DELETE FROM click_top_windows;
  RETURN NULL;
END $$)sql",

    // Brings the ranking of the window of p_days days starting at p_start up to the current
    // version, under the window row's lock. The sums of the kept codes and of the codes
    // changed since the kept version are taken again; every other code's sum is as it was or
    // smaller (a later start only takes days away). So when the kept list was complete, the
    // new sums are the whole ranking; when it was not, every code outside it ranked below its
    // last entry, and the new sums rank exactly down to that entry. Fewer than the ten shown
    // above it, or too many changed codes to sum one by one, and the ranking is made in full.
    // Each ranking is one statement, so it reads one snapshot with the version it is exact for.
    R"sql(CREATE OR REPLACE FUNCTION click_top_refresh(p_days integer,
  p_start timestamp with time zone, p_asked timestamp with time zone)
RETURNS click_top_windows LANGUAGE plpgsql AS $$
DECLARE
  kept CONSTANT integer := 100;
  shown CONSTANT integer := 10;
  most CONSTANT bigint := 20000;
  w click_top_windows;
  v bigint;
  r_codes character varying[];
  r_counts bigint[];
  r_complete boolean;
  j integer := 0;
  last integer;
  pending bigint;
BEGIN
  INSERT INTO click_top_windows AS t (days, start, version, complete, codes, counts, asked_at)
    VALUES (p_days, p_start, -1, false, '{}', '{}', p_asked) ON CONFLICT (days) DO NOTHING;
  SELECT * INTO w FROM click_top_windows t WHERE t.days = p_days FOR UPDATE;
  SELECT s.version INTO v FROM click_totals_state s WHERE s.id = 1;
  IF w.start = p_start AND w.version = v THEN
    RETURN w;
  END IF;
  IF w.version >= 0 AND w.start <= p_start THEN
    SELECT count(*) INTO pending FROM click_code_changes c WHERE c.version > w.version;
    IF pending <= most THEN
      WITH cand AS (
        SELECT x.code FROM unnest(w.codes) AS x(code)
        UNION SELECT c.code FROM click_code_changes c WHERE c.version > w.version),
      sums AS (
        SELECT cand.code, t.n FROM cand CROSS JOIN LATERAL (
          SELECT click_totals_clamp(sum(a.count)) AS n, count(*) AS m FROM click_aggs a
          WHERE a.code = cand.code AND a.source = 'counter' AND a.day >= p_start) t
        WHERE t.m > 0 AND cand.code <> '')
      SELECT (SELECT s.version FROM click_totals_state s WHERE s.id = 1),
             coalesce(array_agg(x.code ORDER BY x.n DESC, x.code COLLATE "C"), '{}'),
             coalesce(array_agg(x.n ORDER BY x.n DESC, x.code COLLATE "C"), '{}')
        INTO v, r_codes, r_counts FROM sums x;
      IF w.complete THEN
        j := cardinality(r_codes);
        r_complete := j <= kept;
      ELSE
        last := cardinality(w.codes);
        WHILE last > 0 AND j < cardinality(r_codes) AND (r_counts[j + 1] > w.counts[last]
            OR (r_counts[j + 1] = w.counts[last]
                AND (r_codes[j + 1] COLLATE "C") <= (w.codes[last] COLLATE "C"))) LOOP
          j := j + 1;
        END LOOP;
        r_complete := false;
      END IF;
      IF r_complete OR j >= shown THEN
        j := least(j, kept);
        UPDATE click_top_windows t SET start = p_start, version = v, complete = r_complete,
          codes = r_codes[1:j], counts = r_counts[1:j], asked_at = greatest(t.asked_at, p_asked)
          WHERE t.days = p_days RETURNING * INTO w;
        RETURN w;
      END IF;
    END IF;
  END IF;
  SELECT (SELECT s.version FROM click_totals_state s WHERE s.id = 1),
         coalesce(array_agg(x.code ORDER BY x.n DESC, x.code COLLATE "C"), '{}'),
         coalesce(array_agg(x.n ORDER BY x.n DESC, x.code COLLATE "C"), '{}')
    INTO v, r_codes, r_counts
    FROM (SELECT a.code, click_totals_clamp(sum(a.count)) AS n FROM click_aggs a
          WHERE a.source = 'counter' AND a.day >= p_start AND a.code <> ''
          GROUP BY a.code ORDER BY 2 DESC, a.code COLLATE "C" LIMIT kept + 1) x;
  r_complete := cardinality(r_codes) <= kept;
  UPDATE click_top_windows t SET start = p_start, version = v, complete = r_complete,
    codes = r_codes[1:kept], counts = r_counts[1:kept], asked_at = greatest(t.asked_at, p_asked)
    WHERE t.days = p_days RETURNING * INTO w;
  RETURN w;
END $$)sql",

    // The ten of a window's ranking: the kept list when it is current, else the list brought
    // up to date first; the full ranking while the totals are not built.
    R"sql(CREATE OR REPLACE FUNCTION click_top_links(p_days integer,
  p_start timestamp with time zone, p_asked timestamp with time zone)
RETURNS TABLE (top_code character varying, top_clicks bigint) LANGUAGE plpgsql AS $$
DECLARE
  w click_top_windows;
  s click_totals_state;
BEGIN
  SELECT * INTO s FROM click_totals_state x WHERE x.id = 1;
  IF NOT s.ready THEN
    RETURN QUERY SELECT a.code, click_totals_clamp(sum(a.count)) FROM click_aggs a
      WHERE a.source = 'counter' AND a.day >= p_start AND a.code <> ''
      GROUP BY a.code ORDER BY 2 DESC, a.code COLLATE "C" LIMIT 10;
    RETURN;
  END IF;
  SELECT * INTO w FROM click_top_windows t WHERE t.days = p_days;
  IF w.days IS NULL OR w.start <> p_start OR w.version <> s.version THEN
    w := click_top_refresh(p_days, p_start, p_asked);
  ELSIF w.asked_at < p_asked - interval '1 hour' THEN
    UPDATE click_top_windows t SET asked_at = p_asked WHERE t.days = p_days;
  END IF;
  RETURN QUERY SELECT x.c, x.n FROM unnest(w.codes[1:10], w.counts[1:10]) AS x(c, n);
END $$)sql",

    // Every kept window brought up to date for the day p_today; windows nobody asked for in
    // a week, and all but the sixteen asked for last, are given up. The changes no window
    // still needs are dropped.
    R"sql(CREATE OR REPLACE FUNCTION click_top_refresh_all(p_today timestamp with time zone)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE d integer;
BEGIN
  IF NOT (SELECT s.ready FROM click_totals_state s WHERE s.id = 1) THEN RETURN; END IF;
  DELETE FROM click_top_windows t WHERE t.asked_at < p_today - interval '7 days'
    OR t.days IN (SELECT x.days FROM click_top_windows x ORDER BY x.asked_at DESC, x.days
                  OFFSET 16);
  FOR d IN SELECT t.days FROM click_top_windows t ORDER BY t.days LOOP
    PERFORM click_top_refresh(d, p_today - (d - 1) * interval '24 hours', '-infinity');
  END LOOP;
  DELETE FROM click_code_changes c WHERE c.version <= coalesce(
    (SELECT min(t.version) FROM click_top_windows t),
    (SELECT s.version FROM click_totals_state s WHERE s.id = 1));
END $$)sql",
};

constexpr std::string_view kTriggers[] = {
    "CREATE OR REPLACE TRIGGER click_totals_insert AFTER INSERT ON click_aggs "
    "REFERENCING NEW TABLE AS click_totals_rows FOR EACH STATEMENT "
    "EXECUTE FUNCTION click_totals_added()",
    "CREATE OR REPLACE TRIGGER click_totals_update AFTER UPDATE ON click_aggs "
    "REFERENCING OLD TABLE AS click_totals_old NEW TABLE AS click_totals_new "
    "FOR EACH STATEMENT EXECUTE FUNCTION click_totals_updated()",
    "CREATE OR REPLACE TRIGGER click_totals_delete AFTER DELETE ON click_aggs "
    "REFERENCING OLD TABLE AS click_totals_rows FOR EACH STATEMENT "
    "EXECUTE FUNCTION click_totals_added()",
    "CREATE OR REPLACE TRIGGER click_totals_truncate AFTER TRUNCATE ON click_aggs "
    "FOR EACH STATEMENT EXECUTE FUNCTION click_totals_truncated()",
};

Result<void> ExecAll(const Context& ctx, dialect::Driver& db,
                     std::span<const std::string_view> sts) {
  for (std::string_view st : sts) ZV_TRY(db.Exec(ctx, {std::string(st), {}}));
  return Ok();
}

// Runs `fn` in a transaction under the totals' lock, committed when it succeeds.
Result<void> Locked(const Context& ctx, dialect::Driver& db,
                    const std::function<Result<void>(dialect::Transaction&)>& fn) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<dialect::Transaction> tx, db.Tx(ctx));
  auto run = [&]() -> Result<void> {
    ZV_TRY(tx->Query(ctx, {"SELECT pg_advisory_xact_lock($1)", {sql::ArgOf(kLockKey)}}));
    return fn(*tx);
  };
  if (Result<void> r = run(); !r.ok()) {
    (void)tx->Rollback();
    return r;
  }
  return tx->Commit();
}

struct State {
  int64_t revision = -1;  // -1: no state table
  bool ready = false;
};

Result<State> ReadState(const Context& ctx, dialect::Driver& db) {
  ZV_ASSIGN_OR_RETURN(pg::Rows exists,
                      db.Query(ctx, {"SELECT to_regclass('click_totals_state') IS NOT NULL", {}}));
  if (exists.size() != 1 || exists[0].Text(0) != "t") return State{};
  ZV_ASSIGN_OR_RETURN(
      pg::Rows rows,
      db.Query(ctx, {"SELECT revision, ready FROM click_totals_state WHERE id = 1", {}}));
  if (rows.size() != 1) return State{.revision = 0};
  ZV_ASSIGN_OR_RETURN(int64_t revision, rows[0].Int64(0));
  ZV_ASSIGN_OR_RETURN(bool ready, rows[0].Bool(1));
  return State{.revision = revision, .ready = ready};
}

}  // namespace

Result<void> Migrate(const Context& ctx, dialect::Driver& db) {
  ZV_ASSIGN_OR_RETURN(State seen, ReadState(ctx, db));
  if (seen.revision != kRevision) {
    auto create = [&](dialect::Transaction& tx) -> Result<void> {
      ZV_TRY(ExecAll(ctx, tx, kTables));
      ZV_ASSIGN_OR_RETURN(State have, ReadState(ctx, tx));
      if (have.revision == kRevision) return Ok();
      ZV_TRY(ExecAll(ctx, tx, kFunctions));
      if (have.ready) ZV_TRY(ExecAll(ctx, tx, kTriggers));
      ZV_TRY(tx.Exec(ctx, {"UPDATE click_totals_state SET revision = $1 WHERE id = 1",
                           {sql::ArgOf(kRevision)}}));
      return Ok();
    };
    if (Result<void> r = Locked(ctx, db, create); !r.ok()) return r;
    ZV_ASSIGN_OR_RETURN(seen, ReadState(ctx, db));
  }
  if (seen.ready) return Ok();
  ZV_ASSIGN_OR_RETURN(pg::Rows size,
                      db.Query(ctx, {"SELECT pg_relation_size('click_aggs'::regclass)", {}}));
  ZV_ASSIGN_OR_RETURN(int64_t bytes, size[0].Int64(0));
  if (bytes > kBuildAtStartBytes) return Ok();
  return Build(ctx, db);
}

Result<void> Build(const Context& ctx, dialect::Driver& db) {
  return Locked(ctx, db, [&](dialect::Transaction& tx) -> Result<void> {
    ZV_ASSIGN_OR_RETURN(State have, ReadState(ctx, tx));
    if (have.ready) return Ok();
    // Writers wait from here to the commit, so that no row escapes both the build's read and
    // the triggers; readers of click_aggs go on meanwhile.
    ZV_TRY(tx.Exec(ctx, {"LOCK TABLE click_aggs IN SHARE ROW EXCLUSIVE MODE", {}}));
    ZV_TRY(ExecAll(ctx, tx, kTriggers));
    // NOLINTBEGIN(bugprone-suspicious-missing-comma): statements split over lines
    static constexpr std::string_view kFill[] = {
        "DELETE FROM click_day_totals",
        "DELETE FROM click_code_changes",
        "DELETE FROM click_top_windows",
        "INSERT INTO click_day_totals (day, row_count, clicks) SELECT day, count(*), sum(count) "
        "FROM click_aggs WHERE source = 'counter' GROUP BY day",
        "UPDATE click_totals_state SET ready = true, version = version + 1 WHERE id = 1",
        // The windows the console offers, and the default one, are kept from the start: the
        // refresh after the build ranks them, and no first ask waits for a full ranking.
        "INSERT INTO click_top_windows (days, start, version, complete, codes, counts, asked_at) "
        "SELECT d, '-infinity', -1, false, '{}', '{}', now() FROM "
        "unnest('{7,30,90,365}'::integer[]) "
        "AS d",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    return ExecAll(ctx, tx, kFill);
  });
}

Result<bool> Ready(const Context& ctx, dialect::Driver& db) {
  ZV_ASSIGN_OR_RETURN(State s, ReadState(ctx, db));
  return s.ready;
}

Result<std::optional<std::vector<DayTotal>>> Days(const Context& ctx, dialect::Driver& db,
                                                  Time start) {
  ZV_ASSIGN_OR_RETURN(
      pg::Rows rows,
      db.Query(ctx,
               {"SELECT s.ready, d.day, click_totals_clamp(d.clicks) FROM click_totals_state s "
                "LEFT JOIN click_day_totals d ON s.ready AND d.day >= $1 AND d.row_count > 0 "
                "WHERE s.id = 1 ORDER BY d.day",
                {sql::ArgOf(start)}}));
  if (rows.size() == 0 || rows[0].Text(0) != "t") return std::nullopt;
  std::vector<DayTotal> out;
  out.reserve(rows.size());
  for (pg::Row r : rows) {
    if (r.IsNull(1)) continue;
    ZV_ASSIGN_OR_RETURN(Time day, r.Time(1));
    ZV_ASSIGN_OR_RETURN(int64_t clicks, r.Int64(2));
    out.push_back({day, clicks});
  }
  return out;
}

Result<std::vector<CodeTotal>> Top(const Context& ctx, dialect::Driver& db, int days, Time start) {
  ZV_ASSIGN_OR_RETURN(
      pg::Rows rows,
      db.Query(ctx, {"SELECT top_code, top_clicks FROM click_top_links($1::integer, $2, $3)",
                     {sql::ArgOf(int64_t{days}), sql::ArgOf(start), sql::ArgOf(Now())}}));
  std::vector<CodeTotal> out;
  out.reserve(rows.size());
  for (pg::Row r : rows) {
    ZV_ASSIGN_OR_RETURN(std::string code, r.String(0));
    ZV_ASSIGN_OR_RETURN(int64_t clicks, r.Int64(1));
    out.push_back({std::move(code), clicks});
  }
  return out;
}

Result<void> Refresh(const Context& ctx, dialect::Driver& db, Time today) {
  ZV_ASSIGN_OR_RETURN(bool ready, Ready(ctx, db));
  if (!ready) ZV_TRY(Build(ctx, db));
  ZV_TRY(db.Query(ctx, {"SELECT click_top_refresh_all($1)", {sql::ArgOf(today)}}));
  return Ok();
}

Result<void> Refresh(const Context& ctx, const Client& client, Time today) {
  // A client made without a database (as some tests make one) has no totals to keep.
  if (client.config.driver == nullptr) return Ok();
  return Refresh(ctx, *client.config.driver, today);
}

}  // namespace zv::store::clicktotals
