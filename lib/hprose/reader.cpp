/*
 * Turns Hprose bytes into `Value` trees by recursive descent: the tag byte picks a branch in
 * `ReadTagged`, and containers call it again for what they hold, one level deeper. A value that
 * can be referred to takes its index with `Track` before its contents are read and is stored with
 * `Fill` once whole, which is what `ReadRef` relies on. Memory is charged to a budget along the
 * way, which may draw on a pool shared between requests. Failures travel as `DecodeError`, and
 * neither the position nor the tables are rolled back.
 */
#include "lib/hprose/reader.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace lib::hprose {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Makes no checks: the caller must have verified that the `n` characters exist and are digits.
// From "20240131", at 4 and n 2 give 1.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// Adds first and checks after, so two threads cannot both pass on the same remaining room. The
// loser backs its bytes out, though until then another caller may be refused because of them.
// Relaxed order is enough since only the counter itself is shared.
bool DecodePool::Take(size_t n) {
  size_t held = held_.fetch_add(n, std::memory_order_relaxed) + n;
  if (held <= limit_.load(std::memory_order_relaxed)) return true;
  held_.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void DecodeBudget::Charge(size_t n) {
  // The pool is taken in steps, so that it is touched once per step, not once per value.
  constexpr size_t kPoolStep = size_t{64} << 10;
  used_ += n;
  if (used_ > limit_) throw DecodeError("request too large to decode");
  if (pool_ != nullptr && used_ > taken_) {
    // Rounds the shortfall up to whole steps: with 70000 used and nothing taken, two steps (131072
    // bytes) are taken, and the pool is left alone until use passes that.
    size_t step = (used_ - taken_ + kPoolStep - 1) / kPoolStep * kPoolStep;
    if (!pool_->Take(step)) throw DecodeError("too many requests being decoded at once");
    // Raised only after the pool agreed, so the destructor gives back exactly what was taken even
    // when a charge throws.
    taken_ += step;
  }
}

void Reader::Fail(const std::string& text) const { throw DecodeError(text); }

char Reader::Next() {
  if (pos_ >= data_.size()) Fail("unexpected end of data");
  return data_[pos_++];
}

// Converts only `DecodeError`; other exceptions, such as a failed allocation, pass through. After
// an error the position stays where reading stopped, so the reader cannot simply carry on with the
// next value.
std::expected<Value, lib::Error> Reader::ReadValue() {
  try {
    return Read();
  } catch (const DecodeError& e) {
    return std::unexpected(lib::Error(e.what()));
  }
}

Value Reader::Read() { return ReadTagged(Next(), 0); }

// An `s` read here takes a reference index just as in `ReadTagged`, so it shifts the indexes of
// later values until `Reset`; `u` and `e` take none.
std::string Reader::ReadText() {
  char tag = Next();
  switch (tag) {
    case 's':
      return ReadString(true).text();
    case 'u':
      return ReadUtf16Units(1, true);
    case 'e':
      return std::string();
    case 'r': {
      Value v = ReadRef();
      if (!v.IsText()) Fail("reference to a value that is not a text");
      return v.text();
    }
    default:
      Fail(std::string("Unexpected serialize tag '") + tag + "' in stream");
  }
}

// The result is a view into the input, not a copy. On failure the position does not move.
std::string_view Reader::ReadUntil(char end) {
  size_t start = pos_;
  // One more than the longest number, to leave room for the terminator: 512 characters followed by
  // `end` are accepted.
  size_t limit = std::min(data_.size(), pos_ + kMaxNumberLength + 1);
  for (size_t i = pos_; i < limit; ++i) {
    if (data_[i] == end) {
      pos_ = i + 1;
      return data_.substr(start, i - start);
    }
  }
  if (limit == data_.size()) Fail("unexpected end of data");
  Fail("number too long");
}

// Callers pass a limit drawn from the bytes left, so a short input cannot claim a huge count and
// have memory reserved for it.
size_t Reader::ReadCount(char end, size_t limit) {
  std::string_view s = ReadUntil(end);
  size_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) Fail(std::string("bad length or count '") + std::string(s) + "'");
    v = v * 10 + static_cast<size_t>(c - '0');
    // Checked after each digit, so the value cannot overflow however many digits follow: "120"
    // against a limit of 50 goes 1, 12, 120 and fails there.
    if (v > limit) Fail("length or count past the end of data");
  }
  return v;
}

// Must run before any nested value is read, because indexes follow the order of the tags, not the
// order in which values are completed. The empty entry holds the place until `Fill`; both tables
// grow together so one index serves both.
size_t Reader::Track() {
  Charge(sizeof(Value));
  refs_.emplace_back();
  pending_.push_back(false);
  return refs_.size() - 1;
}

Value Reader::ReadTagged(char tag, int depth) {
  switch (tag) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // The tag is the whole value; no terminator follows.
      return Value::Int(tag - '0');
    case 'i': {
      std::string_view s = ReadUntil(';');
      Value v = Value::LongText(std::string(s));
      if (!v.long_fits_int64()) Fail("integer out of range '" + std::string(s) + "'");
      for (size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0; i < s.size(); ++i) {
        if (!IsDigit(s[i])) Fail("bad integer '" + std::string(s) + "'");
      }
      // Only the number is kept, not its text, so nothing is charged, unlike `l` below.
      return Value::Int(v.int_value());
    }
    case 'l': {
      std::string_view s = ReadUntil(';');
      size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      for (; i < s.size(); ++i) {
        if (!IsDigit(s[i])) Fail("bad long integer '" + std::string(s) + "'");
      }
      // A long keeps its digits as text, so it is charged by length.
      Charge(Value::PayloadCost(Value::Kind::kLong, s.size()));
      return Value::LongText(std::string(s));
    }
    case 'd': {
      std::string text(ReadUntil(';'));
      if (text.empty()) Fail("bad double ''");
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(text.c_str(), &end);
      // `strtod` stops at the first character it cannot use, so "1.5x" is refused because the end
      // falls short. The text was copied because `strtod` needs a terminating zero, which a view
      // lacks.
      if (end != text.c_str() + text.size()) Fail("bad double '" + text + "'");
      Value v = Value::DoubleText(d, std::move(text));
      // Charged only when the value still carries its text.
      if (!v.text().empty()) Charge(Value::PayloadCost(Value::Kind::kDouble, v.text().size()));
      return v;
    }
    case 'N':
      return Value::Double(std::numeric_limits<double>::quiet_NaN());
    case 'I': {
      char sign = Next();
      if (sign != '+' && sign != '-')
        Fail(std::string("Tag '+-' expected, but '") + sign + "' found in stream");
      return Value::Double(sign == '+' ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity());
    }
    case 't':
      return Value::Bool(true);
    case 'f':
      return Value::Bool(false);
    case 'n':
      return Value::Null();
    case 'e':
      return Value::Empty();
    case 'u': {
      // No `Track` here: a single character takes no reference index.
      std::string c = ReadUtf16Units(1, true);
      Charge(Value::PayloadCost(Value::Kind::kChar, c.size()));
      return Value::StringOfKind(Value::Kind::kChar, std::move(c));
    }
    case 's':
      return ReadString(true);
    case 'b':
      return ReadBytes();
    case 'g':
      return ReadGuid();
    case 'D':
    case 'T':
      return ReadDateTime(tag);
    case 'a':
      // Bounds the recursion, and with it the call stack. The outermost value has depth 0, so 512
      // nested containers pass and the 513th is refused.
      if (depth >= kMaxDepth) Fail("nesting deeper than 512 levels");
      return ReadList(depth + 1);
    case 'm':
      if (depth >= kMaxDepth) Fail("nesting deeper than 512 levels");
      return ReadMap(depth + 1);
    case 'c':
      if (depth >= kMaxDepth) Fail("nesting deeper than 512 levels");
      // A class definition uses a level of its own, so an object written right after its class
      // costs two.
      return ReadClassThenObject(depth + 1);
    case 'o':
      if (depth >= kMaxDepth) Fail("nesting deeper than 512 levels");
      return ReadObject(depth + 1);
    case 'r':
      return ReadRef();
    default:
      Fail(std::string("Unexpected serialize tag '") + tag + "' in stream");
  }
}

// Lengths count UTF-16 units while the data is UTF-8, so the byte length is found by walking the
// lead bytes. Characters of 1 to 3 bytes count one unit and those of 4 bytes count two, a
// surrogate pair: one character each of 2, 3 and 4 bytes makes 9 bytes but 4 units.
std::string Reader::ReadUtf16Units(size_t units, bool one_char) {
  size_t start = pos_;
  size_t i = pos_;
  const size_t n = data_.size();
  while (units > 0) {
    if (i >= n) Fail("string length past the end of data");
    unsigned char c = data_[i];
    size_t len;
    size_t count = 1;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      count = one_char ? 1 : 2;
    } else {
      Fail("bad UTF-8 encoding");
    }
    // A length that ends in the middle of a surrogate pair is refused.
    if (count > units) Fail("wrong UTF-16 length of string");
    if (i + len > n) Fail("string length past the end of data");
    i += len;
    units -= count;
  }
  pos_ = i;
  return std::string(data_.substr(start, i - start));
}

Value Reader::ReadString(bool track) {
  size_t index = track ? Track() : 0;
  size_t units = ReadCount('"', data_.size() - pos_);
  std::string s = ReadUtf16Units(units);
  // Also proves the length: a count too small stops on a character of the text instead of the
  // quote.
  if (Next() != '"') Fail("wrong UTF-16 length of string");
  if (!s.empty()) Charge(Value::PayloadCost(Value::Kind::kString, s.size()));
  // An empty string becomes the same value as the `e` tag, yet still holds its reference index.
  Value v = s.empty() ? Value::Empty() : Value::StringOfKind(Value::Kind::kString, std::move(s));
  if (track) Fill(index, v);
  return v;
}

Value Reader::ReadBytes() {
  size_t index = Track();
  size_t len = ReadCount('"', data_.size() - pos_);
  // The limit above was taken before the digits and the quote were consumed, so it is too loose.
  // In `b5"abc"` the count 5 passes against 6 bytes left, but only 4 remain here.
  if (len > data_.size() - pos_) Fail("bytes length past the end of data");
  Charge(Value::PayloadCost(Value::Kind::kBytes, len));
  Value v = Value::Bytes(std::string(data_.substr(pos_, len)));
  pos_ += len;
  if (Next() != '"') Fail("bytes not closed");
  Fill(index, v);
  return v;
}

Value Reader::ReadGuid() {
  size_t index = Track();
  if (Next() != '{') Fail("bad GUID");
  // 36 characters and the closing brace.
  if (data_.size() - pos_ < 37) Fail("unexpected end of data");
  Charge(Value::PayloadCost(Value::Kind::kGuid, 36));
  std::string g(data_.substr(pos_, 36));
  pos_ += 36;
  if (Next() != '}') Fail("bad GUID");
  Value v = Value::Guid(std::move(g));
  Fill(index, v);
  return v;
}

Value Reader::ReadDateTime(char tag) {
  size_t index = Track();
  DateTime t;
  // Has to run before `Digits`, which trusts its range.
  auto need_digits = [&](size_t n) {
    if (data_.size() - pos_ < n) Fail("unexpected end of data");
    for (size_t i = pos_; i < pos_ + n; ++i) {
      if (!IsDigit(data_[i])) Fail("bad date or time");
    }
  };
  // The byte after each part decides what comes next. `D20240131T093000.250Z` reads the date, then
  // `T` and the time, then `.` and the fraction, then `Z` for UTC; `;` ends a value that is not
  // UTC.
  if (tag == 'D') {
    need_digits(8);
    t.year = Digits(data_, pos_, 4);
    t.month = Digits(data_, pos_ + 4, 2);
    t.day = Digits(data_, pos_ + 6, 2);
    pos_ += 8;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) Fail("bad date or time");
    tag = Next();
  } else {
    t.has_date = false;
    tag = 'T';
  }
  if (tag == 'T') {
    t.has_time = true;
    need_digits(6);
    t.hour = Digits(data_, pos_, 2);
    t.minute = Digits(data_, pos_ + 2, 2);
    t.second = Digits(data_, pos_ + 4, 2);
    pos_ += 6;
    // Second 60 is allowed for leap seconds.
    if (t.hour > 23 || t.minute > 59 || t.second > 60) Fail("bad date or time");
    tag = Next();
    if (tag == '.') {
      size_t n = 0;
      while (pos_ + n < data_.size() && IsDigit(data_[pos_ + n]) && n < 10) ++n;
      // The scan stops at ten digits, enough to tell that a fraction is longer than nine.
      if (n != 3 && n != 6 && n != 9) Fail("bad date or time");
      int64_t frac = 0;
      for (size_t i = 0; i < n; ++i) frac = frac * 10 + (data_[pos_ + i] - '0');
      // Scales to nanoseconds: "250" becomes 250000000.
      for (size_t i = n; i < 9; ++i) frac *= 10;
      t.nanosecond = static_cast<int32_t>(frac);
      t.fraction_digits = static_cast<int>(n);
      pos_ += n;
      tag = Next();
    }
  }
  if (tag == 'Z') {
    t.utc = true;
  } else if (tag != ';') {
    Fail(std::string("Tag ';Z' expected, but '") + tag + "' found in stream");
  }
  Charge(Value::PayloadCost(Value::Kind::kDateTime));
  Value v = Value::Time(t);
  Fill(index, v);
  return v;
}

Value Reader::ReadList(int depth) {
  size_t index = Track();
  // Until `Fill`, a reference to this list from inside it is refused, so values cannot form
  // cycles.
  pending_[index] = true;
  size_t n = ReadCount('{', data_.size() - pos_);
  // Charged before the reserve, so an oversized count fails without allocating.
  Charge(Value::PayloadCost(Value::Kind::kList) + n * sizeof(Value));
  std::vector<Value> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(ReadTagged(Next(), depth));
  char end = Next();
  if (end != '}') Fail(std::string("Tag '}' expected, but '") + end + "' found in stream");
  Value v = Value::List(std::move(items));
  Fill(index, v);
  return v;
}

Value Reader::ReadMap(int depth) {
  size_t index = Track();
  pending_[index] = true;
  // An entry takes at least two bytes, one for the key and one for the value, hence half of what
  // is left.
  size_t n = ReadCount('{', (data_.size() - pos_) / 2);
  Charge(Value::PayloadCost(Value::Kind::kMap) + n * sizeof(std::pair<Value, Value>));
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Key and value are read in separate statements because the order of evaluating function
    // arguments is unspecified, and the key comes first in the data.
    Value k = ReadTagged(Next(), depth);
    Value v = ReadTagged(Next(), depth);
    entries.emplace_back(std::move(k), std::move(v));
  }
  char end = Next();
  if (end != '}') Fail(std::string("Tag '}' expected, but '") + end + "' found in stream");
  Value v = Value::Map(std::move(entries));
  Fill(index, v);
  return v;
}

// The class takes a number in `classes_`, not a reference index, but its field names read as `s`
// do take one: inside a list at 0, a class with two such fields puts its first object at 3.
Value Reader::ReadClassThenObject(int depth) {
  auto cls = std::make_shared<ClassDef>();
  size_t units = ReadCount('"', data_.size() - pos_);
  cls->name = ReadUtf16Units(units);
  if (Next() != '"') Fail("wrong UTF-16 length of class name");
  size_t n = ReadCount('{', data_.size() - pos_);
  Charge(sizeof(ClassDef) + 16 + cls->name.size() + n * sizeof(std::string) +
         sizeof(std::shared_ptr<const ClassDef>));
  cls->fields.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    cls->fields.push_back(ReadText());
    Charge(cls->fields.back().size());
  }
  char end = Next();
  if (end != '}') Fail(std::string("Tag '}' expected, but '") + end + "' found in stream");
  // Added before the next value is read, since that object looks its class up by number.
  classes_.push_back(std::move(cls));
  // A class definition is always followed by a value (an object of it).
  return ReadTagged(Next(), depth);
}

Value Reader::ReadObject(int depth) {
  size_t index = Track();
  pending_[index] = true;
  size_t k = ReadCount('{', data_.size() - pos_);
  if (k >= classes_.size()) Fail("class index " + std::to_string(k) + " not defined");
  // Holds its own pointer: reading the fields may define further classes and move the elements of
  // `classes_`.
  std::shared_ptr<const ClassDef> cls = classes_[k];
  // The number of fields comes from the class, not from this object's bytes, so a few bytes can
  // ask for many fields; the charge bounds that.
  Charge(Value::PayloadCost(Value::Kind::kObject) + cls->fields.size() * sizeof(Value));
  std::vector<Value> fields;
  fields.reserve(cls->fields.size());
  for (size_t i = 0; i < cls->fields.size(); ++i) fields.push_back(ReadTagged(Next(), depth));
  char end = Next();
  if (end != '}') Fail(std::string("Tag '}' expected, but '") + end + "' found in stream");
  Value v = Value::Object(std::move(cls), std::move(fields));
  Fill(index, v);
  return v;
}

Value Reader::ReadRef() {
  // The limit only keeps the number from overflowing; the next line does the real range check.
  size_t k = ReadCount(';', std::numeric_limits<uint32_t>::max());
  if (k >= refs_.size()) Fail("reference index " + std::to_string(k) + " out of range");
  if (pending_[k]) Fail("reference to a value still being read");
  // A reference to a text counts the text again: whoever writes or converts the values copies
  // it. A container is written once and referred to after (see Writer).
  const Value& v = refs_[k];
  if (v.kind() != Value::Kind::kList && v.kind() != Value::Kind::kMap &&
      v.kind() != Value::Kind::kObject) {
    // A 2000-byte text costs 2000 more for each `r` that names it, though the reference itself is
    // only a few bytes of input.
    Charge(v.kind() == Value::Kind::kDateTime ? sizeof(DateTime) : v.text().size());
  }
  return v;
}

}  // namespace lib::hprose
