/*
 * Rates a phone number for risk through an external service, stores the score in tRiskPhone and
 * acts on it. A lookup reads the table first and asks the service on a miss, so a stored number is
 * answered from its row until RemoveSAFPhone deletes it. RiskLevelPhone turns the score into level
 * 0, 1 or 2; ProcessRiskPhoneUser then lists a level 1 user in tDangerPhone, and closes, kicks and
 * lists a level 2 user. QueryDangerPhone pages through that list and ProcessDangerPhone sets a
 * status on it. The PhoneRisk methods share the main_ pointer and test it for null before use. The
 * free functions at the end adapt these methods to hprose argument and result types.
 */
#include "internal/pkg/user/saf.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/mask/mask.h"
#include "internal/pkg/user/errors.h"
#include "internal/pkg/user/gameserver.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lookup.h"
#include "lib/gofmt/gofmt.h"
#include "shared/cfgcenter/http.h"
#include "shared/db/sql_builder.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using lib::gofmt::Errorf;
using lib::gofmt::Sprintf;

constexpr uint64_t kMaxReplyBody = 1 << 20;

// The transport given to the SAF client. A failed request becomes an error, while the HTTP status
// is passed on unjudged, so whoever reads the Reply has to look at it.
std::expected<lib::saf::Reply, lib::Error> HttpPost(const lib::saf::Post& post) {
  shared::cfgcenter::HttpRequest req;
  req.method = "POST";
  req.url = post.url;
  req.body = post.body;
  // count() drops the unit, so post.timeout has to be a duration in milliseconds for this field to
  // be right.
  req.timeout_ms = post.timeout.count();
  req.max_body = kMaxReplyBody;
  auto res = shared::cfgcenter::HttpDo(req);
  if (!res) return std::unexpected(res.error());
  return lib::saf::Reply{res->status, std::move(res->body)};
}

lib::Error NoMainDB() { return lib::Error("main database not opened"); }

// The score as the four-decimal text shows it, as a number to bind.
double Round4(double v) { return std::stod(Sprintf("%0.4f", v)); }

// Accepts ASCII digits only, whatever the locale, and takes a negative char without harm, which
// std::isdigit does not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The month must be 1 to 12, because it indexes the table as month - 1; CheckTimeText tests the
// month before it calls this.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days in 2024 and 2000, but 28 in 1900, which divides by 100 and not by 400.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

}  // namespace

std::expected<std::unique_ptr<lib::saf::Client>, lib::Error> NewSAFClient(
    const cfg::safConfig& section) {
  lib::saf::Options options;
  options.region = section.Region;
  options.access_key_id = section.ID;
  options.access_key_secret = section.Secret;
  options.endpoint = section.Endpoint;
  options.timeout = std::chrono::seconds(10);
  return lib::saf::Client::New(std::move(options), HttpPost);
}

std::expected<std::unique_ptr<lib::saf::Client>, lib::Error> OpenSAFClient(
    const cfg::Config& config) {
  const cfg::safConfig& section = config.Server.SAF;
  // Without a region, ID or secret the result is a null client and not an error, so a caller has
  // to tell the two apart. The endpoint is not part of this test.
  if (section.Region.empty() || section.ID.empty() || section.Secret.empty()) return nullptr;
  auto client = NewSAFClient(section);
  if (!client)
    return std::unexpected(lib::Error("failed init saf client: " + client.error().text()));
  return std::move(*client);
}

// Asks the service on every call and stores nothing; SAFPhone does the storing.
std::expected<double, lib::Error> PhoneRisk::safPhone(const std::string& phone) const {
  const lib::saf::Client* client = client_;
  if (client == nullptr) return std::unexpected(errSAFClientNotInit);
  nlohmann::json params = {{"mobile", phone}};
  auto r = client->ExecuteRequest("risk_intelligence", params.dump());
  if (!r) return std::unexpected(r.error());
  // A call that went through can still carry a refusal, so any Code but 200 becomes an error
  // holding the code and its message.
  if (r->Code != 200) return std::unexpected(Errorf("[%d] %s", r->Code, r->Message));
  auto it = r->Data.find("score");
  // A missing score, or one sent as text such as "87.5", is an error. A default of 0 would be
  // stored by SAFPhone and reused as a real score.
  if (it == r->Data.end() || !it->is_number()) return std::unexpected(errResponseInvalid);
  return it->get<double>();
}

// The list only_db stands for an optional flag: exactly one element that is true keeps the lookup
// in the database. An empty list, {false} or two elements let it go on to the service.
std::expected<double, lib::Error> PhoneRisk::SAFPhone(const std::string& phone,
                                                      const std::vector<bool>& only_db) const {
  shared::db::Database* const db = main_;
  if (!db) return std::unexpected(NoMainDB());
  auto row =
      shared::db::Select("score")->DB(db)->From("tRiskPhone")->Where("phone=?")->QueryOne({phone});
  if (!row) return std::unexpected(row.error());
  if (!row->empty()) return shared::utils::Atof64(row->Get("score"), 0);
  // Here -1 means that no score is stored. RiskLevelPhone leaves the flag out, so it does not take
  // this path.
  if (only_db.size() == 1 && only_db[0]) return -1.0;
  auto score = safPhone(phone);
  if (!score) return std::unexpected(score.error());
  auto res = shared::db::Insert(true)
                 ->DB(db)
                 ->Table("tRiskPhone")
                 ->AddValue("phone", phone)
                 ->AddValue("score", *score)
                 ->Exec();
  // A failed insert is only logged, since the score is already known and still returned. With no
  // row stored, the next lookup asks the service again.
  if (res.Err) {
    // The number is personal data of the calling user: shortened.
    shared::xlog::Errorf("failed to insert new phone risk, phone: %s, score: %0.4f",
                         mask::ShortPhone(phone), *score);
  }
  return *score;
}

// True means the delete reported no error; it does not tell whether a row was there.
bool PhoneRisk::RemoveSAFPhone(const std::string& phone) const {
  shared::db::Database* const db = main_;
  if (!db) return false;
  auto res = shared::db::Delete()->DB(db)->Table("tRiskPhone")->Where("phone=?")->Exec({phone});
  return !res.Err;
}

std::expected<std::pair<int64_t, double>, lib::Error> PhoneRisk::RiskLevelPhone(
    const std::string& phone) const {
  auto score = SAFPhone(phone);
  if (!score) return std::unexpected(score.error());
  // Held in a local so that both limits are read from the same object.
  auto config = cfg::Data();
  // The higher limit goes first, or a score above both would stop at level 1. With a danger limit
  // of 60 and a reject limit of 90, 90 gives 2, 60 gives 1 and 59.9 gives 0.
  if (*score >= config->Server.RiskScoreRejectLimit) return std::pair<int64_t, double>{2, *score};
  if (*score >= config->Server.RiskScoreDangerLimit) return std::pair<int64_t, double>{1, *score};
  return std::pair<int64_t, double>{0, *score};
}

// Adds the user to the danger list or refreshes the phone and score of the existing row. The
// status is left out on purpose of neither path: a row already listed keeps the status that
// ProcessDangerPhone gave it.
std::expected<void, lib::Error> PhoneRisk::insertUpdateSAFData(uint64_t userid,
                                                               const std::string& phone,
                                                               double score) const {
  shared::db::Database* const db = main_;
  if (!db)
    return std::unexpected(Errorf("failed to save danger user %d: %s", userid, NoMainDB().text()));
  auto res = shared::db::InsertUpdate()
                 ->DB(db)
                 ->Table("tDangerPhone")
                 ->AddValue("userid", userid)
                 ->AddValue("phone", phone)
                 ->AddValue("score", score)
                 ->AddDuplicateUpdateValue("phone", phone)
                 ->AddDuplicateUpdateValue("score", score)
                 ->Exec();
  if (res.Err)
    return std::unexpected(Errorf("failed to save danger user %d: %s", userid, res.Err->text()));
  return {};
}

std::expected<void, lib::Error> PhoneRisk::ProcessRiskPhoneUser(uint64_t userid,
                                                                const std::string& phone) const {
  // With the check switched off, or for text that is not a mobile number, this succeeds without
  // looking up a score. Success therefore does not mean the number was rated.
  if (!cfg::Data()->Server.AutoCheckRisk || !shared::utils::IsMobileNum(phone)) return {};
  auto level = RiskLevelPhone(phone);
  if (!level) {
    return std::unexpected(Errorf("failed to check risk score of phone: %s", level.error().text()));
  }
  const auto [lv, score] = *level;
  // Level 1 only lists the user; the account state is not changed.
  if (lv == 1) return insertUpdateSAFData(userid, phone, score);
  if (lv != 2) return {};
  shared::db::Database* const db = main_;
  if (!db) return std::unexpected(Errorf("failed to closure user %d, because risk limit", userid));
  auto state = shared::db::Update()
                   ->DB(db)
                   ->Table("tusertable")
                   ->AddValue("UserState", -88)
                   ->Where("ID=?")
                   ->Exec({userid});
  // The state change comes first and a failure ends the work here, so no closure log, kick or
  // danger row is made for an account that was not closed.
  if (state.Err) {
    // The answer carries no cause; the database's error is kept in the log.
    shared::xlog::Errorf("failed to closure user %d, because risk limit: %s", userid,
                         state.Err->text());
    return std::unexpected(Errorf("failed to closure user %d, because risk limit", userid));
  }
  // Taken once, so the refreshed addtime of the closure log and the processtime of the danger row
  // carry the same text. The log write and the kick below discard their results, so an error
  // returned by either does not keep the danger row from being written.
  const std::string now = KovoTime(std::chrono::system_clock::now());
  (void)shared::db::InsertUpdate()
      ->DB(db)
      ->Table("web_tclosurelog")
      ->AddValue("userid", userid)
      ->AddValue("cause", Sprintf("手机号风险等级超过阈值 %s (%0.2f)", phone, score))
      ->AddDuplicateUpdateValue("cause", Sprintf("手机号风险等级超过阈值 %s (%0.2f)", phone, score))
      ->AddDuplicateUpdateValue("addtime", now)
      ->Exec();
  (void)Kick(platform_, userid, false);
  // Unlike insertUpdateSAFData, this sets the status on both insert and update, so an earlier
  // status of the user is replaced by -1.
  auto danger = shared::db::InsertUpdate()
                    ->DB(db)
                    ->Table("tDangerPhone")
                    ->AddValue("userid", userid)
                    ->AddValue("phone", phone)
                    ->AddValue("score", score)
                    ->AddValue("status", -1)
                    // The closure time also of a user not yet on the list.
                    ->AddValue("processtime", now)
                    ->AddDuplicateUpdateValue("phone", phone)
                    ->AddDuplicateUpdateValue("score", score)
                    ->AddDuplicateUpdateValue("status", -1)
                    ->AddDuplicateUpdateValue("processtime", now)
                    ->Exec();
  // By now the account state has been changed and the kick requested, and neither is undone. The
  // caller can get this error for an account that is closed.
  if (danger.Err) {
    return std::unexpected(Errorf("failed to save danger user %d: %s", userid, danger.Err->text()));
  }
  return {};
}

// Accepts a date such as 2024-02-29, alone or followed by a time such as 23:59:59. The shape is
// checked first and the ranges after it. The layouts are Go's reference date and serve the error
// text.
std::expected<void, lib::Error> CheckTimeText(const std::string& text) {
  // Any length but 10 gets the long layout, so text of a wrong length is reported against that
  // one.
  const std::string layout = text.size() == 10 ? "2006-01-02" : "2006-01-02 15:04:05";
  auto fail = [&](const std::string& why) {
    return std::unexpected(lib::Error("parsing time \"" + text + "\"" + why));
  };
  if (text.size() != 10 && text.size() != 19) return fail(" as \"" + layout + "\": bad length");
  // Element by element, as the layout reads: each element's start, length and name.
  struct Elem {
    size_t at, len;
    const char* name;
  };
  static constexpr Elem kElems[] = {{0, 4, "2006"}, {4, 1, "-"},  {5, 2, "01"},  {7, 1, "-"},
                                    {8, 2, "02"},   {10, 1, " "}, {11, 2, "15"}, {13, 1, ":"},
                                    {14, 2, "04"},  {16, 1, ":"}, {17, 2, "05"}};
  for (const Elem& e : kElems) {
    // A bare date ends before the element at 10, so only its first five elements are checked.
    if (e.at >= text.size()) break;
    bool ok = true;
    for (size_t i = e.at; i < e.at + e.len; ++i) {
      // One-character elements must match exactly, while longer ones need digits only. Lengths 10
      // and 19 both end on an element's edge, so the index stays inside the text.
      ok = ok && (e.len == 1 ? text[i] == e.name[0] : IsDigit(text[i]));
    }
    if (!ok) {
      // For "2024-1-015" the element at 5 fails on the dash, and the message says it cannot parse
      // "1-015" as "01".
      return fail(" as \"" + layout + "\": cannot parse \"" + text.substr(e.at) + "\" as \"" +
                  e.name + "\"");
    }
  }
  // std::stoi throws when it finds no number, so this may run only after the loop has proved the
  // digits.
  auto num = [&](size_t at, size_t len) { return std::stoi(text.substr(at, len)); };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12) return fail(": month out of range");
  // Needs the month test above it, because DaysIn uses the month as an index. 2023-02-29 fails
  // here and 2024-02-29 passes.
  if (day < 1 || day > DaysIn(month, year)) return fail(": day out of range");
  if (text.size() == 19) {
    if (num(11, 2) > 23) return fail(": hour out of range");
    if (num(14, 2) > 59) return fail(": minute out of range");
    if (num(17, 2) > 59) return fail(": second out of range");
  }
  return {};
}

// Returns one page of the danger list and the number of rows that match on all pages. Lower bounds
// are inclusive and upper bounds exclusive, so adjoining ranges share no row. A score bound of 0
// means no bound, and at least one of the two must be set.
std::expected<std::pair<shared::db::Results, int64_t>, lib::Error> PhoneRisk::QueryDangerPhone(
    double min_score, double max_score, const std::string& min_time, const std::string& max_time,
    int64_t offset, int64_t count, const std::vector<int64_t>& status) const {
  // A NaN or infinite bound would pass the sign test and filter nothing sensible.
  if (!std::isfinite(min_score) || !std::isfinite(max_score) || min_score < 0 || max_score < 0 ||
      (min_score == 0 && max_score == 0)) {
    return std::unexpected(lib::Error("invalid minScore or maxScore"));
  }
  // Each condition is appended together with its argument, as the placeholders are filled in
  // order. Bounds 60 and 90 without times give three conditions and the arguments 60, 90 and the
  // status. Each condition starts with a five-character " AND ", which is cut from the front at
  // the end; the status condition is unconditional, so there is always one to cut.
  std::string where;
  shared::db::Args args;
  if (min_score != 0) {
    where += " AND score>=?";
    args.push_back(Round4(min_score));
  }
  if (max_score != 0) {
    where += " AND score<?";
    args.push_back(Round4(max_score));
  }
  // Text of any other length, empty included, adds no condition and raises no error.
  if (min_time.size() == 10 || min_time.size() == 19) {
    auto ok = CheckTimeText(min_time);
    if (!ok) return std::unexpected(Errorf("minTime error: %s", ok.error().text()));
    where += " AND addtime>=?";
    args.push_back(min_time);
  }
  if (max_time.size() == 10 || max_time.size() == 19) {
    auto ok = CheckTimeText(max_time);
    if (!ok) return std::unexpected(Errorf("maxTime error: %s", ok.error().text()));
    where += " AND addtime<?";
    args.push_back(max_time);
  }
  where += " AND `status`=?";
  // Only a list of exactly one status is used; none or several select status 0.
  args.push_back(status.size() == 1 ? status[0] : int64_t{0});
  where = where.substr(5);
  shared::db::Database* const db = main_;
  if (!db) return std::unexpected(lib::Error("failed to get data count"));
  auto total = shared::db::Select("count(*) as total")
                   ->DB(db)
                   ->From("tDangerPhone")
                   ->Where(where)
                   ->QueryOne(args);
  if (!total) return std::unexpected(lib::Error("failed to get data count"));
  // Uses the same conditions and arguments as the count, so the total fits the pages. The order by
  // ID gives the offset a fixed sequence to count in.
  auto rows = shared::db::Select()
                  ->DB(db)
                  ->From("tDangerPhone")
                  ->Where(where)
                  ->Order("ID ASC")
                  ->Limit(count, offset)
                  ->Query(args);
  if (!rows) return std::unexpected(rows.error());
  return std::pair<shared::db::Results, int64_t>{std::move(*rows), total->GetInt64("total")};
}

// Changes the status alone; processtime keeps its value. Errors start with the database's code in
// brackets, or 0 when no database is open.
std::expected<void, lib::Error> PhoneRisk::ProcessDangerPhone(uint64_t userid,
                                                              int8_t status) const {
  shared::db::Database* const db = main_;
  if (!db) return std::unexpected(Errorf("[%d] %s", 0, NoMainDB().text()));
  auto res = shared::db::Update()
                 ->DB(db)
                 ->Table("tDangerPhone")
                 ->AddValue("status", static_cast<int64_t>(status))
                 ->Where("userid=?")
                 ->Exec({userid});
  if (res.Err) return std::unexpected(Errorf("[%d] %s", res.Code, res.Err->text()));
  return {};
}

// The trailing arguments become the optional flag of SAFPhone, so leaving them out allows a
// request to the service.
std::expected<double, lib::Error> SAFPhoneMethod(const PhoneRisk& risk, std::string phone,
                                                 lib::hprose::Rest<bool> only_db) {
  return risk.SAFPhone(phone, only_db.values);
}

// Repacks the pair as a tuple, with the level first and the score second.
std::expected<std::tuple<int64_t, double>, lib::Error> RiskLevelPhoneMethod(const PhoneRisk& risk,
                                                                            std::string phone) {
  auto r = risk.RiskLevelPhone(phone);
  if (!r) return std::unexpected(r.error());
  return std::tuple<int64_t, double>{r->first, r->second};
}

// Rows leave as maps from column name to text, so numeric columns reach the caller as strings too;
// the total stays an integer.
std::expected<std::tuple<std::vector<std::map<std::string, std::string>>, int64_t>, lib::Error>
QueryDangerPhoneMethod(const PhoneRisk& risk, double min_score, double max_score,
                       std::string min_time, std::string max_time, int64_t offset, int64_t count,
                       lib::hprose::Rest<int64_t> status) {
  auto r =
      risk.QueryDangerPhone(min_score, max_score, min_time, max_time, offset, count, status.values);
  if (!r) return std::unexpected(r.error());
  return std::tuple<std::vector<std::map<std::string, std::string>>, int64_t>{
      shared::db::RowMaps(r->first), r->second};
}

}  // namespace kovo::user
