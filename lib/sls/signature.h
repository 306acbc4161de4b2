// Request signing of the log service (signature version 1, HMAC-SHA1):
//   StringToSign = VERB "\n" CONTENT-MD5 "\n" CONTENT-TYPE "\n" DATE "\n"
//                  CanonicalizedLOGHeaders "\n" CanonicalizedResource
//   Authorization: "LOG " AccessKeyId ":" Base64(HMAC-SHA1(AccessKeySecret, StringToSign))
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace lib::sls {

// Header name -> value, as sent. Only names starting "x-log-" or "x-acs-" (any case) are signed.
using Headers = std::map<std::string, std::string>;
// Query parameter name -> decoded value.
using Query = std::map<std::string, std::string>;

// MD5 of `body` as 32 upper-case hex digits (the Content-MD5 header of this service).
std::string ContentMd5(std::string_view body);

// `t` as an HTTP date in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// The signed headers: lower-cased names, trimmed values, sorted by name, "name:value" joined
// with "\n".
std::string CanonicalizedHeaders(const Headers& headers);

// `path` followed, when `query` is not empty, by "?" and name=value pairs (decoded values)
// sorted by name and joined with "&".
std::string CanonicalizedResource(std::string_view path, const Query& query);

std::string StringToSign(std::string_view verb, std::string_view content_md5,
                         std::string_view content_type, std::string_view date,
                         const Headers& headers, std::string_view path, const Query& query);

// Base64(HMAC-SHA1(secret, string_to_sign)).
std::string Sign(std::string_view secret, std::string_view string_to_sign);

}  // namespace lib::sls
