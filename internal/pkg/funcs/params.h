// Reading the values of RPC parameter maps (text keys, values of any wire kind) the way the
// registration, activation and promotion methods read them, and turning them into SQL values and
// JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/gojson/gojson.h"
#include "lib/hprose/value.h"
#include "shared/db/arg.h"

namespace kovo::funcs {

using ParamMap = std::map<std::string, lib::hprose::Value>;

// A signed integer of the map: a digit, `i`, or an `l` inside the signed 64-bit range. None for
// any other kind.
std::optional<int64_t> IntOf(const lib::hprose::Value& v);

// An address number: every integer kind, a long of any length by its lowest 64-bit word with its
// sign; anything else 0.
int64_t IPOf(const lib::hprose::Value& v);

// The type refusals of parameter maps, answered as error replies.
lib::Error NotString(std::string_view key);  // "<key>不是有效的数据类型(string)"
lib::Error NotInt(std::string_view key);     // "<key>不是有效的数据类型(int)"

// The value as the SQL layer stores it: texts as texts, integers of the signed range as signed,
// larger ones as unsigned, doubles, truth values, null; any other kind (lists, maps, bytes, dates,
// longs beyond 64 bits) as null, which the user store reads as absent.
shared::db::Arg ToArg(const lib::hprose::Value& v);

// The value as Go's JSON encoder writes the decoded Hprose value: numbers as numbers (a long
// beyond 64 bits as a 64-bit float), texts and GUIDs as texts, bytes as base64, lists as arrays,
// objects as maps of their fields, dates as RFC 3339 texts. A map nested in the value cannot be
// encoded ("json: unsupported type: map[interface {}]interface {}").
[[nodiscard]] std::expected<lib::gojson::Value, lib::Error> ToJSON(const lib::hprose::Value& v);

}  // namespace kovo::funcs
