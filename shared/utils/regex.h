// <regex>, included with the one warning it trips silenced: libstdc++'s regex compiler trips GCC
// 12's -Wmaybe-uninitialized inside its own headers (the std::function members of its NFA
// states); clang has no such warning. Include this instead of <regex>.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
