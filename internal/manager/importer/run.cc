#include "internal/manager/importer/run.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace zv::importer {
namespace {

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kSettleWait = std::chrono::seconds(30);

}  // namespace

Result<int> RunFile(const Context& ctx, const FileParams& p, std::ostream& out,
                    const store::Client& client, const service::Links& links, Fanout* fanout,
                    const log::Logger& log) {
  std::ifstream in(p.path, std::ios::binary);
  if (!in.is_open()) return Errorf("open {}: {}", p.path, std::strerror(errno));
  // The file is read twice: once whole, so that a malformed export imports nothing, then
  // link by link into the import, so that no more than a batch is held at a time.
  ZV_ASSIGN_OR_RETURN(ExportHead head, Check(in));
  in.clear();
  if (!in.seekg(0)) return Errorf("read {}: cannot read it again from the start", p.path);

  // A dry run touches no node, so it starts no loop and waits for nothing.
  const bool fan_out = !p.opts.DryRun && fanout != nullptr;
  auto [loop_ctx, stop_loop] = WithCancel(ctx);
  std::jthread loop;
  // Declared after the thread, so it runs first: on every way out the loop is told to stop
  // before it is joined.
  struct StopLoop {
    CancelFunc& cancel;
    ~StopLoop() { cancel(); }
  } stop_on_exit{stop_loop};
  if (fan_out) {
    loop = std::jthread([fanout, c = loop_ctx] { fanout->Run(c); });
    {
      auto [wait_ctx, done] = WithTimeout(ctx, kStartWait);
      // Neither a late start nor an ended context is a failure: Refresh says which it was.
      (void)fanout->Started().Wait(wait_ctx);
      done();
    }
    if (auto r = fanout->Refresh(ctx); !r.ok()) {
      log.Warn("node refresh before import", {{"err", r.error()}});
    }
  }

  Report report;
  Result<void> imported = [&]() -> Result<void> {
    Importer imp(ctx, client, links, p.opts, head.links, &report);
    // Each click is counted as it is read: no link's log is held whole, and no more of a
    // link's counts than FoldKeys.
    auto scanned = Scan(
        in, [&](ExportLink&& l) { return imp.Add(std::move(l)); }, Clicks::kFold, p.opts.FoldKeys);
    // A write that failed before the reading came first in file order.
    if (!scanned.ok()) return imp.Abandon(scanned.error());
    return imp.Finish();
  }();

  if (fan_out) {
    auto [settle_ctx, done] = WithTimeout(ctx, kSettleWait);
    if (auto w = fanout->Wait(settle_ctx); !w.ok()) {
      log.Warn("fan-out did not settle before exit; the running manager's reconcile will finish it",
               {{"err", w.error()}});
    }
    done();
    stop_loop();
    loop.join();
  }
  if (!imported.ok()) return imported.error();
  ZV_TRY(WriteReport(out, report, head.site, p.as_json));
  return report.invalid > 0 ? 3 : 0;
}

}  // namespace zv::importer
