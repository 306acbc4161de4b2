// Dynamic Hprose values. A `Value` keeps the wire kind it was read with (a digit or `i` integer,
// an `l` long, a `d` double, NaN, infinity, a one-unit `u` text, an `s` string, `e` empty, ...),
// because callers read a value differently by kind. Values are immutable once built; copies share
// their payload, so a reference on the wire costs no copy. Safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::hprose {

class Value;

// A date, a time or both, as written: fields the wire form leaves out are 0 (a time alone has the
// date 1970-01-01, a date alone the time 00:00:00).
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
  bool utc = false;         // `Z` (UTC) rather than `;` (local time)
  bool has_date = true;     // written with `D`
  bool has_time = false;    // written with `T`
  int fraction_digits = 0;  // 0, 3, 6 or 9 as read; the writer picks its own

  // Seconds since the Unix epoch, local fields taken in the process's time zone.
  int64_t UnixSeconds() const;
  int64_t UnixNanos() const { return UnixSeconds() * 1000000000 + nanosecond; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A class of objects: its name and the names of its fields in order.
struct ClassDef {
  std::string name;
  std::vector<std::string> fields;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,      // n
    kEmpty,     // e: the empty string or empty bytes
    kBool,      // t, f
    kInt,       // a digit or i
    kLong,      // l
    kDouble,    // d
    kNaN,       // N
    kInfinity,  // I+ or I-
    kChar,      // u: a text of one UTF-16 unit (or one 4-byte character)
    kString,    // s
    kBytes,     // b
    kGuid,      // g{...}
    kDateTime,  // D, T
    kList,      // a
    kMap,       // m, keys of any kind, in wire order
    kObject,    // o of a class defined by c
  };

  Value() {}  // null (user-provided, so that a const Value needs no initializer)

  static Value Null() { return Value(); }
  static Value Empty();
  static Value Bool(bool v);
  // An integer of any 64-bit value: kInt inside the 32-bit range, kLong outside (as Go writes it).
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // An `l` long of any length: `digits` is an optional sign and decimal digits.
  static Value LongText(std::string digits);
  static Value Double(double v);  // kDouble, kNaN or kInfinity by value
  // A `d` double remembering the text it was written with.
  static Value DoubleText(double v, std::string text);
  // A text as Go writes it: "" is kEmpty, one UTF-16 unit kChar, longer kString.
  static Value String(std::string v);
  static Value StringOfKind(Kind kind, std::string v);  // kChar, kString or kGuid as read
  static Value Bytes(std::string v);
  static Value Guid(std::string v);
  static Value Time(DateTime t);
  static Value List(std::vector<Value> items);
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Object(std::shared_ptr<const ClassDef> cls, std::vector<Value> fields);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // s, u, e or g: anything a text parameter takes as its own text.
  bool IsText() const {
    return kind_ == Kind::kString || kind_ == Kind::kChar || kind_ == Kind::kEmpty ||
           kind_ == Kind::kGuid;
  }
  // A digit, i or l that fits 64 bits (signed or unsigned).
  bool IsInteger() const;
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsMap() const { return kind_ == Kind::kMap; }

  bool bool_value() const { return b_; }
  // kInt and kLong within 64 bits: the value, wrapped to the other signedness where needed; 0 for
  // other kinds.
  int64_t int_value() const { return kind_ == Kind::kInt || kind_ == Kind::kLong ? i_ : 0; }
  uint64_t uint_value() const { return static_cast<uint64_t>(int_value()); }
  // kLong: whether the digits fit int64, or uint64 only (then `int_value` is the wrapped value).
  bool long_fits_int64() const { return long_form_ == kSigned; }
  bool long_fits_64() const { return long_form_ != kBig; }
  // kDouble, kNaN, kInfinity: the number; 0 for other kinds.
  double double_value() const {
    return kind_ == Kind::kDouble || kind_ == Kind::kNaN || kind_ == Kind::kInfinity ? d_ : 0;
  }
  // Text of kChar, kString, kGuid, kBytes; digits of kLong; the text of a read kDouble (may be
  // empty when built from a number).
  const std::string& text() const;
  const DateTime& time() const;
  const std::vector<Value>& items() const;                      // kList; kObject: field values
  const std::vector<std::pair<Value, Value>>& entries() const;  // kMap
  const ClassDef& class_def() const;                            // kObject
  const std::shared_ptr<const ClassDef>& class_ptr() const;

  // For a value with a payload that other values share (copies of one decoded value, as a
  // reference on the wire gives), an address naming that payload; else nullptr. A writer uses it
  // to write a repeated value once.
  const void* SharedIdentity() const;
  // What a payload of `kind` costs in memory, a text's of `text_size` bytes included; kinds
  // without a payload cost only their Value.
  static size_t PayloadCost(Kind kind, size_t text_size = 0);

  // The value of the map entry whose key is the text `key` (any text kind), or nullptr.
  const Value* Find(std::string_view key) const;

  // Deep equality by kind and content (NaN equals NaN; maps compare in order).
  friend bool operator==(const Value& a, const Value& b);

  // Go's default %v form of the value, as a debug log line shows it: "[1 2]", "map[a:1]",
  // "<nil>"; an object as "{v1 v2}". A form longer than kDebugStringLimit is cut there and ends
  // in "..." (shared containers can make it exponentially long).
  std::string DebugString() const;
  // The form of a value that is no list, map or object ("" for those).
  std::string ScalarDebugString() const;
  static constexpr size_t kDebugStringLimit = size_t{64} << 20;
  // The name Go's `%T` gives the dynamic type this value decodes to in an `interface{}` ("<nil>",
  // "int", "*big.Int", "float64", "string", "[]uint8", "time.Time", "[]interface {}", ...).
  std::string GoTypeName() const;

  struct Payload;  // shared, never changed after construction

 private:
  enum LongForm : uint8_t { kSigned, kUnsigned, kBig };
  bool HasTextPayload() const;
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  LongForm long_form_ = kSigned;
  union {
    int64_t i_ = 0;  // kInt, kLong
    double d_;       // kDouble, kNaN, kInfinity
  };
  std::shared_ptr<const Payload> p_;
};

// Number of UTF-16 code units of a UTF-8 text as the wire counts them (a lead byte 11110xxx counts
// 2, every other lead byte 1); continuation bytes are not checked.
size_t Utf16Length(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Utf16Length of `s` when it is valid UTF-8 (as IsValidUtf8 says), else -1; one pass.
int64_t ValidUtf16Length(std::string_view s);
// A double as Go's strconv.FormatFloat(v, 'g', -1, 64) writes it: "0.1", "3", "1e+21", "1e-07";
// "NaN", "+Inf", "-Inf".
std::string FormatDouble(double v);

}  // namespace lib::hprose
