#pragma once

#include <cstdint>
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
#include "internal/manager/fanout/catalog.h"
#include "internal/manager/nodeclient/nodeclient.h"
#include "store/client.h"

namespace zv::aggregate {

struct Options {
  // The window in UTC calendar days, today included; zero or less means 3.
  int days = 0;
  // The deadline of the node part of one node's pull (dial and both reads); zero or less
  // means 10 s.
  Duration node_timeout{};
};

// The outcome of one pull: enabled nodes found, how many of them failed, and the click
// aggregate rows written for the others.
struct Result {
  int nodes = 0;
  int failed = 0;
  int rows = 0;

  bool operator==(const Result&) const = default;
};

// One click aggregate row of a node, before it is written.
struct AggRow {
  std::string code;
  Time day{};
  std::string source;
  std::string country;
  std::string referrer;
  int64_t count = 0;

  bool operator==(const AggRow&) const = default;
};

// Pulls the click counters and event aggregates of the last `days` UTC days from every
// enabled node into the daily click aggregates, replacing the stored counts of each key,
// and records each node's health. Pull may run on several threads at once: each node is
// pulled by one of them at a time, so a pull's read and write of a node are never overtaken
// by an older snapshot of the same node.
class Aggregator {
 public:
  Aggregator(store::Client client, fanout::Catalog& nodes, nodeclient::Dialer dial,
             log::Logger logger, Options opts);

  // Fails only when the enabled nodes cannot be read; single nodes' failures are counted.
  zv::Result<Result> Pull(const Context& ctx);
  // Pull without its outcome.
  zv::Result<void> RunOnce(const Context& ctx);

 private:
  zv::Result<int> PullNode(const Context& ctx, const fanout::NodeInfo& node, Time since);
  zv::Result<void> Write(const Context& ctx, const std::string& node,
                         const std::vector<AggRow>& rows);

  store::Client client_;
  fanout::Catalog& nodes_;
  nodeclient::Dialer dial_;
  log::Logger log_;
  Options opts_;

  // The nodes being pulled: one pull per node at a time.
  KeyedLocks<std::string> pulling_;
};

// A node's rows made ready for the store: codes bare, referrers cut to 512 bytes on a
// character boundary, and the rows the store would refuse mended, each kind counted.
struct Prepared {
  std::vector<AggRow> rows;
  int long_countries = 0;   // a country of more than 2 bytes, stored as ""
  int empty_codes = 0;      // a code that is empty once bare, skipped
  int duplicates = 0;       // rows whose key another row already had, summed into it
  int negative_counts = 0;  // a count below zero, which no click can give; skipped
};
Prepared PrepareRows(const std::vector<nodeclient::Counter>& counters,
                     const std::vector<nodeclient::EventAgg>& events);

// An aggregator; `logger` defaults to the process's logger. `nodes` must outlive it.
std::unique_ptr<Aggregator> New(store::Client client, fanout::Catalog& nodes,
                                nodeclient::Dialer dial, std::optional<log::Logger> logger,
                                Options opts);

}  // namespace zv::aggregate
