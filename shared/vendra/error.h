// Errors of the internal RPC framework. An `Error` is a shared handle on one immutable value:
// its text, its kind and, for a wrapped error, the cause. Values made once (the sentinels below,
// each package's decoder errors) are compared by identity, that is by the handle's pointer; an
// error made per call has an identity of its own and is told apart by its text or its kind.
//
// A wrapped error reads as the message, ": " and the cause's text. `SystemLevelError` (a failure
// of the framework or of the node) and `UserLevelError` (the called method's own error) are told
// apart by their kind, never by their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace shared::vendra {

enum class ErrorKind {
  kPlain,
  kSystemLevel,
  kUserLevel,
};

class Error {
 public:
  // A plain error with its own identity.
  explicit Error(std::string text) : Error(std::move(text), ErrorKind::kPlain) {}
  Error(std::string text, ErrorKind kind);

  // "message: cause", keeping the cause reachable through Is.
  static Error Wrap(std::string_view message, const Error& cause);

  const std::string& text() const { return rep_->text; }
  ErrorKind kind() const { return rep_->kind; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // Whether this error is target or wraps it, by identity.
  bool Is(const Error& target) const;

  // Identity: the same value, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// The end of a stream before the first byte of a read ("EOF"), and a stream that ended inside a
// read or data that ends inside a field ("unexpected EOF").
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// The frame errors of the readers.
const Error& ErrProtocolTypeInvalid();   // "protocol type invalid"
const Error& ErrMessageLengthInvalid();  // "message length invalid"

// The framework's one error for a closed connection or client ("connection is closed").
const Error& ErrConnIsClosed();

Error NewSystemLevelError(std::string msg);
Error NewUserLevelError(std::string msg);

}  // namespace shared::vendra
