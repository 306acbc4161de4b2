// The masks of everything written to logs: every password, AES key and SMS code argument of a
// method, the passwords among the arguments of named procedures (in every log), and the personal
// data (ID-card numbers, real names, phone numbers, and account names that are phone numbers)
// that the debug argument log, the slow-call warnings and the service's own log lines shorten
// (ShortText, ShortName, ShortPhone, ShortAccountName below), while the call log keeps them; and
// the login tokens given where a method takes a user id or a token, which every log, the call log
// included, shortens by ShortText (a user id is kept).
//
// A named procedure's arguments are masked in both forms a caller may send them: one by one after
// the procedure name, or as one list right after it. Procedure names are matched in any letter
// case, as method names are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/hprose/value.h"

namespace kovo::mask {

// The text of an encoded request for logs: every password, AES key and SMS code argument is
// replaced by a mask, and a login token given for a user id or token is shortened to its first 4
// characters and length. Requests that carry none come back unchanged. A request that does not read
// to its end keeps its first call tag and method name, and everything after the name becomes
// the mask, as its arguments cannot be told apart.
// Requests written the way this server's writer writes values (the usual case) are copied with
// the masked values replaced; any other is decoded and written again (MaskedRequestDecoded).
std::string MaskedRequest(std::string_view request);
// The same text put in `out`, whose room is kept for the next one.
void MaskRequestInto(std::string_view request, std::string& out);
// The same text, always by decoding the request and writing it again; for tests.
std::string MaskedRequestDecoded(std::string_view request);

// `values` (the arguments of `method` from position `first` on) with every password, AES key and
// SMS code replaced by kMask and every login token shortened.
std::vector<lib::hprose::Value> MaskValues(std::string_view method,
                                           std::vector<lib::hprose::Value> values, size_t first);

inline constexpr std::string_view kMask = "******";

// Whether personal data is kept (the call log) or shortened (every other log).
enum class Personal { kKeep, kShorten };

// MaskedRequest, MaskedRequestDecoded and MaskValues above (which keep personal data) with the
// choice of `personal`.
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

// `text` with every occurrence of `token` replaced by ShortText(token). A token of 4 characters or
// fewer is shown whole by that form, so the text is left as it is rather than garbled wherever
// those few characters occur.
std::string TokenShortenedIn(std::string text, std::string_view token);

// An error text of a call for the call log: every login token the request gives where a method
// takes a user id or a token (as MaskedRequest shortens them) shortened by TokenShortenedIn; the
// text as it is when the request holds none or does not read to its end.
std::string MaskedError(std::string_view request, std::string_view err);

// The shortened forms: the first few characters of `text` (never cutting one of several bytes),
// "...(", its length in characters and ")".
// A login token, session GUID or ID-card number: 4 characters ("1101...(18)").
std::string ShortText(std::string_view text);
// A real name: 1 character ("王...(3)").
std::string ShortName(std::string_view text);
// A phone number: 3 characters ("137...(11)").
std::string ShortPhone(std::string_view text);
// An account name: ShortPhone when it is a phone number (shared::utils::IsMobileNum), else the
// name as it is.
std::string ShortAccountName(std::string_view name);

}  // namespace kovo::mask
