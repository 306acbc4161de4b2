// Reading the query values of a management request, shared by every route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace kovo::manager {

// The value of the first query argument of the request's URL whose key equals `key` exactly;
// empty when there is none. A request body is never read.
std::string QueryText(const httplib::Request& req, std::string_view key);
// `text` as an unsigned decimal of at most 18 digits with nothing after them; `fail` otherwise.
int64_t ParseNumber(std::string_view text, int64_t fail = -1);
// QueryText read as a number.
int64_t QueryNumber(const httplib::Request& req, std::string_view key, int64_t fail = -1);
// The request path as it came (before "?"), not decoded.
std::string_view RawPath(const httplib::Request& req);

// The value of a hex digit; -1 for another character.
int HexDigit(char c);
// Percent-decoding; with `plus`, "+" is a blank (query values).
std::string Unescape(std::string_view s, bool plus);

}  // namespace kovo::manager
