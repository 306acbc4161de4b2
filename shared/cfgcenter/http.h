// A small blocking HTTP client over libcurl for the configuration center, the downloads and the
// outside HTTPS APIs. Peers' certificates are always verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace shared::cfgcenter {

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD", "POST", "PUT" or "DELETE"
  std::string url;
  std::string body;          // POST and PUT only: sent as it is
  std::string content_type;  // POST and PUT only: the Content-Type header; empty: a form
  std::map<std::string, std::string> headers;  // further request headers, name to value
  int64_t timeout_ms = 0;                      // whole exchange; 0: none
  uint64_t max_body = 0;                       // a longer body fails the request; 0: no limit
  // When set, the body is handed over in pieces instead of being kept; returning false aborts.
  std::function<bool(std::string_view)> on_data;
  const std::atomic<bool>* cancel = nullptr;  // aborts the exchange when it becomes true
  // When set, tells whether a failure cut the response's body off: its headers came, then the
  // connection closed before the announced body was read. A time-out and a body over max_body
  // are not this.
  bool* body_cut_off = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string body;                            // empty when on_data took it
  std::map<std::string, std::string> headers;  // names in lower case; the last one wins
};

inline constexpr int kMaxRedirects = 10;

// Runs one exchange, following up to kMaxRedirects redirects (http and https only); the response
// is the last answer. A transport failure (refused, time-out, cut, a body over max_body, an
// abort, an eleventh redirect as in a loop) is an error "Get \"<url>\": <reason>" (or
// "Head ...", "Post ...", "Put ...", "Delete ..."), the reason of too many redirects being "stopped
// after 10 redirects"; any status is a response.
[[nodiscard]] std::expected<HttpResponse, lib::Error> HttpDo(const HttpRequest& request);

}  // namespace shared::cfgcenter
