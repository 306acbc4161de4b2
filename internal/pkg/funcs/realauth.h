// The real-name check: an ID-card number and a name, checked against the real-name table
// sensitive.realauth of the main database (number and name stored encrypted) and, when an API code
// is configured, against the outside ID-card verification API. Keeps no state of its own; safe
// from any number of call tasks. Nothing here writes the number, the name or the API code to a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/db/db.h"

namespace kovo::funcs {

// What one check reads of the configuration.
struct RealAuthSettings {
  std::string sensitive_key;  // the 32-character AES key; another length fails every check
  std::string appcode;        // empty: no outside check
  std::string api_url;        // scheme, host and port of the API
  int64_t timeout_seconds = 10;
  uint64_t max_body = 1 << 20;  // a longer reply is a transport failure
};

// The answer for an empty (after trimming) name and for a number that fails IsIDCard.
inline constexpr char kIdcardFormatError[] = R"({"status":1,"msg":"idcard format error"})";
inline constexpr char kRealnameEmpty[] = R"({"status":1,"msg":"realname empty"})";

// The check on `main`, the main database, with the live settings: one JSON text.
std::string RealAuth(shared::db::Database* main, std::string idcard, std::string realname);

// The check on `db` (null: every query fails) with `settings`: the input refusals, then
// realNameAuth.
std::string RealAuthWith(shared::db::Database* db, const RealAuthSettings& settings,
                         std::string_view idcard, std::string_view realname);

}  // namespace kovo::funcs
