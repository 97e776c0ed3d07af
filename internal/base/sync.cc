/*
 * Blocking primitives whose waits end early when a Context does. Each keeps a flag under mu_ and
 * pairs it with cv_: changes are made under the lock and announced after it is released, so woken
 * threads do not run into a mutex still held.
 */
#include "internal/base/sync.h"

namespace zv {

void Notification::Notify() {
  {
    MutexLock lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  MutexLock lock(mu_);
  return notified_;
}

Result<void> Notification::Wait(const Context& ctx) const {
  UniqueMutexLock lock(mu_);
  // A notification that has already happened wins over a context that has already ended.
  while (!ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return notified_; })) {
    // Without an error from the context, the loop waits again.
    if (auto err = ctx.Err(); !err.ok()) return err;
  }
  return Ok();
}

void Wake::Signal() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

Result<void> Wake::Wait(const Context& ctx) {
  UniqueMutexLock lock(mu_);
  while (!ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return pending_; })) {
    if (auto err = ctx.Err(); !err.ok()) return err;
  }
  // Consumes the signal under the same lock that saw it, so one signal releases one waiter;
  // signals that pile up beforehand count as one.
  pending_ = false;
  return Ok();
}

bool Wake::TryWait() {
  MutexLock lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

void WaitDone(const Context& ctx) {
  // Both are local and the predicate stays false, so only the context can end this wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!ctx.Done()) ctx.Wait(cv, lock, [] { return false; });
}

Result<LockGuard> Mutex::Lock(const Context& ctx) {
  UniqueMutexLock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return !held_; })) return ctx.Err().error();
  // Ownership is this flag, not mu_, which is free again once Lock returns. The release callback
  // captures `this`, so the Mutex must outlive the guard.
  held_ = true;
  return LockGuard([this] {
    {
      MutexLock released(mu_);
      held_ = false;
    }
    cv_.notify_all();
  });
}

void IdleNotification::Set(bool idle) {
  {
    MutexLock lock(mu_);
    if (idle_ == idle) return;
    idle_ = idle;
  }
  // Only the change to idle can satisfy a waiter.
  if (idle) cv_.notify_all();
}

bool IdleNotification::IsIdle() const {
  MutexLock lock(mu_);
  return idle_;
}

Result<void> IdleNotification::WaitIdle(const Context& ctx) const {
  UniqueMutexLock lock(mu_);
  while (!ctx.Wait(cv_, lock, [this]() ZV_REQUIRES(mu_) { return idle_; })) {
    if (auto err = ctx.Err(); !err.ok()) return err;
  }
  return Ok();
}

}  // namespace zv
