/*
 * Counts each call, then answers from a preset error, the engine or a fixed default, in that order
 * where they apply. Run blocks until its context ends or the engine returns, and sets ended last.
 */
#include "internal/testutil/southbound.h"

namespace zv::testutil {

void FakeSouthbound::LinkChanged(std::string_view code) {
  ++changes;
  if (engine_ != nullptr) engine_->LinkChanged(code);
}

Result<aggregate::Result> FakeSouthbound::Pull(const Context&) {
  ++pulls;
  if (pull_err) return *pull_err;
  return aggregate::Result{2, 1, 7};
}

Result<void> FakeSouthbound::Refresh(const Context& ctx) {
  ++refreshes;
  if (refresh_err) return *refresh_err;
  if (engine_ != nullptr) return engine_->Refresh(ctx);
  return Ok();
}

void FakeSouthbound::Run(const Context& ctx) {
  ++runs;
  if (engine_ != nullptr && !stall) {
    (void)engine_->Run(ctx);
  } else {
    // With an engine but stalled, nothing is notified here, so those waiting on the engine's
    // Started keep waiting.
    if (engine_ == nullptr) started_.Notify();
    WaitDone(ctx);
  }
  ended = true;
}

const Notification& FakeSouthbound::Started() const {
  return engine_ != nullptr ? engine_->Started() : started_;
}

Result<void> FakeSouthbound::Wait(const Context& ctx) {
  if (engine_ != nullptr) return engine_->Wait(ctx);
  return Ok();
}

}  // namespace zv::testutil
