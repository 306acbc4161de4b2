// Text helpers of the SQL layer: text-to-number conversions with defaults, character cuts,
// quoting, number-to-text forms and FullSQL, which writes a statement's arguments into its text
// for display. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "shared/db/arg.h"

namespace shared::db {

// Decimal text to number. Signed forms accept one leading "+" or "-", unsigned forms none; no
// base prefixes, no blanks. A text that is not a number or does not fit the range gives `def`.
int8_t Atoi8(std::string_view s, int8_t def = 0);
int16_t Atoi16(std::string_view s, int16_t def = 0);
int64_t Atoi(std::string_view s, int64_t def = 0);
int32_t Atoi32(std::string_view s, int32_t def = 0);
int64_t Atoi64(std::string_view s, int64_t def = 0);
uint8_t AtoUi8(std::string_view s, uint8_t def = 0);
uint16_t AtoUi16(std::string_view s, uint16_t def = 0);
// Accepts 0 to 4294967295 only (the 32-bit range), although the result is full width.
uint64_t AtoUi(std::string_view s, uint64_t def = 0);
uint32_t AtoUi32(std::string_view s, uint32_t def = 0);
uint64_t AtoUi64(std::string_view s, uint64_t def = 0);

// A cut by characters (UTF-8; each invalid byte counts as one U+FFFD). With n characters: empty
// when n < start; a negative start counts from the end (0 when -start >= n); no length or 0 runs
// to the end; a positive length ends at min(start + length, n); a negative length takes the
// -length characters before start (before the end when start is 0), clamped at 0.
std::string Substr(std::string_view s, int64_t start, int64_t length = 0);

// Removes every single quote, then doubles every backslash.
std::string Quote(std::string_view s);

// Decimal forms. Floats are written in the shortest form without exponent; a 32-bit float is
// widened to 64 bits first (0.1f gives "0.10000000149011612").
std::string Itoa(int64_t v);
std::string I64toA(int64_t v);
std::string UitoA(uint64_t v);
std::string Ui32toA(uint32_t v);
std::string Ui64toA(uint64_t v);
std::string F32toA(float v);
std::string F64toA(double v);

template <class T>
T Ternary(bool cond, T when_true, T when_false) {
  return cond ? when_true : when_false;
}

// The statement with its arguments written in, for display only: it is never sent to the
// server. A statement without "?" comes back unchanged. Otherwise the text is cut at every "?"
// and behind each piece the next argument's literal is written while arguments remain: marks
// beyond the last argument disappear, one argument beyond the last mark follows the last piece
// and any further ones are left out.
// Literals: NULL, true/false, decimal integers, floats as F64toA, texts as 'Quote(text)'.
// A byte list or an increment fails with "invalid sql argument type: %v => %v (sql: %s)".
[[nodiscard]] std::expected<std::string, lib::Error> FullSQL(std::string_view sql,
                                                             const Args& args);

// True when `name` is a non-empty run of [A-Za-z0-9_.]: the only identifiers (table, schema,
// column, procedure names) the SQL layer writes into statement text.
bool IsIdentifier(std::string_view name);

}  // namespace shared::db
