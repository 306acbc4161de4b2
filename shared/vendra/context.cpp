/*
 * Implements the context tree as nodes that point to their parents, with cancellation kept apart
 * in shared, locked states. A derived node copies its parent's deadline and either shares its
 * cancel state or gets a new one, so only value lookup has to climb the tree. Cancelling runs
 * downwards: a state records the error, wakes its waiters and passes the error on to its child
 * states. A deadline triggers nothing by itself; it is compared with the clock when the context is
 * asked or waited on.
 */
#include "shared/vendra/context.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"

namespace shared::vendra {

// Allocated once and never destroyed, so the reference stays valid even while other statics are
// being destroyed at exit.
const Error& ErrContextCanceled() {
  static const Error& e = *new Error("context canceled");
  return e;
}

const Error& ErrContextDeadlineExceeded() {
  static const Error& e = *new Error("context deadline exceeded");
  return e;
}

namespace {

// The cancellation state of one cancellable context. A cancelled state cancels its children.
struct CancelState {
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      lib::sync::MutexLock lock(mu);
      // The first reason wins; later calls change nothing and wake nobody.
      if (err) return;
      err = why;
      // The children are taken out under the lock but cancelled after its release, so a thread
      // never holds the locks of two states at once.
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // A value node.
  std::optional<ContextKey> key;
  // Meaningful only when key is set.
  std::any value;
  // The nearest cancellable state (this node's own or an ancestor's), or nullptr.
  std::shared_ptr<CancelState> cancel;
  std::optional<Clock::time_point> deadline;
};

Context Context::Background() {
  static const auto& root = *new std::shared_ptr<const Node>(std::make_shared<Node>());
  return Context(root);
}

Context Context::WithValue(ContextKey key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  auto state = std::make_shared<CancelState>();
  n->cancel = state;
  if (const auto& up = node_->cancel) {
    std::optional<Error> ended;
    {
      // The check and the registration share one lock with Cancel. The new child is therefore
      // either in the list that Cancel takes, or it sees the error here; it can't miss the
      // cancellation.
      lib::sync::MutexLock lock(up->mu);
      if (up->err) {
        ended = up->err;
      } else {
        // Drops states whose contexts are gone, so that a long-lived parent doesn't gather dead
        // entries.
        std::erase_if(up->children,
                      [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        up->children.push_back(state);
      }
    }
    if (ended) state->Cancel(*ended);
  }
  // The function holds the state weakly, so calling it after the contexts are gone does nothing.
  // The links to children can be weak too, because a descendant node keeps its ancestors, and so
  // their states, alive.
  std::weak_ptr<CancelState> weak = state;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrContextCanceled());
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  auto* n = const_cast<Node*>(ctx.node_.get());  // not yet shared with anyone
  // A child can only shorten the deadline: with 5 s left on the parent, asking for 10 s keeps the
  // 5 s.
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {std::move(ctx), std::move(cancel)};
}

// The pointer leads into a node, so it is valid only while some context keeps that node alive.
const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Cancellable() const { return node_->cancel != nullptr; }

std::optional<Error> Context::Err() const {
  // A recorded cancellation is reported ahead of a passed deadline.
  if (const auto& s = node_->cancel) {
    lib::sync::MutexLock lock(s->mu);
    if (s->err) return s->err;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrContextDeadlineExceeded();
  return std::nullopt;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (node_->deadline && *node_->deadline <= until) until = *node_->deadline;
  if (const auto& s = node_->cancel) {
    lib::sync::MutexLock lock(s->mu);
    // The predicate covers a cancellation that came before the wait as well as spurious wakeups.
    s->cv.WaitUntil(s->mu, until, [&]() REQUIRES(s->mu) { return s->err.has_value(); });
  } else {
    std::this_thread::sleep_until(until);
  }
  // Done takes the same mutex through Err, so it must run after the lock above is released.
  return Done();
}

void Context::Wait() const {
  if (const auto& s = node_->cancel) {
    for (;;) {
      if (node_->deadline) {
        if (WaitUntil(*node_->deadline)) return;
        continue;
      }
      lib::sync::MutexLock lock(s->mu);
      s->cv.Wait(s->mu, [&]() REQUIRES(s->mu) { return s->err.has_value(); });
      return;
    }
  }
  if (node_->deadline) {
    std::this_thread::sleep_until(*node_->deadline);
    return;
  }
  // A context that cannot end: wait forever.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace shared::vendra
