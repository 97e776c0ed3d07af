#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zv {

// A one-time signal: once Notify() has run, every Wait returns at once, for good.
// Thread-safe; Notify may be called many times and from any thread.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Ok once notified; the context's error when it ends first.
  Result<void> Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool notified_ = false;  // guarded by mu_
};

// A one-slot coalescing signal: Signal() fills the slot, Wait() takes it. However many
// Signals arrive before a Wait, that Wait sees one wake-up, and a Signal that comes while
// nobody waits is kept for the next Wait. Thread-safe.
class Wake {
 public:
  void Signal();
  // Blocks until the slot is full and empties it; the context's error when it ends first
  // (the slot then stays as it was).
  Result<void> Wait(const Context& ctx);
  // Empties the slot without blocking; true when it was full.
  bool TryWait();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace zv
