#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace zv {

// std::mutex as the thread-safety analysis sees it: members next to it are marked
// ZV_GUARDED_BY(mu_), and a MutexLock or UniqueMutexLock in scope holds it. The lower-case
// names make it a standard Lockable, for std::condition_variable_any.
class ZV_CAPABILITY("mutex") StdMutex {
 public:
  void lock() ZV_ACQUIRE() { mu_.lock(); }      // NOLINT(readability-identifier-naming): Lockable
  void unlock() ZV_RELEASE() { mu_.unlock(); }  // NOLINT(readability-identifier-naming): Lockable
  bool try_lock() ZV_TRY_ACQUIRE(true) {        // NOLINT(readability-identifier-naming): Lockable
    return mu_.try_lock();
  }

 private:
  std::mutex mu_;
};

// Holds a StdMutex from construction to destruction, as std::lock_guard does.
class ZV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(StdMutex& mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  StdMutex& mu_;
};

// Holds a StdMutex from construction, as std::unique_lock does: a condition variable's wait
// (Context::Wait) releases and retakes it, and unlock() lets it go early; released at the
// latest when destroyed.
class ZV_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(StdMutex& mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueMutexLock() ZV_RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ZV_ACQUIRE() {  // NOLINT(readability-identifier-naming): Lockable
    mu_.lock();
    owns_ = true;
  }
  void unlock() ZV_RELEASE() {  // NOLINT(readability-identifier-naming): Lockable
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const { return owns_; }  // NOLINT(readability-identifier-naming): Lockable

 private:
  StdMutex& mu_;
  bool owns_ = true;
};

// A one-time signal: once Notify() has run, every Wait returns at once, for good.
// Thread-safe; Notify may be called many times and from any thread.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Ok once notified; the context's error when it ends first.
  Result<void> Wait(const Context& ctx) const;

 private:
  mutable StdMutex mu_;
  mutable std::condition_variable_any cv_;
  bool notified_ ZV_GUARDED_BY(mu_) = false;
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
  StdMutex mu_;
  std::condition_variable_any cv_;
  bool pending_ ZV_GUARDED_BY(mu_) = false;
};

// Blocks until `ctx` is cancelled or past its deadline.
void WaitDone(const Context& ctx);

// Held while alive: releases what it guards (a Mutex, a key of KeyedLocks) when destroyed,
// on every path. Move-only; a moved-from or default guard holds nothing.
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(std::function<void()> release) : release_(std::move(release)) {}
  LockGuard(LockGuard&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      Release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { Release(); }

  // Releases now (the destructor then does nothing).
  void Release() {
    if (auto f = std::exchange(release_, nullptr)) f();
  }

 private:
  std::function<void()> release_;
};

// A mutex for work that holds it across I/O: a locker waits under its own context and gives
// up when the context ends, instead of blocking for as long as the holder takes.
// Thread-safe; the guard must not outlive the mutex.
class Mutex {
 public:
  // The guard once the mutex is free and taken; the context's error when it ends first.
  Result<LockGuard> Lock(const Context& ctx);

 private:
  StdMutex mu_;
  std::condition_variable_any cv_;
  bool held_ ZV_GUARDED_BY(mu_) = false;
};

// One lock per key, made on first use and gone once released: holders of different keys
// never wait for each other. Thread-safe; guards must not outlive the KeyedLocks.
template <typename Key>
class KeyedLocks {
 public:
  // The guard once no one else holds `key`; the context's error when it ends first.
  Result<LockGuard> Lock(const Context& ctx, const Key& key) {
    UniqueMutexLock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&]() ZV_REQUIRES(mu_) { return held_.count(key) == 0; })) {
      return ctx.Err().error();
    }
    held_.insert(key);
    return Guard(key);
  }
  // The guard when no one holds `key` now; nothing, without waiting, when someone does.
  std::optional<LockGuard> TryLock(const Key& key) {
    MutexLock lock(mu_);
    if (!held_.insert(key).second) return std::nullopt;
    return Guard(key);
  }
  // Whether some guard holds `key` now.
  bool Held(const Key& key) {
    MutexLock lock(mu_);
    return held_.count(key) != 0;
  }

 private:
  LockGuard Guard(const Key& key) {
    return LockGuard([this, key] {
      {
        MutexLock released(mu_);
        held_.erase(key);
      }
      cv_.notify_all();
    });
  }

  StdMutex mu_;
  std::condition_variable_any cv_;
  std::set<Key> held_ ZV_GUARDED_BY(mu_);
};

// A level that others wait on to become idle: the owner marks itself busy and idle as its
// work comes and goes, and WaitIdle returns as soon as it is idle, without polling.
// Thread-safe.
class IdleNotification {
 public:
  explicit IdleNotification(bool idle = true) : idle_(idle) {}
  void Set(bool idle);
  bool IsIdle() const;
  // Ok once idle (at once when it is idle now); the context's error when it ends first.
  Result<void> WaitIdle(const Context& ctx) const;

 private:
  mutable StdMutex mu_;
  mutable std::condition_variable_any cv_;
  bool idle_ ZV_GUARDED_BY(mu_);
};

}  // namespace zv
