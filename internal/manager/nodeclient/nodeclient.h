#pragma once

// The manager's client of one redirect node's PostgreSQL database. A node is reached only
// through its connection string and only through the fixed statements of this package, on
// the node's tables `redirections`, `click_counters`, `click_events` and `meta`.
//
// The manager keeps short codes without a leading "/" (BareCode); nodes keep them with one
// (NodeCode).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/pg/values.h"

namespace zv::nodeclient {

// One link as a node stores it. `code` is in node form; an absent `expires_at` means the link
// does not expire; an empty `fallback_url` means none.
struct Row {
  std::string code;
  std::string target_url;
  std::optional<Time> expires_at;
  std::string fallback_url;
  std::string tracking;

  bool operator==(const Row&) const = default;
};

// One day counter of a node: `day` is midnight UTC of the day.
struct Counter {
  std::string code;
  Time day;
  int64_t count = 0;

  bool operator==(const Counter&) const = default;
};

// The clicks of one code on one UTC day from one country with one referrer.
struct EventAgg {
  std::string code;
  Time day;
  std::string country;
  std::string referrer;
  int64_t count = 0;

  bool operator==(const EventAgg&) const = default;
};

// `upserted`: rows sent, whether or not the node changed them; `deleted`: rows pruned.
struct SyncResult {
  int upserted = 0;
  int deleted = 0;
};

// How Sync spreads a large list over several statements of its one transaction.
struct SyncOptions {
  // Rows per upsert statement; 0 sends all rows in one.
  size_t batch_rows = 0;
  // When set, each statement (and the commit) has this deadline of its own within the
  // caller's context, and the whole Sync at most this much per statement; a large sync then
  // fails only when one of its steps stalls, not because it is large.
  Duration step_timeout{};
};

// The rows of one upsert statement, turned into its five array parameters when made: a
// caller can build the next batch on another thread while the node runs the one before.
class UpsertBatch {
 public:
  UpsertBatch() = default;
  explicit UpsertBatch(std::span<const Row> rows);
  size_t size() const { return rows_; }
  const pg::Params& params() const { return params_; }

 private:
  size_t rows_ = 0;
  pg::Params params_;
};

// One transaction of a sync taken in steps, for rows that arrive in parts: upserts of row
// batches, then the prune, then the commit, each under the context it is given. Rolled back
// when destroyed uncommitted, so that a failed sync changes nothing on the node. Used by one
// thread at a time.
class SyncTx {
 public:
  virtual ~SyncTx() = default;
  // Upserts one batch with the upsert statement; an empty batch sends nothing.
  virtual Result<void> Upsert(const Context& ctx, const UpsertBatch& batch) = 0;
  // Deletes every code of the node that is not among `codes`; gives how many.
  virtual Result<int> Prune(const Context& ctx, const std::vector<std::string>& codes) = 0;
  virtual Result<void> Commit(const Context& ctx) = 0;
};

// One node database. Every operation runs under its context: when the context ends, the
// statement in progress is cancelled and the operation fails. Safe for use from several
// threads (at most three statements run at once). Errors never contain the connection
// string or any of its values.
class Conn {
 public:
  virtual ~Conn() = default;

  // Closes every connection; call it only when no statement is running.
  virtual void Close() = 0;
  // The node's day counters from the UTC date of `since` on, ordered by code and day.
  virtual Result<std::vector<Counter>> Counters(const Context& ctx, Time since) = 0;
  // Deletes the given node codes; an empty list sends nothing.
  virtual Result<void> Delete(const Context& ctx, const std::vector<std::string>& codes) = 0;
  // The node's clicks since `since`, grouped by code, UTC day, country and referrer.
  virtual Result<std::vector<EventAgg>> EventAggregates(const Context& ctx, Time since) = 0;
  // Every code of `redirections`, in the node's order of codes.
  virtual Result<std::vector<std::string>> ListCodes(const Context& ctx) = 0;
  // One round trip to the node's server.
  virtual Result<void> Ping(const Context& ctx) = 0;
  // Upserts `rows` and, with `prune`, deletes every other code, in one transaction. On
  // failure nothing has changed on the node.
  Result<SyncResult> Sync(const Context& ctx, const std::vector<Row>& rows, bool prune) {
    return Sync(ctx, rows, prune, SyncOptions{});
  }
  virtual Result<SyncResult> Sync(const Context& ctx, const std::vector<Row>& rows, bool prune,
                                  const SyncOptions& opts) = 0;
  // Begins a sync in steps: connects (or checks the kept connection) under `connect_ctx`,
  // then begins the transaction, which lasts no longer than `ctx`.
  virtual Result<std::unique_ptr<SyncTx>> BeginSync(const Context& ctx,
                                                    const Context& connect_ctx) = 0;
  // Inserts or updates `rows` with one statement; an empty list sends nothing.
  virtual Result<void> Upsert(const Context& ctx, const std::vector<Row>& rows) = 0;
  // The `version` of the node's `meta` row.
  virtual Result<int64_t> Version(const Context& ctx) = 0;
};

// Opens a Conn to the node database of a connection string.
using Dialer =
    std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, std::string_view dsn)>;

// The only Dialer. Parses the connection string ("nodeclient: parse dsn: ...") and makes a
// pool of at most 3 connections, none opened in advance ("nodeclient: open: ..."). Nothing
// is sent to the node yet: an unreachable node shows as the error of the first statement.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view dsn);

// The code without one leading "/" ("//a" gives "/a", "/" gives "").
std::string BareCode(std::string_view code);
// "/" followed by BareCode(code).
std::string NodeCode(std::string_view code);

// The fixed statements of the node protocol, exactly as sent.
inline constexpr std::string_view kUpsertSQL =
    "INSERT INTO redirections (code, target_url, expires_at, fallback_url, tracking)\n"
    "SELECT * FROM unnest($1::text[], $2::text[], $3::timestamptz[], $4::text[], $5::text[])\n"
    "ON CONFLICT (code) DO UPDATE SET\n"
    "  target_url = EXCLUDED.target_url, expires_at = EXCLUDED.expires_at,\n"
    "  fallback_url = EXCLUDED.fallback_url, tracking = EXCLUDED.tracking, mtime = now()\n"
    "WHERE (redirections.target_url, redirections.expires_at, redirections.fallback_url, "
    "redirections.tracking)\n"
    "   IS DISTINCT FROM (EXCLUDED.target_url, EXCLUDED.expires_at, EXCLUDED.fallback_url, "
    "EXCLUDED.tracking)";
inline constexpr std::string_view kDeleteSQL = "DELETE FROM redirections WHERE code = ANY($1)";
inline constexpr std::string_view kPruneSQL = "DELETE FROM redirections WHERE NOT (code = ANY($1))";
inline constexpr std::string_view kCountersSQL =
    "SELECT code, day, count FROM click_counters WHERE day >= $1::date ORDER BY code, day";
inline constexpr std::string_view kEventAggregatesSQL =
    "SELECT code, (ts AT TIME ZONE 'UTC')::date AS day,\n"
    "\t\t        trim(coalesce(country_code, '')), left(coalesce(referrer, ''), 512), "
    "count(*)\n"
    "\t\t   FROM click_events\n"
    "\t\t  WHERE ts >= $1\n"
    "\t\t  GROUP BY 1, 2, 3, 4\n"
    "\t\t  ORDER BY 1, 2";
inline constexpr std::string_view kListCodesSQL = "SELECT code FROM redirections ORDER BY code";
inline constexpr std::string_view kVersionSQL = "SELECT version FROM meta WHERE id = true";

namespace detail {

// Removes a connection string's values from error texts: the whole string and the password
// wherever they occur, and the host, port, user and database name where they stand as a
// token of their own (libpq's connection errors quote them).
class Scrubber {
 public:
  Scrubber() = default;
  // `values` are the parsed values by key; `raw` the connection string as given.
  Scrubber(std::string_view raw, const std::vector<std::pair<std::string, std::string>>& values);

  std::string Text(std::string_view text) const;
  // `err` unchanged when its text holds nothing to remove; otherwise an error with the
  // cleaned text that keeps the context sentinels and the server error's SQLSTATE.
  Error Clean(const Error& err) const;
  template <typename T>
  Result<T> Clean(Result<T> r) const {
    if (r.ok()) return r;
    return Clean(r.error());
  }

 private:
  std::vector<std::string> anywhere_;
  std::vector<std::string> tokens_;
};

}  // namespace detail

}  // namespace zv::nodeclient
