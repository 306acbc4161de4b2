/*
 * Formats log entries as tab-separated console lines and hands them to the shared log output. The
 * level functions of the header render the message and call Write, which filters by level, adds a
 * stack from warn up and then returns, throws or ends the process. All callers share the one
 * logger that exposeLogger builds on its first call.
 */
#include "pkg/logger/logger.h"

namespace kovo::logger {
namespace {

std::string_view CapitalLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// Built before main so that the framework can be handed the logger at start-up.
[[maybe_unused]] DevLogger& kBuiltAtStart = exposeLogger();

}  // namespace

std::string EncodeConsoleLine(int64_t now_nanos, Level level, std::string_view caller,
                              std::string_view msg) {
  std::string line = shared::xlog::internal::LocalTimeMillis(now_nanos);
  line.push_back('\t');
  line += CapitalLevel(level);
  line.push_back('\t');
  line += caller;
  line.push_back('\t');
  line += msg;
  line.push_back('\n');
  return line;
}

void DevLogger::Write(Level level, std::string_view msg, const std::source_location& where) const {
  if (Enabled(level)) {
    std::string line = EncodeConsoleLine(shared::xlog::internal::NowNanos(), level,
                                         shared::xlog::internal::ShortCaller(where), msg);
    // The stack joins the same string, so entry and stack go out in a single WriteLine call.
    if (static_cast<int>(level) >= static_cast<int>(Level::kWarn)) {
      line += shared::xlog::internal::StackTrace(0);
      line.push_back('\n');
    }
    shared::xlog::internal::WriteLine(line);
  }
  // Outside the level check on purpose of control flow: an entry below the minimum level is not
  // written, yet it still throws or exits.
  if (level == Level::kDPanic || level == Level::kPanic) {
    throw shared::xlog::PanicError(std::string(msg));
  }
  if (level == Level::kFatal) shared::xlog::internal::ExitProcess(1);
}

DevLogger& exposeLogger() {
  static auto* logger = new DevLogger;  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace kovo::logger
