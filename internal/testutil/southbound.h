#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/manager/aggregate/aggregator.h"
#include "internal/manager/fanout/engine.h"
#include "internal/manager/importer/run.h"
#include "internal/manager/service/links.h"
#include "internal/manager/service/ports.h"

namespace zv::testutil {

// The southbound side of a manager in tests, on the three ports that see it: the link
// service's change notices, the API's pull, reconcile and refresh, and the import's loop.
// It counts every call. Without an engine it answers as told; with one, change notices,
// refreshes and waits go to the engine and Run runs it, unless `stall` is set: then Run
// leaves the engine unstarted and only waits for its context's end. The counters are
// thread-safe; set the answers and `stall` before the calls they are for.
class FakeSouthbound final : public service::Notifier,
                             public api::Southbound,
                             public importer::Fanout {
 public:
  FakeSouthbound() = default;
  // `engine` must outlive the fake.
  explicit FakeSouthbound(fanout::Engine& engine) : engine_(&engine) {}

  void LinkChanged(std::string_view code) override;
  // Without `pull_err`, two nodes asked, one answered, seven clicks.
  Result<aggregate::Result> Pull(const Context& ctx) override;
  void Reconcile() override { ++reconciles; }
  // `refresh_err` when set, else the engine's answer, else success.
  Result<void> Refresh(const Context& ctx) override;
  void Run(const Context& ctx) override;
  const Notification& Started() const override;
  Result<void> Wait(const Context& ctx) override;

  std::atomic<int> changes = 0, pulls = 0, reconciles = 0, refreshes = 0, runs = 0;
  std::atomic<bool> ended = false;  // a Run has returned
  std::optional<Error> pull_err, refresh_err;
  bool stall = false;

 private:
  fanout::Engine* const engine_ = nullptr;
  Notification started_;  // without an engine: notified when Run begins
};

}  // namespace zv::testutil
