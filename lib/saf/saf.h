// File: saf.h. A client of the cloud risk service (product "saf", action "ExecuteRequest", API
// version "2019-05-21"): RPC-style requests signed with signature version 1.0 (HMAC-SHA1 over
// the canonical query, keyed with the access key secret and "&"), sent as a POST form through a
// transport the caller supplies, and the reply's Code, Message and Data read back.
//
// Thread safety: a Client is immutable after New and may be used from any thread at once, as
// long as its transport may.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace lib::saf {

inline constexpr char kAPIVersion[] = "2019-05-21";
inline constexpr char kAction[] = "ExecuteRequest";

// Percent-encodes UTF-8 bytes as the signature needs: A-Z a-z 0-9 - _ . ~ stay, every other byte
// becomes %XY in upper case (a blank is %20, never +).
std::string PercentEncode(std::string_view s);

// The parameters sorted by name, each name and value percent-encoded, joined as name=value by &.
std::string CanonicalQuery(const std::map<std::string, std::string>& params);

// Base64 of HMAC-SHA1 keyed with `secret` + "&" over
// method & PercentEncode("/") & PercentEncode(CanonicalQuery(params)); a parameter named
// "Signature" is left out.
std::string Sign(std::string_view method, std::map<std::string, std::string> params,
                 std::string_view secret);

// One POST that the transport sends: the URL and the form body
// (application/x-www-form-urlencoded).
struct Post {
  std::string url;
  std::string body;
  std::chrono::milliseconds timeout{0};
};

// What came back: the HTTP status and the body.
struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request. A transport failure (refused, time-out, a body over its limit) is the
// error; any status is a reply.
using Transport = std::function<std::expected<Reply, lib::Error>(const Post&)>;

struct Options {
  std::string region;             // RegionId of every request
  std::string access_key_id;      // never logged
  std::string access_key_secret;  // only signs; never logged or sent
  // A full URL (scheme, host, optional port and path); empty: the product's HTTPS endpoint of
  // the region.
  std::string endpoint;
  std::chrono::milliseconds timeout{10000};
};

// The reply of the service: Code (200 is success), Message and the Data object (empty when the
// reply had none).
struct Response {
  int64_t Code = 0;
  std::string Message;
  std::string RequestId;
  nlohmann::json Data = nlohmann::json::object();
};

// The endpoint used for `region` when none is configured: "https://saf.<region>.aliyuncs.com/",
// region cn-hangzhou served by cn-shanghai.
std::string DefaultEndpoint(std::string_view region);

// Reads a reply body: a status other than 2xx fails with
// "saf: HTTP <status>: <Code> <Message>" (the reply's fields when it is JSON, else the body's first
// 200 bytes); a body that is no JSON object or whose Code is no integer fails with
// "saf: invalid reply: <reason>".
[[nodiscard]] std::expected<Response, lib::Error> ParseReply(const Reply& reply);

class Client {
 public:
  // Checks the options: region, key id and secret set, the endpoint (when given) an http or https
  // URL with a host. Fails with "invalid endpoint: <text>" or "<field> is empty".
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, lib::Error> New(Options options,
                                                                              Transport transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One ExecuteRequest with `Service` and `ServiceParameters` (a JSON text), a fresh nonce and
  // the current UTC time. The transport's error unchanged, or ParseReply's result.
  [[nodiscard]] std::expected<Response, lib::Error> ExecuteRequest(
      const std::string& service, const std::string& service_parameters) const;

  // The signed form body of a request with the given nonce and timestamp ("yyyy-MM-ddTHH:mm:ssZ").
  std::string SignedBody(const std::string& service, const std::string& service_parameters,
                         const std::string& nonce, const std::string& timestamp) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  Client(Options options, Transport transport, std::string endpoint)
      : options_(std::move(options)),
        transport_(std::move(transport)),
        endpoint_(std::move(endpoint)) {}
  const Options options_;
  const Transport transport_;
  const std::string endpoint_;
};

}  // namespace lib::saf
