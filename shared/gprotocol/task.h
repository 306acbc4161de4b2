// Starting one task: the link's reading, its heartbeat, one received message.
#pragma once

#include <functional>

namespace shared::gprotocol {

// Runs `fn` on a thread of its own that nobody joins. False when no thread could be started.
bool RunTask(std::function<void()> fn);

}  // namespace shared::gprotocol
