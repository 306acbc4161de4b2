/*
 * Answers a check with one JSON text, status 0 for success and 1 for failure. RealAuthWith refuses
 * malformed input, then realNameAuth encrypts both texts and looks the number up by its
 * ciphertext. From there the stored row answers, or idCardCert asks the API and stores a verified
 * reply, or, without an API code, the data read from the number itself is inserted unverified. No
 * lock spans the lookup and the insert: an insert that affects no row means another call stored
 * the number first, and its row is read again.
 */
#include "internal/pkg/funcs/realauth.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/user/apiresult.h"
#include "lib/gojson/gojson.h"
#include "shared/cfgcenter/http.h"
#include "shared/utils/utils.h"

namespace kovo::funcs {
namespace {

using Json = lib::gojson::Value;

constexpr size_t kSensitiveKeySize = 32;
// Finds the row by the encrypted number alone; the name is not part of the condition, so
// realNameAuth compares it afterwards.
constexpr char kSelect[] =
    "SELECT id,idcard,realname,verify,sex,region,birthday FROM sensitive.realauth WHERE "
    "idcard=? LIMIT 1";
// Ignores a duplicate number only: any other refusal of the row (a name too long for its column)
// stays an error instead of a silently cut row.
constexpr char kInsert[] =
    "INSERT INTO sensitive.realauth (idcard,realname,sex,region,birthday) VALUES (?,?,?,?,?) "
    "ON DUPLICATE KEY UPDATE id=id";
// On a duplicate, id=id leaves the existing row as it is, verify included. idCardCert sees 0
// affected rows and follows with kUpdateVerified.
constexpr char kInsertVerified[] =
    "INSERT INTO sensitive.realauth (idcard,realname,verify,sex,region,birthday) VALUES "
    "(?,?,1,?,?,?) ON DUPLICATE KEY UPDATE id=id";
// Replaces the name too, because the API has just confirmed the new name for this number. The
// number stays untouched, so the row keeps being found by the same ciphertext.
constexpr char kUpdateVerified[] =
    "UPDATE sensitive.realauth SET realname=?,verify=1,sex=?,region=?,birthday=? WHERE id=?";

std::string Failure(std::string msg) {
  return user::APIResult().Set("status", Json::Int(1)).Set("msg", Json::String(msg)).ToJSON();
}

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up give a valid index in kHex: "陈", bytes
  // E9 99 88, becomes "%E9%99%88". "&" and "=" are escaped as well, so a name cannot add a
  // parameter to the query.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \r\n\t";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Once a first non-blank exists, the search for the last one cannot fail. For " ab " first is 1
  // and last is 2, so 2 characters are taken from index 1.
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The birth date as "YYYY-MM-DD" and as the RFC 3339 text of its local midnight (Go's zero time,
// for a date that does not exist, in UTC as Go writes it).
std::pair<std::string, std::string> BirthTexts(std::chrono::sys_seconds birth) {
  if (birth == shared::utils::kZeroTime) return {"0001-01-01", "0001-01-01T00:00:00Z"};
  const time_t t = birth.time_since_epoch().count();
  struct tm tm {};
  // Both texts depend on the process's time zone: at +08:00 the instant 1990-03-06T16:00:00Z gives
  // "1990-03-07" and "1990-03-07T00:00:00+08:00".
  localtime_r(&t, &tm);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  char clock[64];
  std::snprintf(clock, sizeof clock, "%sT%02d:%02d:%02d", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string rfc = clock;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    rfc += "Z";
  } else {
    // The sign is split off so that division and remainder work on a positive number: 28800 gives
    // "+08:00", -12600 gives "-03:30".
    const long a = off < 0 ? -off : off;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    rfc += zone;
  }
  return {date, rfc};
}

// The outside API's reply; every member a text.
struct RealAuthAPIResult {
  std::string status, msg, idCard, name, sex, birthday, addrCode;
};

// Null would fall through to "string"; DecodeReply deals with null before it asks for a name.
const char* JsonKindName(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "string";
}

// Reads the body as Go's decoder reads it into RealAuthAPIResult (member names matched without
// regard to case, null leaves a member empty); the error texts are Go's.
std::expected<RealAuthAPIResult, std::string> DecodeReply(const std::string& body) {
  // Deeper than any reply of the API goes: refused as Go refuses a document past its depth.
  if (!lib::gojson::NestingWithin(body)) return std::unexpected("exceeded max depth");
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a malformed body arrives as a discarded value, and the body is looked at
  // again just to choose the text. Blanks give the "unexpected end" text, "<html>" names '<', and
  // a body that starts like JSON but breaks later gets the general text.
  if (j.is_discarded()) {
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::unexpected("unexpected end of JSON input");
    const char c = body[first];
    if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
          c == 'f' || c == 'n')) {
      return std::unexpected("invalid character '" + std::string(1, c) +
                             "' looking for beginning of value");
    }
    return std::unexpected("invalid JSON in reply body");
  }
  if (!j.is_object()) {
    // A bare null is an empty reply, not an error. Its empty status is not "01", so idCardCert
    // still answers it as a failure.
    if (j.is_null()) return RealAuthAPIResult{};
    return std::unexpected(std::string("json: cannot unmarshal ") + JsonKindName(j) +
                           " into Go value of type funcs.RealAuthAPIResult");
  }
  RealAuthAPIResult r;
  const std::pair<const char*, std::string*> fields[] = {
      {"status", &r.status}, {"msg", &r.msg},           {"idCard", &r.idCard},    {"name", &r.name},
      {"sex", &r.sex},       {"birthday", &r.birthday}, {"addrCode", &r.addrCode}};
  std::string first_error;
  // The library keeps object members sorted by name, so of "Status" and "status" the lower-case
  // one is visited last, and its text wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (const auto& [name, member] : fields) {
      if (strcasecmp(it.key().c_str(), name) != 0) continue;
      if (it.value().is_null()) break;
      if (!it.value().is_string()) {
        // Keeps the first mismatch in that order. The loop runs on, but the collected members are
        // dropped once an error is set.
        if (first_error.empty()) {
          first_error = std::string("json: cannot unmarshal ") + JsonKindName(it.value()) +
                        " into Go struct field RealAuthAPIResult." + name + " of type string";
        }
        break;
      }
      *member = it.value().get<std::string>();
      break;
    }
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return r;
}

// The transport error without the request's query, which holds the number and the name.
std::string WithoutQuery(std::string text, const std::string& url, const std::string& bare) {
  // Replaces exact copies of the URL, which is why the caller passes the very string it requested.
  // The search resumes behind the inserted text, so what was just written is not scanned again.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size())) {
    text.replace(at, url.size(), bare);
  }
  return text;
}

// An unknown or empty text becomes -1, which is stored and answered like the other two values
// instead of failing the check.
int64_t SexOf(const std::string& sex) {
  if (sex == "男") return 1;
  if (sex == "女") return 0;
  return -1;
}

// Both texts encrypted under the same key. These go into the SQL, while the plain texts go to the
// API.
struct Encrypted {
  std::string idcard;
  std::string realname;
};

// Takes `verify` from the caller instead of the row, because a verified row asked about with
// another name must answer false.
std::string FromRow(const shared::db::OneRow& row, bool verify) {
  return user::APIResult()
      .Set("status", Json::Int(0))
      .Set("msg", Json::String("ok"))
      .Set("id", Json::Int(row.GetInt64("id")))
      .Set("verify", Json::Bool(verify))
      .Set("sex", Json::Int(row.GetInt64("sex")))
      .Set("region", Json::String(row.Get("region")))
      .Set("birthday", Json::String(row.Get("birthday")))
      .Set("viadb", Json::Bool(true))
      .ToJSON();
}

// Asks the API about the pair and stores a verified reply in row `id` (0: a new row).
std::string idCardCert(shared::db::Database* db, const RealAuthSettings& settings, int64_t id,
                       std::string_view idcard, std::string_view realname, const Encrypted& enc) {
  if (settings.api_url.empty()) {
    return Failure("create request error: realauth_api_url not configured");
  }
  std::string base = settings.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string bare = base + "/idCardCert";
  if (!(bare.starts_with("http://") || bare.starts_with("https://"))) {
    return Failure("create request error: unsupported protocol scheme in realauth_api_url");
  }
  shared::cfgcenter::HttpRequest request;
  request.url = bare + "?idCard=" + QueryEscape(idcard) + "&name=" + QueryEscape(realname);
  request.headers["Authorization"] = "APPCODE " + settings.appcode;
  // Zero or a negative timeout falls back to 10 seconds, passed on as 10000 milliseconds.
  request.timeout_ms = (settings.timeout_seconds > 0 ? settings.timeout_seconds : 10) * 1000;
  request.max_body = settings.max_body;
  // The request holds a pointer to this local, so it has to outlive the HttpDo call.
  bool cut_off = false;
  request.body_cut_off = &cut_off;
  auto response = shared::cfgcenter::HttpDo(request);
  // The reply came, but its body could not be read to its end.
  if (!response && cut_off) return Failure("read response error: unexpected EOF");
  if (!response) {
    return Failure("get response error: " +
                   WithoutQuery(response.error().text(), request.url, bare));
  }
  auto reply = DecodeReply(response->body);
  if (!reply) return Failure("unmarshal body error: " + reply.error());
  // Any status but "01", an empty one included, counts as not verified. The API's own message is
  // answered, and nothing has been written at this point.
  if (reply->status != "01") return Failure(reply->msg);
  const int64_t sex = SexOf(reply->sex);
  if (!db) return Failure("main database not opened");
  // A known row is updated in place, so a number checked again under a new name keeps its id.
  if (id != 0) {
    auto r = db->Exec(kUpdateVerified, {enc.realname, sex, reply->addrCode, reply->birthday, id});
    if (!r) return Failure(r.error().text());
  } else {
    auto r = db->Exec(kInsertVerified,
                      {enc.idcard, enc.realname, sex, reply->addrCode, reply->birthday});
    if (!r) return Failure(r.error().text());
    // last_insert_id is used only when a row was really inserted; otherwise the id has to be read
    // from the existing row.
    if (r->rows_affected > 0) {
      id = r->last_insert_id;
    } else {
      // A concurrent check inserted the number first: verify that row.
      auto row = db->SelectOne(kSelect, {enc.idcard});
      if (!row) return Failure(row.error().text());
      id = row->GetInt64("id");
      auto u = db->Exec(kUpdateVerified, {enc.realname, sex, reply->addrCode, reply->birthday, id});
      if (!u) return Failure(u.error().text());
    }
  }
  // Without "viadb", which the answers built from the table or the number carry.
  return user::APIResult()
      .Set("status", Json::Int(0))
      .Set("msg", Json::String("ok"))
      .Set("id", Json::Int(id))
      .Set("verify", Json::Bool(true))
      .Set("sex", Json::Int(sex))
      .Set("region", Json::String(reply->addrCode))
      .Set("birthday", Json::String(reply->birthday))
      .ToJSON();
}

std::string realNameAuth(shared::db::Database* db, const RealAuthSettings& settings,
                         std::string_view idcard, std::string_view realname) {
  // Tested before anything is encrypted or queried, so a wrong key length can neither store a row
  // nor reach the API.
  if (settings.sensitive_key.size() != kSensitiveKeySize) {
    return Failure("sensitive_key not configured");
  }
  Encrypted enc;
  {
    // The second part of the result is "ok" or the error text, which is passed on as the answer.
    auto [text, msg] = crypto::AesEncryptStr(idcard, settings.sensitive_key);
    if (msg != "ok") return Failure(msg);
    enc.idcard = std::move(text);
  }
  {
    auto [text, msg] = crypto::AesEncryptStr(realname, settings.sensitive_key);
    if (msg != "ok") return Failure(msg);
    enc.realname = std::move(text);
  }
  if (!db) return Failure("main database not opened");
  auto row = db->SelectOne(kSelect, {enc.idcard});
  if (!row) return Failure(row.error().text());
  const bool api = !settings.appcode.empty();
  // SelectOne gives an empty row when nothing matches. 0 then means "no row" here and in
  // idCardCert, which inserts for 0 and updates otherwise.
  const int64_t id = row->empty() ? 0 : row->GetInt64("id");
  if (id != 0) {
    // A row answers as verified only for the name that was verified with the number.
    const bool same_name = row->Get("realname") == enc.realname;
    const bool verified = row->Get("verify") == "1";
    // The row answers the same name if it is verified or there is no API to ask. With an API, an
    // unverified row or another name goes on to idCardCert. Without one, another name gets verify
    // false even from a verified row.
    if (same_name && (verified || !api)) return FromRow(*row, verified);
    if (!api) return FromRow(*row, false);
    return idCardCert(db, settings, id, idcard, realname, enc);
  }
  if (api) return idCardCert(db, settings, 0, idcard, realname, enc);

  const shared::utils::IDCardInfo info = shared::utils::GetInfoByIDCard(idcard);
  const auto [date, rfc] = BirthTexts(info.birth);
  // The row takes the plain date while this answer carries the RFC 3339 text. The first answer
  // therefore says "1990-03-07T00:00:00+08:00" and later ones, read from the row, "1990-03-07".
  auto r = db->Exec(kInsert, {enc.idcard, enc.realname, info.sex, info.area, date});
  if (!r) return Failure(r.error().text());
  int64_t new_id = r->last_insert_id;
  if (r->rows_affected == 0) {
    // A concurrent first check inserted the number: answer its row's id.
    auto again = db->SelectOne(kSelect, {enc.idcard});
    if (!again) return Failure(again.error().text());
    new_id = again->GetInt64("id");
  }
  return user::APIResult()
      .Set("status", Json::Int(0))
      .Set("msg", Json::String("ok"))
      .Set("id", Json::Int(new_id))
      .Set("verify", Json::Bool(false))
      .Set("sex", Json::Int(info.sex))
      .Set("region", Json::String(info.area))
      .Set("birthday", Json::String(rfc))
      .Set("viadb", Json::Bool(true))
      .ToJSON();
}

}  // namespace

// The number is tested first, so when both inputs are bad the number's error is answered. The
// trimmed name serves only the emptiness test: blanks around a name are encrypted and sent as
// given, and " 张三" and "张三" count as different names.
std::string RealAuthWith(shared::db::Database* db, const RealAuthSettings& settings,
                         std::string_view idcard, std::string_view realname) {
  if (!shared::utils::IsIDCard(idcard)) return kIdcardFormatError;
  if (TrimBlank(realname).empty()) return kRealnameEmpty;
  return realNameAuth(db, settings, idcard, realname);
}

std::string RealAuth(shared::db::Database* main, std::string idcard, std::string realname) {
  // Fetched on each call, so changed settings apply from the next check on. max_body is not set
  // here and keeps its default of 1 << 20.
  auto config = cfg::Data();
  RealAuthSettings settings;
  settings.sensitive_key = config->Server.SensitiveKey;
  settings.appcode = config->Server.RealAuthAppcode;
  settings.api_url = config->Server.RealAuthAPIURL;
  settings.timeout_seconds =
      config->Server.RealAuthTimeout > 0 ? config->Server.RealAuthTimeout : 10;
  return RealAuthWith(main, settings, idcard, realname);
}

}  // namespace kovo::funcs
