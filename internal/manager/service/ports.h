#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"

// The ports through which the manager's services reach its southbound side: the link
// service's change notices, the API's pull, reconcile and refresh, and the import's run of
// the loop beside it. Each is named in the namespace of the layer that calls it.
//
// One object implements all three: manager::SouthboundLoop (cmd/manager/southbound.cc), made
// at start-up (cmd/manager/app.cc). It hands change notices, reconciles, refreshes and waits
// to the fan-out engine (fanout::Engine, internal/manager/fanout/engine.cc), which pushes the
// catalog to every node's database, and pulls to the aggregator (aggregate::Aggregator,
// internal/manager/aggregate/aggregator.cc). In tests, testutil::FakeSouthbound
// (internal/testutil/southbound.cc) stands in for it.

namespace zv::aggregate {
struct Result;  // internal/manager/aggregate/aggregator.h; the services do not reach it
}  // namespace zv::aggregate

namespace zv::service {

// Told the code of every link that a committed change created, changed, expired or removed.
// Called on the caller's thread after the commit; implementations must not block.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void LinkChanged(std::string_view code) = 0;
};

}  // namespace zv::service

namespace zv::api {

// "southbound not available": what a Southbound gives, or wraps, when the southbound side is
// not running; the API then answers 503 instead of failing.
const Error& ErrSouthboundUnavailable();

// The southbound side as the node endpoints drive it. Implementations are thread-safe: the
// calls come from many requests and the southbound loop at once.
class Southbound {
 public:
  virtual ~Southbound() = default;
  // Pulls click statistics from every enabled node now.
  virtual Result<aggregate::Result> Pull(const Context& ctx) = 0;
  // Asks every node worker for a full reconcile; returns at once.
  virtual void Reconcile() = 0;
  // Aligns the node workers with the nodes that are enabled now.
  virtual Result<void> Refresh(const Context& ctx) = 0;
};

}  // namespace zv::api

namespace zv::importer {

// What a real import needs of the southbound side while it works, so that the links it
// creates reach the nodes at once. All four may be called from any thread.
class Fanout {
 public:
  virtual ~Fanout() = default;
  // The southbound loop; returns once `ctx` has ended and the loop and the engine stopped.
  virtual void Run(const Context& ctx) = 0;
  // Fired once the fan-out engine has begun to run.
  virtual const Notification& Started() const = 0;
  // The engine's workers brought in line with the enabled nodes.
  virtual Result<void> Refresh(const Context& ctx) = 0;
  // Until no node has work pending; the context's error when it ends first.
  virtual Result<void> Wait(const Context& ctx) = 0;
};

}  // namespace zv::importer
