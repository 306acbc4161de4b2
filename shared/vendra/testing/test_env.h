// The tests' process-wide setup: the registrations that main makes, test transports and a logger
// that keeps the framework's lines, all installed once before any test runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/vendra/transport.h"

namespace shared::vendra::testing {

// The framework's log lines ("[ERROR] text") since the last Clear.
std::vector<std::string> LogLines();
void ClearLog();
// Whether a line containing text was logged.
bool Logged(const std::string& text);
// The lines containing text: how many there are, each of them expected to equal `line`.
int LinesLike(const std::string& text, const std::string& line);

// The transport "scripted": its listener's Listen and Accept are answered by these functions
// (set by a test before it serves).
struct ScriptedListener {
  std::function<std::expected<void, Error>()> listen;
  std::function<std::expected<std::shared_ptr<Transporter>, AcceptError>()> accept;
  std::function<void()> close;
};
ScriptedListener& Scripted();

}  // namespace shared::vendra::testing
