/*
 * Turns the loosely typed arguments of a procedure into SQL arguments and runs a select with them.
 * query passes each value through BindValue before it looks at the database, so an argument that
 * cannot be bound is reported even when db is null. A failure at either step ends in an error log
 * line and an empty result, which a caller cannot tell from a select that matched nothing.
 */
#include "internal/pkg/procs/query.h"

#include "internal/pkg/mask/mask.h"
#include "lib/gofmt/gofmt.h"
#include "shared/xlog/xlog.h"

namespace kovo::procs {

using lib::hprose::Value;
using Kind = Value::Kind;

std::expected<shared::db::Arg, std::string> BindValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return shared::db::Arg();
    case Kind::kBool:
      return shared::db::Arg(v.bool_value());
    case Kind::kInt:
      return shared::db::Arg(v.int_value());
    case Kind::kLong:
      // The signed form is tried first: 5 binds as an int64, while 2^63 is one too large for it
      // and binds unsigned.
      if (v.long_fits_int64()) return shared::db::Arg(v.int_value());
      if (v.long_fits_64()) return shared::db::Arg(v.uint_value());
      // Beyond 64 bits the digits go as a text, which the database reads as a number.
      return shared::db::Arg(v.text());
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      return shared::db::Arg(v.double_value());
    // kEmpty goes the way of the texts; kNull alone binds the default Arg.
    case Kind::kEmpty:
    case Kind::kChar:
    case Kind::kString:
    case Kind::kGuid:
      return shared::db::Arg(v.text());
    default:
      break;
  }
  // The value is shortened: a refused argument may carry personal data.
  return std::unexpected(lib::gofmt::Sprintf("invalid sql argument type: %v => %v", v.GoTypeName(),
                                             mask::ShortText(v.DebugString())));
}

Results query(shared::db::Database* db, std::string_view sql, const std::vector<Value>& args) {
  shared::db::Args bound;
  bound.reserve(args.size());
  for (const Value& v : args) {
    auto arg = BindValue(v);
    if (!arg) {
      shared::xlog::Errorf("[Procedure] failed to fill sql params : %s",
                           lib::gofmt::Sprintf("%s (sql: %s)", arg.error(), sql));
      return {};
    }
    bound.push_back(std::move(*arg));
  }
  if (!db) {
    shared::xlog::Errorf("[Procedure] %s : %s", sql, "database undefined");
    return {};
  }
  auto rows = db->Select(sql, bound);
  if (!rows) {
    shared::xlog::Errorf("[Procedure] %s : %s", sql, rows.error().text());
    return {};
  }
  return std::move(*rows);
}

}  // namespace kovo::procs
