#pragma once

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/manager/aggregate/aggregator.h"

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
