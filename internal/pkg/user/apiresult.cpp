/*
 * Looks up and converts entries of two keyed maps, one of JSON values that carry a kind, one of
 * plain text. Reads go through find, so asking for a missing key never adds it and gives none, 0
 * or empty text. The typed getters test the stored kind before they touch the value. Floating
 * values become text through PlainFloat, which rewrites an exponent form as plain digits.
 */
#include "internal/pkg/user/apiresult.h"

#include <cmath>
#include <limits>

namespace kovo::user {
namespace {

using Kind = lib::gojson::Value::Kind;

// The shortest decimal that reads back to `f`, never with an exponent (strconv 'f', -1).
std::string PlainFloat(double f, int bits) {
  // NaN and the infinities are answered first, since JSON has no number form for them and the
  // encoder call below would fail.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string shortest;
  if (auto ok = lib::gojson::AppendFloat(shortest, f, bits); !ok) return "";
  const size_t e = shortest.find_first_of("eE");
  if (e == std::string::npos) return shortest;
  // Spell the exponent form out: digits of the mantissa moved by the exponent.
  std::string mantissa = shortest.substr(0, e);
  // stoi takes the sign as well, so "+21" gives 21 and "-07" gives -7.
  const int exp = std::stoi(shortest.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  // From here the number is `digits` with the decimal point after `point` of them: 1.5e21 gives
  // "15" and 1, and adding the exponent makes it 22.
  std::string digits;
  int point = 0;  // digits before the decimal point in `digits`
  const size_t dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  // The point lies before all digits: 1e-7 has point 1 - 7 = -6, so six zeros go between "0." and
  // "1".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace

std::optional<APIResult::Value> APIResult::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int64_t APIResult::GetInt(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.kind() != Kind::kFloat) return 0;
  const double f = std::trunc(it->second.float_value());
  if (std::isnan(f)) return 0;
  // 2^63 is exact as a double but one above the largest int64_t, hence >= here; -2^63 fits, hence
  // < below. Casting a value outside the range would be undefined behaviour.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::string APIResult::GetString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return "";
  const Value& v = it->second;
  switch (v.kind()) {
    case Kind::kString:
      return v.text();
    case Kind::kFloat:
      // The width matters for the shortest form: 0.1 held in 32 bits reads "0.1", but widened to
      // 64 bits it would need many more digits.
      return PlainFloat(v.float_value(), v.bits());
    case Kind::kBool:
      return v.bool_value() ? "true" : "false";
    default:
      return "";
  }
}

APIResult& APIResult::Set(const std::string& key, Value value) {
  values_[key] = std::move(value);
  return *this;
}

std::string APIResult::ToJSON() const {
  auto text = lib::gojson::Marshal(values_);
  return text ? *text : std::string();
}

std::string APIReqParams::Get(const std::string& key) const {
  auto it = params_.find(key);
  return it == params_.end() ? std::string() : it->second;
}

void APIReqParams::Set(const std::string& key, std::string value) {
  params_[key] = std::move(value);
}

void APIReqParams::Del(const std::string& key) { params_.erase(key); }

std::map<std::string, std::vector<std::string>> APIReqParams::ToURLValues() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : params_) out[k] = {v};
  return out;
}

}  // namespace kovo::user
