/*
 * Hands the protocol module's text to the process logger: plain lines go straight through, while
 * warnings and errors are written only if their level is enabled, though callers have built the
 * text by then.
 */
#include "shared/gprotocol/log.h"

#include <source_location>

#include "shared/xlog/xlog.h"

namespace shared::gprotocol {

void LogLine(const std::string& text) { shared::xlog::PrintLine(text); }

void LogWarn(const std::string& text) {
  const auto where = std::source_location::current();
  if (shared::xlog::Enabled(shared::xlog::Level::kWarn)) {
    shared::xlog::Write(shared::xlog::Level::kWarn, text, where);
  }
}

void LogError(const std::string& text) {
  const auto where = std::source_location::current();
  if (shared::xlog::Enabled(shared::xlog::Level::kError)) {
    shared::xlog::Write(shared::xlog::Level::kError, text, where);
  }
}

}  // namespace shared::gprotocol
