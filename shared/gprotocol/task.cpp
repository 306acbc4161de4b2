#include "shared/gprotocol/task.h"

#include <system_error>
#include <thread>

namespace shared::gprotocol {

bool RunTask(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace shared::gprotocol
