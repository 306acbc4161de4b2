/*
 * Builds immutable values, reads them back, compares them and prints them in Go's style, with the
 * UTF-8 and number helpers this needs. A factory sets the kind and, for kinds that need storage,
 * hangs a payload of the matching struct on a shared pointer. The payload base has no tag and no
 * virtual function, so the kind is the sole record of which struct is behind the pointer, and
 * accessors test it before they cast. An accessor asked for content the value does not have
 * returns a reference to a static empty object. Printing walks containers recursively under a byte
 * limit and leaves the rest to ScalarDebugString.
 */
#include "lib/hprose/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace lib::hprose {

// The payload of each kind holds only what that kind needs, so that a decoded value costs about
// what its bytes say (PayloadCost).
struct Value::Payload {};

namespace {

struct TextPayload : Value::Payload {
  std::string text;
};
struct TimePayload : Value::Payload {
  DateTime time;
};
// Serves lists and objects alike, which lets items() use one cast for both kinds. `cls` stays null
// for a list.
struct ItemsPayload : Value::Payload {
  std::vector<Value> items;
  std::shared_ptr<const ClassDef> cls;  // kObject
};
// A vector of pairs rather than a map, so entries keep their order and duplicate keys survive.
struct EntriesPayload : Value::Payload {
  std::vector<std::pair<Value, Value>> entries;
};

}  // namespace

namespace {

// These stand in for absent content. Accessors return references, so the fallbacks need static
// storage; a local empty object would dangle.
const std::string kEmptyText;
// Not all zeros: the default fields give 1970-01-01 00:00:00, local time.
const DateTime kZeroTime;
const std::vector<Value> kNoItems;
const std::vector<std::pair<Value, Value>> kNoEntries;
const ClassDef kNoClass;
const std::shared_ptr<const ClassDef> kNoClassPtr;

// make_shared records how to destroy the concrete P in the control block. The pointer can
// therefore be converted to the base Payload and still free the string or vector inside, though
// the base has no virtual destructor. A raw `new` stored through a base pointer would lose that.
template <class P>
std::shared_ptr<P> NewPayload() {
  return std::make_shared<P>();
}

// Parses optional sign and decimal digits into a 64-bit pattern. Returns 0 when it fits int64,
// 1 when it fits uint64 only, 2 when it is out of 64 bits or not a number.
int ParseLong(std::string_view s, int64_t* out) {
  bool neg = false;
  size_t i = 0;
  // A sign is consumed here, so a lone "-" reaches the next test as an empty number and also reads
  // as 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {
    *out = 0;
    return 0;  // an empty number reads as 0
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 2;
    unsigned d = s[i] - '0';
    // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 passes and
    // gives 18446744073709551615, the largest uint64; the digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 2;
    v = v * 10 + d;
  }
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // is accepted. Negating in uint64_t below keeps that case free of signed overflow. Anything
    // lower counts as out of range, even when its magnitude fits uint64.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return 2;
    *out = static_cast<int64_t>(0 - v);
    return 0;
  }
  *out = static_cast<int64_t>(v);
  // For 9223372036854775808 the result is 1 and `*out` holds the wrapped bit pattern, the lowest
  // int64.
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 1 : 0;
}

}  // namespace

// Fields outside their usual range are normalised by the C library, so month 13 becomes January of
// the next year. A failed conversion gives -1, which is also the valid result for the second
// before the epoch.
int64_t DateTime::UnixSeconds() const {
  std::tm tm{};
  // `tm` counts years from 1900 and months from 0, while DateTime holds both as written.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative flag makes mktime work out itself whether daylight saving time applies; 0 would
  // shift summer times by the offset in zones that have it.
  tm.tm_isdst = -1;
  return utc ? static_cast<int64_t>(timegm(&tm)) : static_cast<int64_t>(mktime(&tm));
}

Value Value::Empty() {
  Value v;
  v.kind_ = Kind::kEmpty;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.i_ = i;
  if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
    v.kind_ = Kind::kInt;
  } else {
    // A long carries its decimal text besides the number, because text(), the debug form and
    // Writer take the digits from there. Int(2147483648) is the first positive value to come this
    // way.
    v.kind_ = Kind::kLong;
    auto p = NewPayload<TextPayload>();
    p->text = std::to_string(i);
    v.p_ = std::move(p);
  }
  return v;
}

// Values that fit int64 go through Int, so a number gets the same kind and form from either
// factory and compares equal. Larger ones keep the wrapped pattern: 18446744073709551615 is stored
// as -1 with the form kUnsigned.
Value Value::Uint(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Int(static_cast<int64_t>(u));
  }
  Value v;
  v.kind_ = Kind::kLong;
  v.long_form_ = kUnsigned;
  v.i_ = static_cast<int64_t>(u);
  auto p = NewPayload<TextPayload>();
  // Printed from `u`, since the wrapped `i_` would come out negative.
  p->text = std::to_string(u);
  v.p_ = std::move(p);
  return v;
}

// The text is kept exactly as given, with its plus sign or leading zeros. A small number stays
// kLong here, so LongText("5") does not equal Int(5).
Value Value::LongText(std::string digits) {
  Value v;
  v.kind_ = Kind::kLong;
  int64_t n = 0;
  int form = ParseLong(digits, &n);
  // The cast relies on ParseLong's results 0, 1 and 2 matching the order of kSigned, kUnsigned and
  // kBig; change both together.
  v.long_form_ = static_cast<LongForm>(form);
  // ParseLong leaves its output untouched when it returns 2, so a big number, or text that is no
  // number, reads as 0 through int_value().
  v.i_ = form == kBig ? 0 : n;
  auto p = NewPayload<TextPayload>();
  p->text = std::move(digits);
  v.p_ = std::move(p);
  return v;
}

Value Value::Double(double d) {
  Value v;
  // The number is stored for infinities too, since its sign is all that tells the two apart.
  v.d_ = d;
  v.kind_ = std::isnan(d) ? Kind::kNaN : std::isinf(d) ? Kind::kInfinity : Kind::kDouble;
  return v;
}

// The text is for callers of text() alone: equality, the debug form and Writer use `d`.
Value Value::DoubleText(double d, std::string text) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  auto p = NewPayload<TextPayload>();
  p->text = std::move(text);
  v.p_ = std::move(p);
  return v;
}

Value Value::String(std::string s) {
  // The empty text has its own kind and no payload; text() answers it with the static empty
  // string.
  if (s.empty()) return Empty();
  return StringOfKind(Utf16Length(s) == 1 ? Kind::kChar : Kind::kString, std::move(s));
}

// The kind is taken on trust and must be one that HasTextPayload lists, or text() would return an
// empty string. Content is not normalised: an empty text given as kString stays kString and does
// not equal Empty().
Value Value::StringOfKind(Kind kind, std::string s) {
  Value v;
  v.kind_ = kind;
  auto p = NewPayload<TextPayload>();
  p->text = std::move(s);
  v.p_ = std::move(p);
  return v;
}

Value Value::Bytes(std::string s) { return StringOfKind(Kind::kBytes, std::move(s)); }
Value Value::Guid(std::string s) { return StringOfKind(Kind::kGuid, std::move(s)); }

Value Value::Time(DateTime t) {
  Value v;
  v.kind_ = Kind::kDateTime;
  auto p = NewPayload<TimePayload>();
  p->time = t;
  v.p_ = std::move(p);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  auto p = NewPayload<ItemsPayload>();
  p->items = std::move(items);
  v.p_ = std::move(p);
  return v;
}

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.kind_ = Kind::kMap;
  auto p = NewPayload<EntriesPayload>();
  p->entries = std::move(entries);
  v.p_ = std::move(p);
  return v;
}

// `cls` may be null, in which case class_def() gives an empty definition. The number of fields is
// not compared with the class, so code that pairs names with values must check both sizes.
Value Value::Object(std::shared_ptr<const ClassDef> cls, std::vector<Value> fields) {
  Value v;
  v.kind_ = Kind::kObject;
  auto p = NewPayload<ItemsPayload>();
  p->cls = std::move(cls);
  p->items = std::move(fields);
  v.p_ = std::move(p);
  return v;
}

bool Value::IsInteger() const {
  return kind_ == Kind::kInt || (kind_ == Kind::kLong && long_form_ != kBig);
}

// This is the guard for the cast in text(), so a new kind that stores a TextPayload must be added
// here. The null test matters for kDouble, which has a payload only when built by DoubleText.
bool Value::HasTextPayload() const {
  switch (kind_) {
    case Kind::kLong:
    case Kind::kDouble:
    case Kind::kChar:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kGuid:
      return p_ != nullptr;
    default:
      return false;
  }
}

// The reference points into the shared payload and stays valid while some Value still holds it;
// the other reference accessors behave alike.
const std::string& Value::text() const {
  return HasTextPayload() ? static_cast<const TextPayload*>(p_.get())->text : kEmptyText;
}
const DateTime& Value::time() const {
  return kind_ == Kind::kDateTime && p_ ? static_cast<const TimePayload*>(p_.get())->time
                                        : kZeroTime;
}
const std::vector<Value>& Value::items() const {
  return (kind_ == Kind::kList || kind_ == Kind::kObject) && p_
             ? static_cast<const ItemsPayload*>(p_.get())->items
             : kNoItems;
}
const std::vector<std::pair<Value, Value>>& Value::entries() const {
  return kind_ == Kind::kMap && p_ ? static_cast<const EntriesPayload*>(p_.get())->entries
                                   : kNoEntries;
}
const std::shared_ptr<const ClassDef>& Value::class_ptr() const {
  return kind_ == Kind::kObject && p_ ? static_cast<const ItemsPayload*>(p_.get())->cls
                                      : kNoClassPtr;
}
const ClassDef& Value::class_def() const {
  const auto& c = class_ptr();
  return c ? *c : kNoClass;
}

// Applies to payloads of all kinds. The address identifies content only while the payload lives,
// since a later allocation may reuse it, so whoever stores it must also keep a copy of the value.
const void* Value::SharedIdentity() const {
  return p_ != nullptr && p_.use_count() > 1 ? p_.get() : nullptr;
}

size_t Value::PayloadCost(Kind kind, size_t text_size) {
  // What make_shared allocates (the payload and its counts), and a text's own buffer when it is
  // too long to be kept inside the string.
  constexpr size_t kCounts = 16;
  switch (kind) {
    // Counts the container's own payload, not the buffer of its vector or the elements in it.
    case Kind::kList:
    case Kind::kObject:
      return sizeof(ItemsPayload) + kCounts;
    case Kind::kMap:
      return sizeof(EntriesPayload) + kCounts;
    case Kind::kDateTime:
      return sizeof(TimePayload) + kCounts;
    default:
      // A text of 15 bytes adds nothing, one of 16 adds 17: the bytes and the closing null.
      return sizeof(TextPayload) + kCounts + (text_size > 15 ? text_size + 1 : 0);
  }
}

// A linear search in stored order, so the first of several equal keys wins. Bytes keys do not
// match, even with the same content. The pointer leads into the shared payload and must not
// outlive it.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : entries()) {
    if (k.IsText() && k.text() == key) return &v;
    if (k.kind() == Kind::kEmpty && key.empty()) return &v;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are never converted for comparison: Int(1) and Double(1) differ.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
    case Value::Kind::kEmpty:
    case Value::Kind::kNaN:
      return true;
    case Value::Kind::kBool:
      return a.b_ == b.b_;
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kLong:
      // Longs within 64 bits compare by number, so "+5" equals "5"; bigger ones compare by text,
      // where a leading zero makes a difference. The form has to match too, because
      // 18446744073709551615 and -1 share one bit pattern.
      return a.long_form_ == b.long_form_ &&
             (a.long_form_ == Value::kBig ? a.text() == b.text() : a.i_ == b.i_);
    case Value::Kind::kDouble:
    case Value::Kind::kInfinity:
      return a.d_ == b.d_;
    case Value::Kind::kChar:
    case Value::Kind::kString:
    case Value::Kind::kBytes:
    case Value::Kind::kGuid:
      return a.text() == b.text();
    case Value::Kind::kDateTime:
      // Compares every field, fraction_digits included, so one moment read with 3 and with 6
      // fraction digits gives two unequal values.
      return a.time() == b.time();
    case Value::Kind::kList:
      return a.items() == b.items();
    case Value::Kind::kMap:
      return a.entries() == b.entries();
    case Value::Kind::kObject:
      // Classes compare by content rather than by pointer, so objects with separately built
      // definitions can be equal.
      return a.class_def().name == b.class_def().name &&
             a.class_def().fields == b.class_def().fields && a.items() == b.items();
  }
  return false;
}

namespace {

// The rank of a key's Go type when keys of several types are printed together: nil, bool, int,
// float64, string, then the rest, which keep their order.
int KeyRank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return 1;
    case Value::Kind::kInt:
      return 2;
    case Value::Kind::kDouble:
    case Value::Kind::kNaN:
    case Value::Kind::kInfinity:
      return 3;
    case Value::Kind::kEmpty:
    case Value::Kind::kChar:
    case Value::Kind::kString:
    case Value::Kind::kGuid:
      return 4;
    // Longs land here as well, so they print after the texts and in stored order.
    default:
      return 5;
  }
}

// The order Go's printer gives map keys: numbers by value (NaN first), texts by their bytes,
// false before true; keys of other types stay in the order they came.
bool KeyLess(const Value& a, const Value& b) {
  const int ra = KeyRank(a), rb = KeyRank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1:
      return !a.bool_value() && b.bool_value();
    case 2:
      return a.int_value() < b.int_value();
    case 3: {
      const double x = a.double_value(), y = b.double_value();
      // A plain `<` is false both ways for NaN, which would make it equivalent to every number and
      // break the strict weak ordering the sort needs. Here NaN precedes all numbers and ties with
      // itself.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && !std::isnan(y);
      return x < y;
    }
    case 4:
      return a.text() < b.text();
    default:
      // Returning false both ways makes the keys equivalent, and the stable sort then keeps their
      // order.
      return false;
  }
}

}  // namespace

namespace {

// Appends the %v form of `v` to `out`; stops once `out` holds more than `limit` bytes (then
// false). Decoded values share their containers, so a small request can name a value whose
// written-out form is exponentially long: the limit keeps the text linear in what was read.
bool AppendDebug(const Value& v, std::string& out, size_t limit) {
  // Checked before each value, so the walk ends soon after the limit is passed. A single scalar
  // may still overshoot by its whole length, and open brackets stay unclosed; DebugString cuts the
  // text afterwards.
  if (out.size() > limit) return false;
  switch (v.kind()) {
    case Value::Kind::kList:
    case Value::Kind::kObject: {
      const bool list = v.kind() == Value::Kind::kList;
      out += list ? '[' : '{';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ' ';
        if (!AppendDebug(v.items()[i], out, limit)) return false;
      }
      out += list ? ']' : '}';
      break;
    }
    case Value::Kind::kMap: {
      // By ascending key, as Go prints maps.
      std::vector<const std::pair<Value, Value>*> sorted;
      // Sorts pointers, since the entries belong to an immutable shared payload and copying them
      // would be wasted work.
      sorted.reserve(v.entries().size());
      for (const auto& e : v.entries()) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
      out += "map[";
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ' ';
        if (!AppendDebug(sorted[i]->first, out, limit)) return false;
        out += ':';
        if (!AppendDebug(sorted[i]->second, out, limit)) return false;
      }
      out += ']';
      break;
    }
    default:
      out += v.ScalarDebugString();
  }
  return out.size() <= limit;
}

}  // namespace

std::string Value::DebugString() const {
  std::string out;
  // A form of exactly the limit passes whole; a longer one ends up three bytes over it, for the
  // dots.
  if (!AppendDebug(*this, out, kDebugStringLimit)) {
    out.resize(kDebugStringLimit);
    out += "...";
  }
  return out;
}

std::string Value::ScalarDebugString() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kEmpty:
      return "";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kLong:
      return text();
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      return FormatDouble(d_);
    case Kind::kChar:
    case Kind::kString:
    case Kind::kGuid:
      return text();
    case Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < text().size(); ++i) {
        if (i) out += ' ';
        // Without the cast a byte such as 0xFF would print as -1 where char is signed, not as 255.
        out += std::to_string(static_cast<unsigned char>(text()[i]));
      }
      return out + "]";
    }
    case Kind::kDateTime: {
      const DateTime& t = time();
      char buf[64];
      // The fraction and the zone are left out of this form.
      snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
               t.minute, t.second);
      return buf;
    }
    default:
      return "";
  }
}

// Steps from lead byte to lead byte. A character cut off at the end moves `i` past the size, which
// ends the loop without reading further. A stray continuation byte counts as one unit.
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i += 1;
      n += 1;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
      n += 1;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
      n += 1;
    } else if ((c & 0xF8) == 0xF0) {
      i += 4;
      // Characters of four bytes lie above U+FFFF and take a surrogate pair in UTF-16.
      n += 2;
    } else {
      i += 1;
      n += 1;
    }
  }
  return n;
}

bool IsValidUtf8(std::string_view s) { return ValidUtf16Length(s) >= 0; }

int64_t ValidUtf16Length(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  int64_t units = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy reads the word at any alignment; a pointer cast would not be allowed to.
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each byte, so byte order is irrelevant. One set bit sends
      // the next character to the code below, after which the fast loop is tried again.
      if (word & 0x8080808080808080ull) break;
      i += 8;
      units += 8;
    }
    // The fast loop may have consumed the whole text, as with 16 ASCII bytes, and `s[i]` would
    // then lie past the end.
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Either a continuation byte with no lead before it, or one of 0xF8 to 0xFF, which start no
      // character.
      return -1;
    }
    if (i + len > n) return -1;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return -1;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bit patterns alone admit more than UTF-8 does. This refuses overlong forms (C0 80
    // decodes to 0, which fits one byte), surrogates (ED A0 80 gives 0xD800) and numbers above
    // 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return -1;
    }
    i += len;
    units += len == 4 ? 2 : 1;
  }
  return units;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no closing null, so the length comes from the returned pointer.
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // By exponent: 100000 (5) stays plain and 1000000 (6) becomes "1e+06"; 0.0001 (-4) stays plain
  // and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {  // Go decides with precision 6 for the shortest form
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (ax < 10) out += '0';
    out += std::to_string(ax);
  } else if (exp < 0) {
    out += "0.";
    // For 0.05 the exponent is -2 and the digits are "5", so one zero goes between the point and
    // the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The exponent plus one is the number of digits before the point. 1200 has digits "12" and
    // length 4, so two zeros follow; 1234.5 has "12345" and is split after the fourth.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string Value::GoTypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    // A long has this name whatever its size, even where IsInteger() is true.
    case Kind::kLong:
      return "*big.Int";
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      return "float64";
    case Kind::kEmpty:
    case Kind::kChar:
    case Kind::kString:
    case Kind::kGuid:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kDateTime:
      return "time.Time";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[interface {}]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
  }
  return "interface {}";
}

}  // namespace lib::hprose
