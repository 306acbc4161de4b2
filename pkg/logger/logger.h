// The development-preset logger handed to the internal RPC framework: human-readable console
// lines on the log output (standard error),
//   2006-01-02 15:04:05.000<TAB>INFO<TAB>dir/file.cpp:12<TAB>message
// with the caller of the formatted level function, minimum level debug, no sampling, and the
// calling thread's stack on the following lines from warn level up. As in development mode, an
// entry at dpanic level raises like a panic. Safe for concurrent use.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "shared/xlog/xlog.h"

namespace kovo::logger {

using shared::xlog::Fmt;
using shared::xlog::Level;

class DevLogger {
 public:
  DevLogger() = default;

  // Minimum level; debug unless changed.
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  // Writes one entry. At dpanic and panic level it then throws shared::xlog::PanicError; at
  // fatal level the process ends with status 1.
  void Write(Level level, std::string_view msg, const std::source_location& where) const;

  template <class... Ts>
  void Debugf(Fmt f, const Ts&... args) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, Render(f.text, args...), f.where);
  }
  template <class... Ts>
  void Infof(Fmt f, const Ts&... args) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, Render(f.text, args...), f.where);
  }
  template <class... Ts>
  void Warnf(Fmt f, const Ts&... args) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, Render(f.text, args...), f.where);
  }
  template <class... Ts>
  void Errorf(Fmt f, const Ts&... args) const {
    if (Enabled(Level::kError)) Write(Level::kError, Render(f.text, args...), f.where);
  }
  template <class... Ts>
  void DPanicf(Fmt f, const Ts&... args) const {
    Write(Level::kDPanic, Render(f.text, args...), f.where);
  }
  template <class... Ts>
  [[noreturn]] void Panicf(Fmt f, const Ts&... args) const {
    std::string msg = Render(f.text, args...);
    Write(Level::kPanic, msg, f.where);
    throw shared::xlog::PanicError(std::move(msg));
  }
  template <class... Ts>
  [[noreturn]] void Fatalf(Fmt f, const Ts&... args) const {
    Write(Level::kFatal, Render(f.text, args...), f.where);
    shared::xlog::internal::ExitProcess(1);
  }

 private:
  // A format without arguments is written unchanged.
  template <class... Ts>
  static std::string Render(std::string_view format, const Ts&... args) {
    return shared::xlog::internal::Render(format, args...);
  }

  std::atomic<int> level_{static_cast<int>(Level::kDebug)};
};

// The logger, built once when the process starts.
DevLogger& exposeLogger();

// One console line of the development encoder (without the stack): the time, the level in
// capitals, the caller and the message, separated by tabs, with a line end.
std::string EncodeConsoleLine(int64_t now_nanos, Level level, std::string_view caller,
                              std::string_view msg);

}  // namespace kovo::logger
