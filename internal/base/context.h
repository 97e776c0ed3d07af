#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/fiber.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace zv {

using SteadyTime = std::chrono::steady_clock::time_point;

// The errors of a finished Context, compared with Is().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A key for a value carried by a Context; one static instance per kind of value.
template <typename T>
struct ContextKey {
  const char* name;
};

// Cancellation, an optional deadline and request-scoped values, passed as `const Context&`
// first to everything that can block. Contexts form a tree: a child is cancelled when its
// parent is and never outlives its parent's deadline. Copies share state; thread-safe.
class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  std::stop_token stop_token() const;
  std::optional<SteadyTime> deadline() const;
  // Ok while live; ErrCanceled() once cancelled, ErrDeadlineExceeded() once past the deadline.
  Result<void> Err() const;
  bool Done() const { return !Err().ok(); }
  // Time left before the deadline (never negative), or nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // The nearest value stored under `key`, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Blocks until pred() holds (true), or the context ends (false). The caller holds `lock`
  // on the mutex that guards pred's state; cv must be notified when that state changes.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return WaitUntil(cv, lock, std::nullopt, std::move(pred));
  }
  // As Wait, but also gives up at `until` (in addition to the deadline).
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, std::optional<SteadyTime> until,
                 Pred pred) const {
    auto dl = deadline();
    if (until && (!dl || *until < *dl)) dl = until;
    auto st = stop_token();
    if (fiber::Current() != nullptr) return WaitOnFiber(cv, lock, dl, st, pred);
    if (dl) return cv.wait_until(lock, st, *dl, pred);
    return cv.wait(lock, st, pred);
  }
  // Sleeps for `d` or until the context ends; Ok when the full time passed.
  Result<void> Sleep(std::chrono::nanoseconds d) const;

  // A node of the tree: the stop source of a WithCancel/WithDeadline node, the key and value
  // of a WithValue node. Declared here so that a value can live inside its node: every
  // request makes several of them, and one allocation each is half the cost.
  struct Node {
    std::shared_ptr<const Node> parent;
    mutable std::stop_source source{std::nostopstate};
    std::stop_token token;
    std::optional<SteadyTime> deadline;
    const void* key = nullptr;
    const void* value = nullptr;  // in the node itself (ValueNode)
    // Forwards the parent's cancellation to `source`; a callable of its own rather than a
    // std::function, so that it needs no allocation beside the node.
    struct Forward {
      std::stop_source to;
      void operator()() { to.request_stop(); }
    };
    std::optional<std::stop_callback<Forward>> forward;
  };

 private:
  template <typename T>
  struct ValueNode final : Node {
    explicit ValueNode(T v) : held(std::move(v)) {}
    T held;
  };

  // WaitUntil on a fiber: the wait runs on another thread, which takes the lock for it. The
  // state may change again before the fiber has the lock back, so the predicate is asked
  // once more there. (The analysis cannot follow a lock that another thread holds for us.)
  template <typename Lock, typename Pred>
  static bool WaitOnFiber(std::condition_variable_any& cv, Lock& lock, std::optional<SteadyTime> dl,
                          const std::stop_token& st, Pred& pred) ZV_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (st.stop_requested() || (dl && std::chrono::steady_clock::now() >= *dl)) return false;
      lock.unlock();
      const bool met = fiber::Blocking([&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
        lock.lock();
        const bool m = dl ? cv.wait_until(lock, st, *dl, pred) : cv.wait(lock, st, pred);
        lock.unlock();
        return m;
      });
      lock.lock();
      if (!met) return pred();
    }
    return true;
  }

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  // `n` (holding its value already) made a child of `parent` under `key`.
  static Context WithNode(const Context& parent, const void* key, std::shared_ptr<Node> n);
  const void* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;
};

// Cancels the context it came with (and its children); safe to call many times and from
// any thread. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<const Context::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Context::Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = std::make_shared<Context::ValueNode<T>>(std::move(value));
  n->value = &n->held;
  return Context::WithNode(parent, &key, std::move(n));
}

}  // namespace zv
