// The framework context: every call, handler and connection of the internal RPC framework
// carries one. A context can end (cancelled, or its deadline passed) and holds values under text
// keys. Contexts form a tree: a derived context ends when its parent ends, and sees its parent's
// values. The background context never ends and holds no values.
//
// A Context is a cheap handle (a shared pointer) that may be copied and read from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/vendra/error.h"

namespace shared::vendra {

// Keys of context values.
using ContextKey = std::string;

// The framework's own keys: the node address a call is pinned to (a text), a one-way call (only
// presence counts), and the call metadata (a MetaDataPtr).
inline const ContextKey kServiceAddrKey = "vendra_service_addr";
inline const ContextKey kIgnoreReplyContextKey = "vendra_ignore_reply";
inline const ContextKey kMetaDataKey = "vendra_meta_data";

// "context canceled" and "context deadline exceeded".
const Error& ErrContextCanceled();
const Error& ErrContextDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The process-wide background context.
  static Context Background();

  // A child holding value under key.
  [[nodiscard]] Context WithValue(ContextKey key, std::any value) const;
  // A child that ends when the returned function is called (or when this context ends).
  [[nodiscard]] std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at deadline.
  [[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // The value under key in this context or the nearest ancestor that has one, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Whether the context can be cancelled (it or an ancestor came from WithCancel or
  // WithDeadline); one that cannot ends at its deadline or never.
  bool Cancellable() const;
  // Waits until the context ends or until `until`, whichever comes first; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  // Waits until the context ends (forever for one that cannot end).
  void Wait() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace shared::vendra
