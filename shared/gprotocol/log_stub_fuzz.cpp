// The fuzz binary is built without the process logger: the protocol module's lines go nowhere.
#include "shared/gprotocol/log.h"

namespace shared::gprotocol {

void LogLine(const std::string&) {}
void LogWarn(const std::string&) {}
void LogError(const std::string&) {}

}  // namespace shared::gprotocol
