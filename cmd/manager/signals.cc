/*
 * Turns SIGINT and SIGTERM into the cancellation of a context. The constructor blocks both
 * signals, then starts a thread that collects them with sigtimedwait; the destructor stops that
 * thread, drains what is pending and only then restores the caller's mask.
 */
#include "cmd/manager/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace zv::manager {

namespace {

sigset_t CapturedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

class SignalContextImpl final : public SignalContext {
 public:
  SignalContextImpl() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    sigset_t set = CapturedSignals();
    // Must come before the watcher starts, which inherits the mask: a thread with these signals
    // unblocked could take their default action and end the process.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    watcher_ = std::jthread([this](const std::stop_token& st) { Watch(st); });
  }
  ~SignalContextImpl() override {
    watcher_.request_stop();
    watcher_.join();
    // Signals that arrived meanwhile are dropped rather than delivered on release.
    sigset_t set = CapturedSignals();
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  const Context& ctx() const override { return ctx_; }

 private:
  // Waits in short slices so that a stop request is seen promptly.
  void Watch(const std::stop_token& st) {
    sigset_t set = CapturedSignals();
    timespec slice{0, 100L * 1000 * 1000};
    while (!st.stop_requested()) {
      // A slice of 100 ms that ends without a signal gives -1, which matches neither, so the loop
      // looks at the stop request again.
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig == SIGINT || sig == SIGTERM) cancel_();
    }
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  sigset_t old_{};
  std::jthread watcher_;
};

}  // namespace

std::unique_ptr<SignalContext> NewSignalContext() { return std::make_unique<SignalContextImpl>(); }

}  // namespace zv::manager
