#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "store/client.h"

namespace zv::fanout {

class Engine;

struct FeedOptions {
  // How often the audit trail is read when no notification comes (zero: 1 s).
  Duration poll_every{};
  // The manager's database, to LISTEN on; empty listens nowhere (the poll alone then).
  std::string listen_dsn;
  // Events per read of the trail (zero: 5,000).
  size_t page_rows = 0;
  // Codes handed over one by one in one catch-up, at most; past them the catch-up is one
  // full reconcile (zero: 20,000).
  size_t max_codes = 0;
};

// The channel on which managers tell each other that they committed a change.
inline constexpr std::string_view kChangeChannel = "zelvani_changes";

namespace detail {

// A transaction snapshot as pg_current_snapshot() writes it: "xmin:xmax:xip,...".
struct Snapshot {
  uint64_t xmin = 0;
  uint64_t xmax = 0;
  std::vector<uint64_t> xip;  // ascending
  // Whether `xid` had ended (committed or aborted) when the snapshot was taken.
  bool Ended(uint64_t xid) const;
};
Result<Snapshot> ParseSnapshot(std::string_view text);

}  // namespace detail

// Every manager's changes of links, read back from the audit trail that each change writes
// in its own transaction, so that a change reaches this manager's workers whatever became of
// the manager that made it. The trail is read every poll_every, and at once when another
// manager announces a change (a NOTIFY on kChangeChannel, heard on a session of its own when
// one can be had). Announce sends this manager's own notice after its commits.
//
// Events are read by id. Ids are taken when an event is inserted, so a transaction still
// running can commit an id below one already read: every id skipped over is kept as a hole,
// looked for again on each read, until every transaction that was running when it was found
// has ended. Link writers write the link before its event, so such a transaction holds its
// id when the hole is found. A "link.*" event marks its code changed on the engine; a
// "node.*" event refreshes the engine's workers. Thread-safe.
class ChangeFeed {
 public:
  ChangeFeed(store::Client client, Engine& engine, log::Logger logger, FeedOptions opts);
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Tells the other managers, off the caller's thread and coalesced with other calls, that a
  // change was committed. Never blocks.
  void Announce();
  // Reads where the trail ends: what was committed before is the caller's (its full
  // reconcile), what comes after is the feed's.
  Result<void> Begin(const Context& ctx);
  // One catch-up: reads every event since the last and hands what it names to the engine.
  // Begins first when Begin has not succeeded yet, then asks for a full reconcile.
  Result<void> Poll(const Context& ctx);
  // Polls, announces and listens until ctx ends; failures are logged.
  void Run(const Context& ctx);

  // The ids still looked for (for tests).
  size_t holes() const;

 private:
  struct Hole {
    int64_t id;
    std::shared_ptr<const std::vector<uint64_t>> running;  // when it was found
  };
  Result<void> BeginLocked(const Context& ctx) ZV_REQUIRES(mu_);
  // Drops the holes whose transactions had all ended by `snap`.
  void RetireHoles(const detail::Snapshot& snap) ZV_REQUIRES(mu_);
  void AnnounceLoop(const Context& ctx);
  void ListenLoop(const Context& ctx);

  const store::Client client_;
  Engine& engine_;
  const log::Logger log_;
  const FeedOptions opts_;
  const std::string self_;  // this manager's payload on the channel

  Wake poll_now_;
  Wake announce_;

  mutable StdMutex mu_;
  bool begun_ ZV_GUARDED_BY(mu_) = false;
  int64_t high_ ZV_GUARDED_BY(mu_) = 0;  // the highest id read
  std::map<int64_t, Hole> holes_ ZV_GUARDED_BY(mu_);
  // After ids were given up: the transactions whose end calls for one more full reconcile.
  std::shared_ptr<const std::vector<uint64_t>> reconcile_after_ ZV_GUARDED_BY(mu_);
  bool failing_ ZV_GUARDED_BY(mu_) = false;
};

}  // namespace zv::fanout
