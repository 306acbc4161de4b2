// Starting one task: the link's reading, its heartbeat, one received message.
#pragma once

#include <functional>

namespace shared::gprotocol {

// Runs `fn` as a task of the process's elastic pool (a reused idle thread or a new one). False
// when no thread could be started.
bool RunTask(std::function<void()> fn);

}  // namespace shared::gprotocol
