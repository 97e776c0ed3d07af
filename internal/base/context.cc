/*
 * Builds the context tree and answers questions about it. Each derived context is a new node that
 * holds its parent alive and copies the parent's deadline, so only value lookup walks up the tree.
 * Cancellation travels down through stop callbacks, while a deadline is noticed by comparing it
 * with the steady clock and does not itself request a stop on the token.
 */
#include "internal/base/context.h"

#include <thread>

namespace zv {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// A node owns its stop source when it was made by WithCancel/WithDeadline; `forward` passes
// the parent's cancellation on. Value nodes share their parent's token.

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

std::stop_token Context::stop_token() const { return node_->token; }

std::optional<SteadyTime> Context::deadline() const { return node_->deadline; }

Result<void> Context::Err() const {
  // Cancellation is tested first, so a context that is both cancelled and past its deadline
  // reports cancellation.
  if (node_->token.stop_requested()) return ErrCanceled();
  if (node_->deadline && std::chrono::steady_clock::now() >= *node_->deadline) {
    return ErrDeadlineExceeded();
  }
  return Ok();
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

const void* Context::FindValue(const void* key) const {
  // Walking from the node towards the root makes the nearest value win; keys match by address, not
  // by name.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Result<void> Context::Sleep(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  // Nothing notifies this local cv and the predicate stays false, so the wait ends by time or by
  // cancellation. Err() then tells a full sleep from an ended context.
  WaitUntil(cv, lock, until, [] { return false; });
  if (auto err = Err(); !err.ok()) return err;
  return Ok();
}

void CancelFunc::operator()() const {
  if (node_) node_->source.request_stop();
}

namespace {

std::shared_ptr<Context::Node> NewCancelNode(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  // A node starts with no stop state, so a real source must be in place before its token is taken.
  n->source = std::stop_source();
  n->token = n->source.get_token();
  n->deadline = parent->deadline;
  if (parent->token.stop_possible()) {
    // The copied source shares this node's stop state. If the parent is already stopped, the
    // callback runs right here and the child is born cancelled.
    n->forward.emplace(parent->token, Context::Node::Forward{n->source});
  }
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<const Context::Node> n = NewCancelNode(parent.node_);
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto n = NewCancelNode(parent.node_);
  // The deadline can only move earlier: a parent with 1 s left keeps a 10 s child at 1 s.
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  std::shared_ptr<const Context::Node> cn = n;
  return {Context(cn), CancelFunc(cn)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context Context::WithNode(const Context& parent, const void* key, std::shared_ptr<Node> n) {
  n->parent = parent.node_;
  n->token = parent.node_->token;
  n->deadline = parent.node_->deadline;
  n->key = key;
  return Context(std::shared_ptr<const Node>(std::move(n)));
}

}  // namespace zv
