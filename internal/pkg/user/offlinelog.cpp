/*
 * Adds rows to web_tlogofflinepay and sums a user's rows back into a map of amounts. The writer
 * reports failure by a log line and false, the reader by a returned error. The two meet only in
 * the table: what one inserts as dataid and value, the other adds up.
 */
#include "internal/pkg/user/offlinelog.h"

#include <memory>

#include "internal/pkg/user/values.h"
#include "shared/db/sql_builder.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace {

// Column names become part of the SQL text and cannot be bound, so only ASCII letters, digits,
// underscore and dot pass. An empty name is refused.
bool IsIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool InsertOfflineDataLog(shared::db::Database* db, uint64_t userid, int64_t dataid, int64_t amount,
                          const std::string& op_type, int64_t options,
                          const std::map<std::string, std::string>& ext) {
  auto fail = [&](const std::string& err) {
    shared::xlog::Errorf(
        "[InsertOfflineDataLog] SQL exec error: %s (userid: %d, dataid: %d, value: %d)", err,
        userid, dataid, amount);
    return false;
  };
  // All names are checked before the first use of the database, so one bad name means that nothing
  // is written.
  for (const auto& [name, text] : ext) {
    if (!IsIdentifier(name)) return fail("invalid column name: " + name);
  }
  if (!db) return fail("main database not opened");
  shared::db::SBValues values{{"userid", userid}, {"dataid", dataid}, {"value", amount},
                              {"type", op_type},  {"ext", op_type},   {"options", options},
                              {"opfrom", "kovo"}};
  for (const auto& [name, text] : ext) values.Add(name, text);
  auto r =
      shared::db::Insert()->Table("web_tlogofflinepay")->Value(std::move(values))->DB(db)->Exec();
  if (r.Err) return fail(r.Err->text());
  return true;
}

std::expected<void, lib::Error> FixDataByOfflineLog(shared::db::Database* db, uint64_t userid,
                                                    std::map<int64_t, int64_t>& values) {
  if (!db) return std::unexpected(lib::Error("main database not opened"));
  auto rows = shared::db::Select("dataid, value")
                  ->From("web_tlogofflinepay")
                  ->Where("userid=?")
                  ->DB(db)
                  ->QueryAllRow({userid});
  if (!rows) return std::unexpected(rows.error());
  std::unique_ptr<shared::db::Rows> cursor = std::move(*rows);
  // Closes the cursor on every way out of the loop. It is declared after `cursor`, so it runs
  // before the rows are freed.
  struct Closer {
    shared::db::Rows& rows;
    ~Closer() { rows.Close(); }
  } closer{*cursor};
  for (;;) {
    auto next = cursor->Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const auto& v = cursor->Values();
    if (v.size() < 2) return std::unexpected(lib::Error("sql: expected 2 destination arguments"));
    auto dataid = ScanInt64(v[0], cursor->IsNull(0), 0, "dataid");
    if (!dataid) return std::unexpected(dataid.error());
    auto value = ScanInt64(v[1], cursor->IsNull(1), 1, "value");
    if (!value) return std::unexpected(value.error());
    // Several rows may name one id and all of them count: an entry of 100 with rows of 500 and
    // -200 ends at 400.
    auto it = values.find(*dataid);
    if (it == values.end()) continue;
    // Added as unsigned numbers, where overflow wraps around instead of being undefined as it is
    // for signed ones.
    it->second =
        static_cast<int64_t>(static_cast<uint64_t>(it->second) + static_cast<uint64_t>(*value));
  }
}

}  // namespace kovo::user
