/*
 * Blocks the calling thread for the whole wait, then builds the answer.
 */
#include "internal/pkg/funcs/base.h"

#include <chrono>
#include <thread>

namespace kovo::funcs {

std::string Test(std::string str) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return "ok - " + str;
}

}  // namespace kovo::funcs
