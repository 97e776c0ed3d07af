/*
 * Talks to a node's Postgres database through a connection pool: it reads counters, event
 * aggregates, codes and the version, deletes and upserts rows, and syncs a row set in one
 * transaction. Dial parses the connection string, builds a Scrubber from its values and hands both
 * pool and Scrubber to the connection object. Errors from the pool and its transactions go through
 * that Scrubber, which masks connection values while keeping the error kinds callers test for. A
 * sync begins a transaction, upserts in batches, optionally prunes, then commits, each step under
 * its own deadline when a step timeout is set.
 */
#include "internal/manager/nodeclient/nodeclient.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/pg/conninfo.h"
#include "internal/pg/pg.h"

namespace zv::nodeclient {

// Drops at most one leading slash: "/abc" and "abc" both give "abc", "//abc" gives "/abc", and an
// empty code stays empty.
std::string BareCode(std::string_view code) {
  if (!code.empty() && code.front() == '/') code.remove_prefix(1);
  return std::string(code);
}

// Going through BareCode first makes this idempotent: "abc" and "/abc" both become "/abc". An
// empty code becomes "/".
std::string NodeCode(std::string_view code) { return "/" + BareCode(code); }

namespace detail {

namespace {

// ASCII only and independent of the locale; bytes above 127 count as boundaries between tokens.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Edits `s` in place, left to right. `what` must not be empty: find would match at every position
// and the loop would never end. The Scrubber constructor keeps empty values out of both of its
// lists.
void ReplaceAll(std::string& s, std::string_view what, bool whole_token) {
  static constexpr std::string_view kMask = "***";
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    size_t end = pos + what.size();
    // A match counts as a whole token when neither neighbour is a word byte; the ends of the text
    // count as boundaries. Port "5432" is thus masked in "host:5432," but not in "15432".
    bool bounded =
        (pos == 0 || !IsWordByte(s[pos - 1])) && (end == s.size() || !IsWordByte(s[end]));
    if (whole_token && !bounded) {
      // Moves one byte rather than the whole match, so that an occurrence overlapping the rejected
      // one is still found.
      pos += 1;
      continue;
    }
    s.replace(pos, what.size(), kMask);
    // Resuming after the mask keeps the loop finite when the value itself occurs in the mask, such
    // as "*".
    pos += kMask.size();
  }
}

// Longest first, so that a value containing another is removed whole.
void SortLongestFirst(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    // The tie-break on content puts equal strings side by side, which std::unique needs to remove
    // every duplicate.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Sorts the values into two lists. The raw string and the password are masked wherever they occur,
// even inside a word; host, port, user and database names are often short or ordinary words, so
// they are masked only as whole tokens. Other keys add nothing of their own.
Scrubber::Scrubber(std::string_view raw,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  if (!raw.empty()) anywhere_.emplace_back(raw);
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;
    if (key == "password") {
      anywhere_.push_back(value);
    } else if (key == "host" || key == "hostaddr" || key == "port" || key == "user" ||
               key == "dbname") {
      // A list of hosts or ports ("a,b") shows in errors one element at a time.
      size_t start = 0;
      // For "db1,db2" this adds "db1" (bytes 0 to 3), then "db2" (4 to 7), and stops at start 8.
      // Empty elements, as in "a,,b", are skipped.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) tokens_.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      // The unsplit value is kept too, so a list quoted in full is masked as one. For a value
      // without a comma this is a duplicate, which the sort below removes.
      tokens_.push_back(value);
    }
  }
  SortLongestFirst(anywhere_);
  SortLongestFirst(tokens_);
}

// The order matters: the raw string contains the other values, so masking a host or user first
// would break it up and it would no longer match as a whole.
std::string Scrubber::Text(std::string_view text) const {
  std::string out(text);
  for (const auto& v : anywhere_) ReplaceAll(out, v, false);
  for (const auto& v : tokens_) ReplaceAll(out, v, true);
  return out;
}

// When masking changes the text, the error is rebuilt instead of wrapped, since the old one would
// carry the unmasked message along. What callers test for is put back by hand: one sentinel and
// the server error's fields.
Error Scrubber::Clean(const Error& err) const {
  std::string text = Text(err.message());
  if (text == err.message()) return err;
  const Error* sentinel = nullptr;
  // The first match wins, so an error matching several of these keeps only the earliest in this
  // order.
  for (const Error* s : {&ErrCanceled(), &ErrDeadlineExceeded(), &pg::ErrConnection()}) {
    if (Is(err, *s)) {
      sentinel = s;
      break;
    }
  }
  if (const auto* server = As<pg::ServerError>(err)) {
    // Works on a copy: the two text fields are masked and the remaining fields carry over
    // unchanged.
    pg::ServerError clean = *server;
    clean.message = Text(clean.message);
    clean.detail = Text(clean.detail);
    return Error::WithDetail(std::move(text), std::move(clean), sentinel);
  }
  if (sentinel != nullptr) return Error::Wrapping(std::move(text), *sentinel);
  return Error(std::move(text));
}

}  // namespace detail

namespace {

// Builds five parallel arrays in which index i of each belongs to rows[i], so every loop pass must
// push exactly once to each. The order of the params has to match the placeholders of kUpsertSQL.
pg::Params UpsertArgs(std::span<const Row> rows) {
  std::vector<std::string> codes, targets, tracking;
  std::vector<std::optional<Time>> expires;
  std::vector<std::optional<std::string>> fallbacks;
  codes.reserve(rows.size());
  targets.reserve(rows.size());
  tracking.reserve(rows.size());
  expires.reserve(rows.size());
  fallbacks.reserve(rows.size());
  for (const Row& r : rows) {
    codes.push_back(r.code);
    targets.push_back(r.target_url);
    expires.push_back(r.expires_at);
    // An empty fallback URL is sent as null, not as an empty string.
    fallbacks.push_back(r.fallback_url.empty() ? std::nullopt
                                               : std::optional<std::string>(r.fallback_url));
    tracking.push_back(r.tracking);
  }
  pg::Params params;
  params.reserve(5);
  params.push_back(pg::Param::TextArray(codes));
  params.push_back(pg::Param::TextArray(targets));
  params.push_back(pg::Param::TimeArray(expires));
  params.push_back(pg::Param::TextArray(fallbacks));
  params.push_back(pg::Param::TextArray(tracking));
  return params;
}

std::vector<std::string> CodesOf(const std::vector<Row>& rows) {
  std::vector<std::string> codes;
  codes.reserve(rows.size());
  for (const Row& r : rows) codes.push_back(r.code);
  return codes;
}

}  // namespace

// The arrays are built once, here. For an empty span the params stay empty, and SyncTx::Upsert
// returns before using them.
UpsertBatch::UpsertBatch(std::span<const Row> rows) : rows_(rows.size()) {
  if (!rows.empty()) params_ = UpsertArgs(rows);
}

namespace {

// Borrows the Scrubber of the PoolConn that began it, so it must not outlive that connection
// object.
class PoolSyncTx final : public SyncTx {
 public:
  PoolSyncTx(std::unique_ptr<pg::Tx> tx, const detail::Scrubber& scrub)
      : tx_(std::move(tx)), scrub_(scrub) {}

  Result<void> Upsert(const Context& ctx, const UpsertBatch& batch) override {
    if (batch.size() == 0) return Ok();
    auto r = tx_->Exec(ctx, kUpsertSQL, batch.params());
    if (!r.ok()) return scrub_.Clean(r.error());
    return Ok();
  }
  Result<int> Prune(const Context& ctx, const std::vector<std::string>& codes) override {
    auto r = tx_->Exec(ctx, kPruneSQL, {pg::Param::TextArray(codes)});
    if (!r.ok()) return scrub_.Clean(r.error());
    // The affected-row count reported by Exec becomes the number of pruned rows.
    return static_cast<int>(*r);
  }
  Result<void> Commit(const Context& ctx) override {
    auto r = tx_->Commit(ctx);
    if (!r.ok()) return scrub_.Clean(r.error());
    return Ok();
  }

 private:
  std::unique_ptr<pg::Tx> tx_;
  const detail::Scrubber& scrub_;
};

// Owns the pool and the Scrubber. The public methods do the masking; the private Read helpers
// return raw errors and rely on their callers for it.
class PoolConn final : public Conn {
 public:
  PoolConn(std::unique_ptr<pg::Pool> pool, detail::Scrubber scrub)
      : pool_(std::move(pool)), scrub_(std::move(scrub)) {}
  ~PoolConn() override { pool_->Close(); }

  void Close() override { pool_->Close(); }

  Result<std::vector<Counter>> Counters(const Context& ctx, Time since) override {
    // The node compares `day` with the UTC calendar date of `since`; sending that date
    // leaves nothing to the node's session time zone.
    return scrub_.Clean(ReadCounters(ctx, pg::Param(DayOf(since))));
  }

  Result<void> Delete(const Context& ctx, const std::vector<std::string>& codes) override {
    // An empty list is a successful no-op that never reaches the node.
    if (codes.empty()) return Ok();
    auto r = pool_->Exec(ctx, kDeleteSQL, {pg::Param::TextArray(codes)});
    if (!r.ok()) return scrub_.Clean(r.error());
    return Ok();
  }

  Result<std::vector<EventAgg>> EventAggregates(const Context& ctx, Time since) override {
    return scrub_.Clean(ReadEvents(ctx, since));
  }

  Result<std::vector<std::string>> ListCodes(const Context& ctx) override {
    auto rows = pool_->Query(ctx, kListCodesSQL);
    if (!rows.ok()) return scrub_.Clean(rows.error());
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const pg::Row& row : *rows) {
      auto code = row.String(0);
      if (!code.ok()) return scrub_.Clean(code.error());
      out.push_back(std::move(*code));
    }
    return out;
  }

  Result<void> Ping(const Context& ctx) override {
    auto r = pool_->Ping(ctx);
    if (!r.ok()) return scrub_.Clean(r.error());
    return Ok();
  }

  Result<SyncResult> Sync(const Context& ctx, const std::vector<Row>& rows, bool prune,
                          const SyncOptions& opts) override {
    return SyncRows(ctx, rows, prune, opts);
  }

  Result<std::unique_ptr<SyncTx>> BeginSync(const Context& ctx,
                                            const Context& connect_ctx) override {
    // The transaction lives under `ctx`; connecting first under the shorter `connect_ctx`
    // keeps a stalled node from holding the begin for all of it.
    auto pinged = pool_->Ping(connect_ctx);
    if (!pinged.ok()) return scrub_.Clean(pinged.error());
    auto tx = pool_->Begin(ctx);
    if (!tx.ok()) return scrub_.Clean(tx.error());
    return std::unique_ptr<SyncTx>(std::make_unique<PoolSyncTx>(std::move(*tx), scrub_));
  }

  // Sends all rows in a single statement outside any explicit transaction; Sync is the path that
  // splits them into batches.
  Result<void> Upsert(const Context& ctx, const std::vector<Row>& rows) override {
    if (rows.empty()) return Ok();
    auto r = pool_->Exec(ctx, kUpsertSQL, UpsertArgs(rows));
    if (!r.ok()) return scrub_.Clean(r.error());
    return Ok();
  }

  Result<int64_t> Version(const Context& ctx) override {
    auto rows = pool_->Query(ctx, kVersionSQL);
    if (!rows.ok()) return scrub_.Clean(rows.error());
    if (rows->size() == 0) return Error("nodeclient: no rows in result set");
    return scrub_.Clean((*rows)[0].Int64(0));
  }

 private:
  // Errors leave here unmasked, so call it only through Counters. Columns are read by position and
  // must follow the select list of kCountersSQL.
  Result<std::vector<Counter>> ReadCounters(const Context& ctx, pg::Param since) {
    ZV_ASSIGN_OR_RETURN(pg::Rows rows, pool_->Query(ctx, kCountersSQL, {std::move(since)}));
    std::vector<Counter> out;
    out.reserve(rows.size());
    for (const pg::Row& row : rows) {
      Counter c;
      ZV_ASSIGN_OR_RETURN(c.code, row.String(0));
      ZV_ASSIGN_OR_RETURN(Day day, row.Day(1));
      c.day = Time(day);
      ZV_ASSIGN_OR_RETURN(c.count, row.Int64(2));
      out.push_back(std::move(c));
    }
    return out;
  }

  // Like ReadCounters, leaves masking to its caller, EventAggregates. `since` goes out as a full
  // time here, not cut to its day.
  Result<std::vector<EventAgg>> ReadEvents(const Context& ctx, Time since) {
    ZV_ASSIGN_OR_RETURN(pg::Rows rows, pool_->Query(ctx, kEventAggregatesSQL, {since}));
    std::vector<EventAgg> out;
    out.reserve(rows.size());
    for (const pg::Row& row : rows) {
      EventAgg e;
      ZV_ASSIGN_OR_RETURN(e.code, row.String(0));
      ZV_ASSIGN_OR_RETURN(Day day, row.Day(1));
      e.day = Time(day);
      ZV_ASSIGN_OR_RETURN(e.country, row.String(2));
      ZV_ASSIGN_OR_RETURN(e.referrer, row.String(3));
      ZV_ASSIGN_OR_RETURN(e.count, row.Int64(4));
      out.push_back(std::move(e));
    }
    return out;
  }

  // Errors come back cleaned from BeginSync and the SyncTx.
  Result<SyncResult> SyncRows(const Context& ctx, const std::vector<Row>& rows, bool prune,
                              const SyncOptions& opts) {
    // A batch size of 0 means all rows in one batch; the minimum of 1 keeps the division below
    // valid when there are no rows.
    const size_t batch = opts.batch_rows == 0 ? std::max<size_t>(rows.size(), 1) : opts.batch_rows;
    const bool stepped = opts.step_timeout > Duration::zero();
    // Connect, begin, the batches, the prune and the commit.
    const size_t steps = (rows.size() + batch - 1) / batch + 4;
    Context whole = ctx;
    CancelFunc release_whole;
    if (stepped) {
      // The overall limit is the step timeout times the number of steps. With 2500 rows in batches
      // of 1000 there are 3 batches plus 4 other steps, so a 10 s step timeout allows 70 s in
      // total.
      std::tie(whole, release_whole) =
          WithTimeout(ctx, opts.step_timeout * static_cast<int64_t>(steps));
    }
    // Each step: `whole`, or a deadline of its own within it.
    auto step = [&]() -> std::pair<Context, CancelFunc> {
      if (!stepped) return {whole, CancelFunc()};
      return WithTimeout(whole, opts.step_timeout);
    };
    std::unique_ptr<SyncTx> tx;
    {
      auto [c, release] = step();
      // The transaction is tied to `whole` because it must outlast this step; only the connecting
      // is held to the step's deadline `c`.
      ZV_ASSIGN_OR_RETURN(tx, BeginSync(whole, c));
    }
    // The last batch may be short: with 2500 rows and batches of 1000, start 2000 sends 500. A
    // failure here or in the prune returns before Commit is reached.
    for (size_t start = 0; start < rows.size(); start += batch) {
      auto [c, release] = step();
      ZV_TRY(tx->Upsert(c, UpsertBatch(std::span<const Row>(
                               rows.data() + start, std::min(batch, rows.size() - start)))));
    }
    SyncResult res;
    // Counts the rows passed in, not what the node reports as changed.
    res.upserted = static_cast<int>(rows.size());
    if (prune) {
      auto [c, release] = step();
      // Takes the codes of all rows, not of one batch, and runs after every upsert in the same
      // transaction. With no rows it still runs, with an empty list.
      ZV_ASSIGN_OR_RETURN(res.deleted, tx->Prune(c, CodesOf(rows)));
    }
    auto [c, release] = step();
    ZV_TRY(tx->Commit(c));
    release_whole();
    return res;
  }

  std::unique_ptr<pg::Pool> pool_;
  detail::Scrubber scrub_;
};

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context& /*ctx*/, std::string_view dsn) {
  auto info = pg::ParseConnInfo(dsn);
  if (!info.ok()) {
    return WrapErrorf(info.error(), "nodeclient: parse dsn: {}", info.error().message());
  }
  // Built before the pool, so that an error from opening it can already be masked.
  detail::Scrubber scrub(dsn, info->params);
  pg::PoolOptions opts;
  opts.max_open = 3;
  opts.max_idle = 3;
  opts.max_idle_time = std::chrono::minutes(5);
  auto pool = pg::NewPool(std::string(dsn), opts);
  if (!pool.ok()) {
    // Masked before wrapping, because the new message repeats the cause's text and the cause stays
    // attached.
    Error cause = scrub.Clean(pool.error());
    return WrapErrorf(cause, "nodeclient: open: {}", cause.message());
  }
  return std::unique_ptr<Conn>(std::make_unique<PoolConn>(std::move(*pool), std::move(scrub)));
}

}  // namespace zv::nodeclient
