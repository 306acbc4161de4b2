/*
 * Hands a function to the shared pool and turns a std::system_error at the start into false.
 */
#include "shared/gprotocol/task.h"

#include <system_error>

#include "shared/utils/go.h"

namespace shared::gprotocol {

bool RunTask(std::function<void()> fn) {
  try {
    shared::utils::Go(std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace shared::gprotocol
