/*
 * Turns the loosely typed arguments of a call into C++ values. Each accessor fetches its value
 * through At, returns the default for a missing position, then tests the accepted kinds in turn
 * and falls back to the default again. Parsing is left to the shared number helpers, and nothing
 * here changes the stored values.
 */
#include "internal/pkg/procs/params.h"

#include "shared/utils/utils.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;
using Kind = Value::Kind;

// The texts a text accessor takes: `s`, `u`, `e` and a guid, which callers' values read as its
// text (bytes are another kind).
bool IsPlainText(const Value& v) { return v.IsText(); }

}  // namespace

int64_t Params::IntWD(size_t i, int64_t def) const {
  const Value* v = At(i);
  if (!v) return def;
  if (v->kind() == Kind::kInt) return v->int_value();
  // The default does not reach the parser: IntWD(0, 5) gives 5 for a missing value but 0 for the
  // text "abc".
  if (IsPlainText(*v)) return shared::utils::Atoi(v->text(), 0);
  return def;
}

int8_t Params::Int8WD(size_t i, int8_t def) const {
  const Value* v = At(i);
  if (!v || !IsPlainText(*v)) return def;
  // Masking keeps the low byte, which is then read as signed: "200" gives -56 and "300" gives 44.
  return static_cast<int8_t>(static_cast<uint64_t>(shared::utils::Atoi(v->text(), 0)) & 0xFF);
}

int64_t Params::Int64WD(size_t i, int64_t def) const {
  const Value* v = At(i);
  if (!v || !IsPlainText(*v)) return def;
  return shared::utils::Atoi64(v->text(), 0);
}

float Params::Float32WD(size_t i, float def) const {
  const Value* v = At(i);
  if (!v) return def;
  if (v->kind() == Kind::kInt) return static_cast<float>(v->int_value());
  if (IsPlainText(*v)) return shared::utils::Atof(v->text(), 0);
  return def;
}

double Params::Float64WD(size_t i, double def) const {
  const Value* v = At(i);
  if (!v) return def;
  // NaN and infinity are kinds of their own, so they need their own cases to avoid the default.
  switch (v->kind()) {
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      return v->double_value();
    case Kind::kInt:
      return static_cast<double>(v->int_value());
    default:
      break;
  }
  if (IsPlainText(*v)) return shared::utils::Atof64(v->text(), 0);
  return def;
}

bool Params::BoolWD(size_t i, bool def) const {
  const Value* v = At(i);
  if (!v || v->kind() != Kind::kBool) return def;
  return v->bool_value();
}

std::string Params::StringWD(size_t i, std::string def) const {
  const Value* v = At(i);
  if (!v) return def;
  if (v->kind() == Kind::kInt) return std::to_string(v->int_value());
  if (IsPlainText(*v)) return v->text();
  return def;
}

}  // namespace kovo::procs
