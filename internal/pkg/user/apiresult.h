// The two map types of the user store's answers and platform requests: APIResult, a JSON-ready
// result whose values keep their kind, and APIReqParams, the text parameters of one platform
// request. Plain values: not safe for concurrent change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/gojson/gojson.h"
#include "pkg/platformsdk/handler/handler.h"

namespace kovo::user {

// A text-keyed map of values that keep their kind (integer, floating, text, truth value, map,
// list), as a decoded JSON document holds them.
class APIResult {
 public:
  using Value = lib::gojson::Value;

  APIResult() = default;
  explicit APIResult(std::map<std::string, Value> values) : values_(std::move(values)) {}

  // The value of `key`, or none when it is absent.
  [[nodiscard]] std::optional<Value> Get(const std::string& key) const;
  // Only a floating value gives a number, truncated toward zero (-2.9 gives -2); an integer,
  // any other kind and an absent key give 0. A value beyond the 64-bit range saturates.
  [[nodiscard]] int64_t GetInt(const std::string& key) const;
  // A text as it is; a floating value in the shortest decimal form that reads back to it,
  // without exponent (3.0 gives "3", 1e21 gives 22 digits); a truth value "true" or "false";
  // anything else and an absent key the empty text.
  [[nodiscard]] std::string GetString(const std::string& key) const;
  // Stores `value` under `key`; the same map, for chaining.
  APIResult& Set(const std::string& key, Value value);
  // The JSON text with sorted keys and <, >, & escaped; the empty text when a value cannot be
  // encoded (a NaN or an infinity).
  [[nodiscard]] std::string ToJSON() const;

  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

// The text parameters of one platform request.
class APIReqParams {
 public:
  APIReqParams() = default;
  explicit APIReqParams(platformsdk::handler::Params params) : params_(std::move(params)) {}

  // The value of `key`, or the empty text when it is absent.
  [[nodiscard]] std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Del(const std::string& key);
  // Each key with a list of its one value.
  [[nodiscard]] std::map<std::string, std::vector<std::string>> ToURLValues() const;

  const platformsdk::handler::Params& params() const { return params_; }

 private:
  platformsdk::handler::Params params_;
};

}  // namespace kovo::user
