// Methods of the RPC table that need nothing but their arguments.
#pragma once

#include <string>

namespace kovo::funcs {

// Waits 50 milliseconds, then answers "ok - " followed by `str`.
std::string Test(std::string str);

}  // namespace kovo::funcs
