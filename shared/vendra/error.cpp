/*
 * Builds immutable error values behind shared handles and links a wrapped error to its cause. Wrap
 * makes a new value that holds a handle on the cause, and Is follows those handles outwards in.
 * The shared values are created on first use and return the same handle on each call, which is
 * what makes comparison by identity work.
 */
#include "shared/vendra/error.h"

#include <utility>

namespace shared::vendra {

Error::Error(std::string text, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind, nullptr})) {}

// The result is always kPlain, whatever the cause's kind, so a caller that needs the cause's kind
// must go through cause().
Error Error::Wrap(std::string_view message, const Error& cause) {
  std::string text;
  text.reserve(message.size() + 2 + cause.text().size());
  text.append(message).append(": ").append(cause.text());
  return Error(std::make_shared<const Rep>(
      Rep{std::move(text), ErrorKind::kPlain, std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  // Starts with this error itself, so an unwrapped error matches too.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (*e == target) return true;
  }
  return false;
}

// The framework's shared values, here and elsewhere, are never destroyed: connection threads may
// still use them while the process exits.
const Error& ErrEOF() {
  static const Error& e = *new Error("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error("unexpected EOF");
  return e;
}

const Error& ErrProtocolTypeInvalid() {
  static const Error& e = *new Error("protocol type invalid");
  return e;
}

const Error& ErrMessageLengthInvalid() {
  static const Error& e = *new Error("message length invalid");
  return e;
}

const Error& ErrConnIsClosed() {
  static const Error& e = *new Error("connection is closed");
  return e;
}

Error NewSystemLevelError(std::string msg) {
  return Error(std::move(msg), ErrorKind::kSystemLevel);
}

Error NewUserLevelError(std::string msg) { return Error(std::move(msg), ErrorKind::kUserLevel); }

}  // namespace shared::vendra
