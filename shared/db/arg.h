// The argument of a `?` placeholder: one value as the SQL layer binds it. Callers write
// db.Select("... WHERE id=?", {id}) and the braces build an `Args` from plain C++ values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace shared::db {

// An increment of a column in an update list: `BaseField` + `Val`, the updated column itself
// when `BaseField` is empty. It is never bound as a value.
struct IncVal {
  int64_t Val = 0;
  std::string BaseField;
};

class Arg {
 public:
  enum class Kind {
    kNull,    // SQL NULL
    kBool,    // bound as the integer 1 or 0
    kInt,     // signed, up to 64 bits
    kUint,    // unsigned, up to 64 bits
    kDouble,  // a 32-bit float is widened to 64 bits
    kText,    // a string: any bytes, NUL included
    kBytes,   // a byte list (BLOB); FullSQL refuses it
    kIncVal,  // only meaningful inside an update list
  };

  Arg() = default;
  Arg(std::nullptr_t) {}                              // NOLINT: implicit by design
  Arg(bool v) : kind_(Kind::kBool), i_(v ? 1 : 0) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Arg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> Arg(T v)
      : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}                            // NOLINT
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), s_(v ? v : "") {}         // NOLINT
  Arg(std::string v) : kind_(Kind::kText), s_(std::move(v)) {}                         // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}                               // NOLINT
  Arg(const std::vector<uint8_t>& v) : kind_(Kind::kBytes), s_(v.begin(), v.end()) {}  // NOLINT
  Arg(IncVal v) : kind_(Kind::kIncVal), i_(v.Val), s_(std::move(v.BaseField)) {}       // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}  // NOLINT
  // A char is neither a number nor a text here: write a string or an integer.
  Arg(char) = delete;

  // A byte list held in a string.
  static Arg Bytes(std::string v) {
    Arg a;
    a.kind_ = Kind::kBytes;
    a.s_ = std::move(v);
    return a;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool bool_value() const { return i_ != 0; }
  int64_t int_value() const { return i_; }        // kInt, kBool, kIncVal (the amount)
  uint64_t uint_value() const { return u_; }      // kUint
  double double_value() const { return d_; }      // kDouble
  const std::string& text() const { return s_; }  // kText, kBytes, kIncVal (the base column)
  IncVal inc() const { return IncVal{i_, s_}; }

  friend bool operator==(const Arg& a, const Arg& b) {
    return a.kind_ == b.kind_ && a.i_ == b.i_ && a.u_ == b.u_ &&
           (a.d_ == b.d_ || (a.d_ != a.d_ && b.d_ != b.d_)) && a.s_ == b.s_;
  }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
};

using Args = std::vector<Arg>;

// Go's type name of the value ("int64", "string", "[]uint8", "db.IncVal", ...) and its default
// text form (%v): what error texts and the statement print show.
std::string GoTypeName(const Arg& a);
std::string GoValueText(const Arg& a);
// A list as Go's %v writes []interface{}: "[1 abc <nil>]".
std::string GoListText(const Args& args);

}  // namespace shared::db
