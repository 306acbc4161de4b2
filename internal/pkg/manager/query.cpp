/*
 * Takes a request's path and query values from its raw target, falling back to the fields already
 * set when the target is empty. QueryText walks the text after "?", decodes each key before
 * comparing it and decodes the value of the first match. QueryNumber hands that text to
 * ParseNumber, so a missing key, an empty value and a malformed number all give `fail`.
 */
#include "internal/pkg/manager/query.h"

#include <httplib.h>

namespace kovo::manager {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it; a cut or malformed one, such as "%4" or "%zz", is
    // copied as it stands. "%2B" gives 2 * 16 + 11 = 43, a plus that is not then turned into a
    // blank.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string_view RawPath(const httplib::Request& req) {
  if (req.target.empty()) return req.path;  // a request built in process
  std::string_view target(req.target);
  return target.substr(0, target.find('?'));
}

std::string QueryText(const httplib::Request& req, std::string_view key) {
  if (req.target.empty()) {  // a request built in process: its parameters as given
    auto it = req.params.lower_bound(std::string(key));
    return it != req.params.end() && it->first == key ? it->second : std::string();
  }
  std::string_view target(req.target);
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

int64_t ParseNumber(std::string_view text, int64_t fail) {
  // Eighteen digits stay below 10^18, so the sum below cannot overflow int64_t.
  if (text.empty() || text.size() > 18) return fail;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail;
    n = n * 10 + (c - '0');
  }
  return n;
}

int64_t QueryNumber(const httplib::Request& req, std::string_view key, int64_t fail) {
  return ParseNumber(QueryText(req, key), fail);
}

}  // namespace kovo::manager
