#include "internal/manager/aggregate/aggregator.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/strings.h"
#include "store/click_totals.h"

namespace zv::aggregate {

namespace {

constexpr size_t kMaxReferrerBytes = 512;
constexpr size_t kMaxCountryBytes = 2;

std::string Key(const AggRow& r) {
  std::string k;
  k.reserve(r.code.size() + r.source.size() + r.country.size() + r.referrer.size() + 24);
  for (std::string_view part : {std::string_view(r.code), std::string_view(r.source),
                                std::string_view(r.country), std::string_view(r.referrer)}) {
    k.append(part);
    k.push_back('\0');
  }
  k.append(std::to_string(r.day.time_since_epoch().count()));
  return k;
}

}  // namespace

Prepared PrepareRows(const std::vector<nodeclient::Counter>& counters,
                     const std::vector<nodeclient::EventAgg>& events) {
  Prepared p;
  p.rows.reserve(counters.size() + events.size());
  std::unordered_map<std::string, size_t> index;  // key as stored -> row
  std::unordered_set<std::string> seen;           // key as the node sent it
  index.reserve(counters.size() + events.size());
  auto add = [&](AggRow row, const std::string& node_key) {
    std::string key = Key(row);
    if (!seen.insert(node_key).second) ++p.duplicates;
    auto [it, fresh] = index.emplace(std::move(key), p.rows.size());
    if (fresh) {
      p.rows.push_back(std::move(row));
    } else {
      // Referrers that agree in their first 512 bytes are counted together, as the node
      // counts together those that agree in their first 512 characters.
      // Held at the int64 limit rather than wrapped.
      int64_t& sum = p.rows[it->second].count;
      if (__builtin_add_overflow(sum, row.count, &sum)) sum = std::numeric_limits<int64_t>::max();
    }
  };
  // A row no node should send is counted and left out.
  auto refused = [&p](const AggRow& row) {
    if (row.count < 0) {
      ++p.negative_counts;
      return true;
    }
    if (row.code.empty()) {
      ++p.empty_codes;
      return true;
    }
    return false;
  };
  for (const auto& c : counters) {
    AggRow row{nodeclient::BareCode(c.code), c.day, "counter", "", "", c.count};
    if (refused(row)) continue;
    std::string node_key = Key(row);
    add(std::move(row), node_key);
  }
  for (const auto& e : events) {
    AggRow row{nodeclient::BareCode(e.code), e.day, "event", e.country, e.referrer, e.count};
    if (refused(row)) continue;
    if (row.country.size() > kMaxCountryBytes) {
      ++p.long_countries;
      row.country.clear();
    }
    std::string node_key = Key(row);
    row.referrer = std::string(TruncateUTF8(row.referrer, kMaxReferrerBytes));
    add(std::move(row), node_key);
  }
  return p;
}

Aggregator::Aggregator(store::Client client, fanout::Catalog& nodes, nodeclient::Dialer dial,
                       log::Logger logger, Options opts)
    : client_(std::move(client)),
      nodes_(nodes),
      dial_(std::move(dial)),
      log_(std::move(logger)),
      opts_(opts) {
  if (opts_.days <= 0) opts_.days = 3;
  if (opts_.node_timeout <= Duration::zero()) opts_.node_timeout = std::chrono::seconds(10);
}

std::unique_ptr<Aggregator> New(store::Client client, fanout::Catalog& nodes,
                                nodeclient::Dialer dial, std::optional<log::Logger> logger,
                                Options opts) {
  return std::make_unique<Aggregator>(std::move(client), nodes, std::move(dial),
                                      logger ? std::move(*logger) : log::Default(), opts);
}

zv::Result<Result> Aggregator::Pull(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::vector<fanout::NodeInfo> nodes, nodes_.EnabledNodes(ctx));
  const Day today = DayOf(Now());
  const Time since = Time(today - std::chrono::days(opts_.days - 1));

  Result res;
  res.nodes = static_cast<int>(nodes.size());
  for (const auto& node : nodes) {
    // Held across the node's read and its write, so that a concurrent pull of the same node
    // writes its newer snapshot after this one, never before.
    zv::Result<LockGuard> claimed = pulling_.Lock(ctx, node.name);
    zv::Result<int> pulled =
        claimed.ok() ? PullNode(ctx, node, since) : zv::Result<int>(claimed.error());
    std::string health;
    if (pulled.ok()) {
      res.rows += *pulled;
      health = fanout::kHealthOK;
    } else {
      log_.Warn("aggregate node failed", {{"node", node.name}, {"err", pulled.error()}});
      ++res.failed;
      health = fanout::ErrorHealth(pulled.error());
    }
    auto written = nodes_.SetNodeHealth(ctx, node.name, pulled.ok(), health);
    if (!written.ok()) {
      log_.Warn("set node health", {{"node", node.name}, {"err", written.error()}});
    }
  }
  // The statistics' rankings are brought up to the rows just written (and to a new day), so
  // that the next reads find them done; a read would catch up by itself.
  if (auto r = store::clicktotals::Refresh(ctx, client_, Time(today)); !r.ok()) {
    log_.Warn("refresh click totals", {{"err", r.error()}});
  }
  return res;
}

zv::Result<void> Aggregator::RunOnce(const Context& ctx) {
  ZV_TRY(Pull(ctx));
  return Ok();
}

zv::Result<int> Aggregator::PullNode(const Context& ctx, const fanout::NodeInfo& node, Time since) {
  Prepared prepared;
  {
    auto [node_ctx, release] = WithTimeout(ctx, opts_.node_timeout);
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<nodeclient::Conn> conn, dial_(node_ctx, node.dsn));
    struct Closer {
      nodeclient::Conn& c;
      ~Closer() { c.Close(); }
    } closer{*conn};
    ZV_ASSIGN_OR_RETURN(std::vector<nodeclient::Counter> counters, conn->Counters(node_ctx, since));
    ZV_ASSIGN_OR_RETURN(std::vector<nodeclient::EventAgg> events,
                        conn->EventAggregates(node_ctx, since));
    prepared = PrepareRows(counters, events);
  }
  // One bad row must not block the node's statistics: it is mended and said once a pull.
  if (prepared.long_countries > 0) {
    log_.Warn("country longer than 2 bytes; stored as empty",
              {{"node", node.name}, {"rows", prepared.long_countries}});
  }
  if (prepared.negative_counts > 0) {
    log_.Warn("negative count; row skipped",
              {{"node", node.name}, {"rows", prepared.negative_counts}});
  }
  if (prepared.empty_codes > 0) {
    log_.Warn("empty code skipped", {{"node", node.name}, {"rows", prepared.empty_codes}});
  }
  if (prepared.duplicates > 0) {
    log_.Warn("duplicate keys summed", {{"node", node.name}, {"rows", prepared.duplicates}});
  }
  if (prepared.rows.empty()) return 0;
  ZV_TRY(Write(ctx, node.name, prepared.rows));
  return static_cast<int>(prepared.rows.size());
}

zv::Result<void> Aggregator::Write(const Context& ctx, const std::string& node,
                                   const std::vector<AggRow>& rows) {
  namespace ca = store::clickagg;
  // One statement (the store sends the rows as one array per column, whatever their number),
  // so all rows are written or none.
  std::vector<store::ClickAggCreate> creates;
  creates.reserve(rows.size());
  for (const AggRow& r : rows) {
    creates.push_back(client_.ClickAgg.Create()
                          .SetCode(r.code)
                          .SetDay(r.day)
                          .SetNode(node)
                          .SetSource(r.source == "counter" ? ca::SourceCounter : ca::SourceEvent)
                          .SetCountry(r.country)
                          .SetReferrer(r.referrer)
                          .SetCount(r.count));
  }
  return client_.ClickAgg.CreateBulk(std::move(creates))
      .OnConflictColumns({std::string(ca::FieldCode), std::string(ca::FieldDay),
                          std::string(ca::FieldNode), std::string(ca::FieldSource),
                          std::string(ca::FieldCountry), std::string(ca::FieldReferrer)})
      .UpdateCount()
      .UpdateUpdatedAt()
      .Exec(ctx);
}

}  // namespace zv::aggregate
