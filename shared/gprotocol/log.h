// Where the protocol module writes: the plain line logger for the lines of the link ("panic: ...",
// "routerHandler : ...", "heartbeat error: ...") and the levelled logger for warnings about
// dropped frames. Tests may divert both.
#pragma once

#include <functional>
#include <string>

namespace shared::gprotocol {

enum class LogKind { kLine, kWarn, kError };

void LogLine(const std::string& text);
void LogWarn(const std::string& text);
void LogError(const std::string& text);

// Diverts every line to `sink` (from any thread) until called again with nullptr.
void SetLogSinkForTest(std::function<void(LogKind, const std::string&)> sink);

}  // namespace shared::gprotocol
