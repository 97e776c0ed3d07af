#include "internal/manager/fanout/change_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/manager/fanout/engine.h"
#include "internal/pg/listen.h"
#include "store/sql.h"

namespace zv::fanout {

namespace {

// The events of the trail after an id and at the ids still looked for, with the snapshot
// the read saw them in; one row with no event when there is none.
constexpr std::string_view kReadSQL =
    "SELECT pg_current_snapshot()::text, e.id, e.action, e.target FROM (SELECT 1) AS one "
    "LEFT JOIN LATERAL (SELECT id, action, target FROM audit_events "
    "WHERE id > $1 OR id = ANY($2) ORDER BY id LIMIT $3) AS e ON true";

// Where the trail ends, and the ids below it that are missing, within the last `window`:
// a transaction running now may still commit one of them.
constexpr std::string_view kBeginSQL =
    "SELECT pg_current_snapshot()::text, m.hi, ARRAY(SELECT g FROM "
    "generate_series(greatest(m.hi - $1, 0) + 1, m.hi) AS g "
    "WHERE NOT EXISTS (SELECT 1 FROM audit_events AS a WHERE a.id = g)) "
    "FROM (SELECT coalesce(max(id), 0) AS hi FROM audit_events) AS m";

constexpr std::string_view kAnnounceSQL = "SELECT pg_notify($1, $2)";

// How far back Begin looks for ids that a running transaction may still commit.
constexpr int64_t kBeginWindow = 10000;
// Ids looked for at once, at most; past it the feed falls back to full reconciles.
constexpr size_t kMaxHoles = 50000;
// The deadline of one read of the trail, and of one announcement.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kAnnounceTimeout = std::chrono::seconds(5);
// Listening: the deadline of connecting, and the waits between failed attempts.
constexpr auto kListenTimeout = std::chrono::seconds(10);
constexpr auto kListenRetryMin = std::chrono::seconds(1);
constexpr auto kListenRetryMax = std::chrono::seconds(30);

FeedOptions WithDefaults(FeedOptions o) {
  if (o.poll_every <= Duration::zero()) o.poll_every = std::chrono::seconds(1);
  if (o.page_rows == 0) o.page_rows = 5000;
  if (o.max_codes == 0) o.max_codes = 20000;
  return o;
}

// Tells this manager's own notices from the others'; it need not be secret.
std::string NewSelf() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

Result<uint64_t> ParseXid(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Errorf("fanout: bad snapshot xid {}", Quote(s));
  }
  return v;
}

}  // namespace

namespace detail {

bool Snapshot::Ended(uint64_t xid) const {
  if (xid < xmin) return true;
  if (xid >= xmax) return false;
  return !std::binary_search(xip.begin(), xip.end(), xid);
}

Result<Snapshot> ParseSnapshot(std::string_view text) {
  const size_t a = text.find(':');
  const size_t b = a == std::string_view::npos ? a : text.find(':', a + 1);
  if (b == std::string_view::npos) return Errorf("fanout: bad snapshot {}", Quote(text));
  Snapshot s;
  ZV_ASSIGN_OR_RETURN(s.xmin, ParseXid(text.substr(0, a)));
  ZV_ASSIGN_OR_RETURN(s.xmax, ParseXid(text.substr(a + 1, b - a - 1)));
  std::string_view rest = text.substr(b + 1);
  while (!rest.empty()) {
    const size_t c = rest.find(',');
    ZV_ASSIGN_OR_RETURN(uint64_t x, ParseXid(rest.substr(0, c)));
    s.xip.push_back(x);
    rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
  }
  std::sort(s.xip.begin(), s.xip.end());
  return s;
}

}  // namespace detail

ChangeFeed::ChangeFeed(store::Client client, Engine& engine, log::Logger logger, FeedOptions opts)
    : client_(std::move(client)),
      engine_(engine),
      log_(std::move(logger)),
      opts_(WithDefaults(std::move(opts))),
      self_(NewSelf()) {}

void ChangeFeed::Announce() { announce_.Signal(); }

size_t ChangeFeed::holes() const {
  MutexLock lock(mu_);
  return holes_.size();
}

Result<void> ChangeFeed::Begin(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(pg::Rows rows,
                      client_.config.driver->Query(
                          ctx, {std::string(kBeginSQL), {store::sql::ArgOf(kBeginWindow)}}));
  if (rows.size() != 1) return Error("fanout: change feed: no end of the trail");
  ZV_ASSIGN_OR_RETURN(detail::Snapshot snap, detail::ParseSnapshot(rows[0].Text(0)));
  ZV_ASSIGN_OR_RETURN(int64_t high, rows[0].Int64(1));
  ZV_ASSIGN_OR_RETURN(std::vector<int64_t> missing, rows[0].Int64Array(2));
  auto running = std::make_shared<const std::vector<uint64_t>>(snap.xip);
  MutexLock lock(mu_);
  high_ = high;
  holes_.clear();
  for (int64_t id : missing) holes_.emplace(id, Hole{id, running});
  RetireHoles(snap);
  begun_ = true;
  return Ok();
}

void ChangeFeed::RetireHoles(const detail::Snapshot& snap) {
  for (auto it = holes_.begin(); it != holes_.end();) {
    const auto& running = *it->second.running;
    if (std::all_of(running.begin(), running.end(),
                    [&](uint64_t xid) { return snap.Ended(xid); })) {
      it = holes_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> ChangeFeed::Poll(const Context& ctx) {
  bool begun = false;
  {
    MutexLock lock(mu_);
    begun = begun_;
  }
  if (!begun) {
    // Whatever was committed before this point is not on the trail for the feed: a full
    // reconcile, begun after it, covers it.
    ZV_TRY(Begin(ctx));
    engine_.Reconcile();
  }
  // Each page's changes are handed over before the next page is read, so that a read that
  // fails half way loses nothing that it has passed. Past max_codes codes in one catch-up (a
  // large import, a manager long away) the rest is one full reconcile instead.
  size_t handed = 0;
  bool reconciling = false;
  auto read = [&]() -> Result<void> {
    while (true) {
      int64_t high = 0;
      std::vector<store::Value> looked_for;
      {
        MutexLock lock(mu_);
        high = high_;
        looked_for.reserve(holes_.size());
        for (const auto& [id, hole] : holes_) looked_for.emplace_back(id);
      }
      ZV_ASSIGN_OR_RETURN(
          pg::Rows rows,
          client_.config.driver->Query(
              ctx, {std::string(kReadSQL),
                    {store::sql::ArgOf(high),
                     store::sql::ArrayArg(std::move(looked_for), store::sql::ArgType::kInt8Array),
                     store::sql::ArgOf(static_cast<int64_t>(opts_.page_rows))}}));
      if (rows.size() == 0) return Error("fanout: change feed: no snapshot");
      ZV_ASSIGN_OR_RETURN(detail::Snapshot snap, detail::ParseSnapshot(rows[0].Text(0)));
      struct Event {
        int64_t id;
        std::string_view action, target;
      };
      std::vector<Event> events;
      for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].IsNull(1)) continue;
        ZV_ASSIGN_OR_RETURN(int64_t id, rows[i].Int64(1));
        events.push_back({id, rows[i].Text(2), rows[i].Text(3)});
      }
      std::sort(events.begin(), events.end(),
                [](const Event& a, const Event& b) { return a.id < b.id; });
      const bool complete = events.size() < opts_.page_rows;
      std::set<std::string_view> codes;
      bool nodes = false;
      bool reconcile = false;
      {
        MutexLock lock(mu_);
        auto running = std::make_shared<const std::vector<uint64_t>>(snap.xip);
        int64_t prev = high_;
        for (const Event& e : events) {
          if (e.id <= high_) {
            holes_.erase(e.id);
          } else {
            if (holes_.size() + static_cast<size_t>(e.id - prev - 1) > kMaxHoles) {
              // Too many ids to look for: what they may still bring is left to full
              // reconciles, one now and one once the transactions running now have ended.
              log_.Warn("change feed: too many missing audit ids; reconciling instead");
              holes_.clear();
              reconcile_after_ = running;
              reconcile = true;
            } else {
              for (int64_t id = prev + 1; id < e.id; ++id) holes_.emplace(id, Hole{id, running});
            }
            prev = e.id;
          }
          if (e.action.starts_with("link.") && !e.target.empty()) {
            codes.insert(e.target);
          } else if (e.action.starts_with("node.")) {
            nodes = true;
          }
        }
        high_ = std::max(high_, prev);
        // A read cut off at its limit may have left found holes out: they are retired only by
        // a read that saw all of them.
        if (complete) {
          RetireHoles(snap);
          if (reconcile_after_ && std::all_of(reconcile_after_->begin(), reconcile_after_->end(),
                                              [&](uint64_t xid) { return snap.Ended(xid); })) {
            reconcile_after_.reset();
            reconcile = true;
          }
        }
      }
      if (nodes) {
        if (auto r = engine_.Refresh(ctx); !r.ok()) log_.Warn("node refresh", {{"err", r.error()}});
      }
      handed += codes.size();
      reconciling = reconciling || handed > opts_.max_codes;
      if (reconcile && !reconciling) engine_.Reconcile();
      if (!reconcile && !reconciling) {
        for (std::string_view code : codes) engine_.LinkChanged(code);
      }
      if (complete) return Ok();
    }
  };
  Result<void> r = read();
  // Once the pages after the overflow have been read (or the read failed), so that it
  // covers them all.
  if (reconciling) engine_.Reconcile();
  return r;
}

void ChangeFeed::AnnounceLoop(const Context& ctx) {
  bool failing = false;
  while (announce_.Wait(ctx).ok()) {
    auto [actx, release] = WithTimeout(ctx, kAnnounceTimeout);
    auto r = client_.config.driver->Query(
        actx, {std::string(kAnnounceSQL),
               {store::sql::ArgOf(std::string(kChangeChannel)), store::sql::ArgOf(self_)}});
    release();
    if (!r.ok() && !failing && !ctx.Done()) {
      log_.Warn("change notice not sent", {{"err", r.error()}});
    }
    failing = !r.ok();
  }
}

void ChangeFeed::ListenLoop(const Context& ctx) {
  Duration backoff = kListenRetryMin;
  bool failing = false;
  while (!ctx.Done()) {
    auto [lctx, release] = WithTimeout(ctx, kListenTimeout);
    auto listener = pg::Listener::Listen(lctx, opts_.listen_dsn, kChangeChannel);
    release();
    if (!listener.ok() && Is(listener.error(), pg::ErrPooled())) {
      log_.Info(
          "change notices: a pooler is in front of the database; the audit trail is read "
          "every poll",
          {{"poll", opts_.poll_every}});
      return;
    }
    if (!listener.ok()) {
      if (!failing && !ctx.Done()) {
        log_.Warn("change notices: listen failed; the audit trail is read every poll",
                  {{"err", listener.error()}, {"poll", opts_.poll_every}});
      }
      failing = true;
      if (!ctx.Sleep(backoff).ok()) break;
      backoff = std::min<Duration>(backoff * 2, kListenRetryMax);
      continue;
    }
    failing = false;
    backoff = kListenRetryMin;
    // What was announced while nobody listened.
    poll_now_.Signal();
    while (!ctx.Done()) {
      auto got = (*listener)->Next(ctx, std::chrono::seconds(30));
      if (!got.ok()) {
        if (!ctx.Done()) log_.Warn("change notices: listen", {{"err", got.error()}});
        break;
      }
      // This manager's own changes went to its workers already.
      if (std::any_of(got->begin(), got->end(), [&](const std::string& p) { return p != self_; })) {
        poll_now_.Signal();
      }
    }
  }
}

void ChangeFeed::Run(const Context& ctx) {
  std::jthread announcer([&] { AnnounceLoop(ctx); });
  std::jthread listener;
  if (!opts_.listen_dsn.empty()) listener = std::jthread([&] { ListenLoop(ctx); });
  while (!ctx.Done()) {
    auto [pctx, release] = WithTimeout(ctx, kReadTimeout);
    auto r = Poll(pctx);
    release();
    bool was_failing = false;
    {
      MutexLock lock(mu_);
      was_failing = std::exchange(failing_, !r.ok());
    }
    if (!r.ok() && !was_failing && !ctx.Done()) {
      log_.Warn("change feed", {{"err", r.error()}});
    } else if (r.ok() && was_failing) {
      log_.Info("change feed resumed");
    }
    auto [wctx, release_wait] = WithTimeout(ctx, opts_.poll_every);
    (void)poll_now_.Wait(wctx);
  }
}

}  // namespace zv::fanout
