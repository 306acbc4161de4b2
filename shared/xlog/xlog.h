// The process-wide levelled logger. Production form: one JSON object per line on standard error
// with the keys "level", "ts" (local time with milliseconds), "caller" (dir/file.cpp:line of the
// code that called the level function), "msg", and "stacktrace" from error level up; repeats are
// sampled (per second, per level and message, the first 100, then every 100th).
//
// Formats are Go format strings (lib/gofmt); a format without arguments is written unchanged.
// Safe for concurrent use; a call below the current level costs only the level check.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/gofmt/gofmt.h"

namespace shared::xlog {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// What the logger is built with: where its lines go and how repeats are sampled.
struct Options {
  // The descriptor every line (entries and plain lines) is written to.
  int output_fd = 2;
  // Within a tick of `sampling_tick` that starts at its first entry, per level and message, the
  // first `sampling_first` entries are written, then every `sampling_thereafter`-th.
  int sampling_first = 100;
  int sampling_thereafter = 100;
  std::chrono::nanoseconds sampling_tick = std::chrono::seconds(1);
};

// The production preset: standard error; per second the first 100 repeats, then every 100th.
Options ProductionOptions();

// Takes the production preset (JSON lines, sampling, stacks from error up) and builds the logger
// from it.
// Runs once by this module's own initialisation before main; not to be called while other
// threads log.
void SetProductionMode();

// The options the logger runs with now.
Options CurrentOptions();
// Builds the logger from `options` and returns the options it ran with before. Safe while other
// threads log: each line goes whole to the old output or to the new one; a change of the
// sampling forgets the counts so far.
Options Configure(const Options& options);

// Sets the minimum level of the live logger at once, for all threads. Initially info.
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(GetLevel()); }

// The format text together with the location of the call that passed it.
struct Fmt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// Writes one entry (already formatted) at `level`. At panic level it then throws `PanicError`
// (see Panic below); at fatal level the process ends with status 1.
void Write(Level level, std::string_view msg, const std::source_location& where);

// The exception a panic-level entry raises: the RPC server answers it as an error reply; at
// start-up nothing catches it and the process ends with status 2 (see InstallPanicExit).
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// One structured field of an entry, written after "msg" as "key":value: texts as JSON texts,
// numbers and booleans as JSON values, anything else as its %v text.
struct Field {
  std::string key;
  lib::gofmt::Arg value;
};

namespace internal {
// "dir/file.cpp:123": the last directory and the file name of `where`, with its line.
std::string ShortCaller(const std::source_location& where);
// Appends `s` escaped as the JSON line encoder escapes texts: '"', '\\' and control characters
// escaped, valid UTF-8 kept, each invalid byte written as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
// The calling thread's stack, one "function\n\tmodule+offset" pair per frame, innermost first,
// from the first frame outside the logger; `skip` more frames are left out at the top.
std::string StackTrace(int skip);
// Appends `fields` encoded as ",\"key\":value..." for an entry.
void AppendFields(std::string& out, std::initializer_list<Field> fields);
// One encoded entry: `fields` is either empty or ",\"key\":value..." already encoded.
std::string EncodeEntry(Level level, int64_t now_nanos, std::string_view caller,
                        std::string_view msg, std::string_view fields, std::string_view stack);
// Level check, sampling, encoding and the write of one entry; never throws or exits.
void WriteEntry(Level level, std::string_view msg, const std::source_location& where,
                std::string_view fields, bool with_stack);
// Writes one complete line (with its line end) to the log output in one piece.
void WriteLine(std::string_view line);
// Wall-clock time in nanoseconds since the epoch, and its local-time text
// "2006-01-02 15:04:05.000".
int64_t NowNanos();
std::string LocalTimeMillis(int64_t nanos);
// Flushes the standard streams and ends the process at once with `status`.
[[noreturn]] void ExitProcess(int status);

template <class... Ts>
std::string Render(std::string_view format, const Ts&... args) {
  if constexpr (sizeof...(Ts) == 0) {
    return std::string(format);
  } else {
    return lib::gofmt::Sprintf(format, args...);
  }
}

// Write of the formatted entry; a format without arguments is its own text, so it goes to the
// sampler as it is, without being copied first.
template <class... Ts>
void WriteFormatted(Level level, const Fmt& f, const Ts&... args) {
  if constexpr (sizeof...(Ts) == 0) {
    Write(level, f.text, f.where);
  } else {
    Write(level, lib::gofmt::Sprintf(f.text, args...), f.where);
  }
}
}  // namespace internal

template <class... Ts>
void Debugf(Fmt f, const Ts&... args) {
  if (Enabled(Level::kDebug)) internal::WriteFormatted(Level::kDebug, f, args...);
}
template <class... Ts>
void Infof(Fmt f, const Ts&... args) {
  if (Enabled(Level::kInfo)) internal::WriteFormatted(Level::kInfo, f, args...);
}
template <class... Ts>
void Warnf(Fmt f, const Ts&... args) {
  if (Enabled(Level::kWarn)) internal::WriteFormatted(Level::kWarn, f, args...);
}
template <class... Ts>
void Errorf(Fmt f, const Ts&... args) {
  if (Enabled(Level::kError)) internal::WriteFormatted(Level::kError, f, args...);
}
// Writes at panic level, then throws PanicError carrying the message.
template <class... Ts>
[[noreturn]] void Panicf(Fmt f, const Ts&... args) {
  std::string msg = internal::Render(f.text, args...);
  Write(Level::kPanic, msg, f.where);
  throw PanicError(std::move(msg));
}

// The plain forms take their arguments joined as Go's fmt.Sprint joins them; the location is
// taken by a deduction guide so the variadic call keeps its caller.
template <class... Ts>
struct Info {
  Info(const Ts&... args, std::source_location loc = std::source_location::current()) {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, lib::gofmt::Sprint(args...), loc);
  }
};
template <class... Ts>
Info(const Ts&...) -> Info<Ts...>;
template <class... Ts>
struct Warn {
  Warn(const Ts&... args, std::source_location loc = std::source_location::current()) {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, lib::gofmt::Sprint(args...), loc);
  }
};
template <class... Ts>
Warn(const Ts&...) -> Warn<Ts...>;
template <class... Ts>
struct Error {
  Error(const Ts&... args, std::source_location loc = std::source_location::current()) {
    if (Enabled(Level::kError)) Write(Level::kError, lib::gofmt::Sprint(args...), loc);
  }
};
template <class... Ts>
Error(const Ts&...) -> Error<Ts...>;
template <class... Ts>
struct Panic {
  [[noreturn]] Panic(const Ts&... args,
                     std::source_location loc = std::source_location::current()) {
    std::string msg = lib::gofmt::Sprint(args...);
    Write(Level::kPanic, msg, loc);
    throw PanicError(std::move(msg));
  }
};
template <class... Ts>
Panic(const Ts&...) -> Panic<Ts...>;

// The logger in its plain structured form (a message and fields, no format), for modules that
// take such a logger. The caller reported is the direct caller of each method.
class StructuredLogger {
 public:
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::kDebug, msg, fields, where);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::kInfo, msg, fields, where);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::kWarn, msg, fields, where);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::kError, msg, fields, where);
  }
  // Writes, then throws PanicError.
  [[noreturn]] void Panic(std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location where = std::source_location::current()) const;
  // Writes one entry at `level` (panic throws, fatal ends the process with status 1).
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
           const std::source_location& where) const;
};

// The process-wide logger in its structured form.
const StructuredLogger& exposeLogger();

// The plain line logger of the protocol and utility modules: "2006/01/02 15:04:05 text" lines on
// standard error, as Go's log.Printf writes them (a line end is added when missing).
template <class... Ts>
void Printf(std::string_view format, const Ts&... args);
void PrintLine(std::string_view text);
// Writes `text` exactly as it is to the log output, in one piece between the entries: for the
// stack dumps some callers write after an error entry.
void WriteText(std::string_view text);
template <class... Ts>
void Printf(std::string_view format, const Ts&... args) {
  PrintLine(internal::Render(format, args...));
}

// Ends the process with status 2 when a PanicError (or any exception) escapes a thread or main,
// after the panic line was written, instead of std::terminate's abort. Called once by main.
void InstallPanicExit();

}  // namespace shared::xlog
