// Where the protocol module writes: the plain line logger for the lines of the link ("panic: ...",
// "routerHandler : ...", "heartbeat error: ...") and the levelled logger for warnings about
// dropped frames.
#pragma once

#include <string>

namespace shared::gprotocol {

void LogLine(const std::string& text);
void LogWarn(const std::string& text);
void LogError(const std::string& text);

}  // namespace shared::gprotocol
