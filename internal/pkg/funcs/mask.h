// File: mask.h. The masks of the logs beyond those of auth.h: the passwords among the arguments of
// named procedures (in every log), and the personal data (ID-card numbers, real names, phone
// numbers) that the debug argument log, the slow-call warnings and the service's own log lines
// shorten to their first 4 characters and length, while the call log keeps them; and the login
// tokens given where a method takes a user id or a token, which every log, the call log included,
// shortens the same way (a user id is kept).
//
// A named procedure's arguments are masked in both forms a caller may send them: one by one after
// the procedure name, or as one list right after it. Procedure names are matched in any letter
// case, as method names are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/value.h"

namespace kovo::funcs {

// Whether personal data is kept (the call log) or shortened (every other log).
enum class Personal { kKeep, kShorten };

// MaskedRequest, MaskedRequestDecoded and MaskValues of auth.h (which keep personal data) with
// the choice of `personal`.
std::string MaskedRequest(std::string_view request, Personal personal);
std::string MaskedRequestDecoded(std::string_view request, Personal personal);
std::vector<lib::hprose::Value> MaskValues(std::string_view method,
                                           std::vector<lib::hprose::Value> values, size_t first,
                                           Personal personal);

// The argument list of the named procedure `proc` (as the procedure reads it) with its passwords
// replaced by kMask and, with kShorten, its personal data shortened.
std::vector<lib::hprose::Value> MaskProcArgs(std::string_view proc,
                                             std::vector<lib::hprose::Value> args,
                                             Personal personal);

// The first 4 characters of `text` (never cutting one of several bytes), "...(", its length in
// bytes and ")".
std::string ShortText(std::string_view text);

}  // namespace kovo::funcs
