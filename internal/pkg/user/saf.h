// Phone risk scoring: the client of the cloud risk service (made at start-up when `saf` names a
// region, key id and secret), the score table `tRiskPhone` that keeps every score obtained, the
// two thresholds of the live configuration that turn a score into a level (0 no risk, 1 danger,
// 2 reject), and the danger list `tDangerPhone`. All statements run on the main database with
// bound values. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "lib/hprose/bind.h"
#include "lib/saf/saf.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/db/db.h"

namespace kovo::user {

// A client of the risk service for `section` over HTTPS (peer verified, 10 s, replies up to
// 1 MiB); `section.Endpoint` replaces the regional endpoint when set. The client's error when
// the section is unusable (for example an endpoint that is no URL).
[[nodiscard]] std::expected<std::unique_ptr<lib::saf::Client>, lib::Error> NewSAFClient(
    const cfg::safConfig& section);

// The client of `config` when `saf.region`, `saf.id` and `saf.secret` are all set, otherwise
// null; a failure is "failed init saf client: " and the client's error.
[[nodiscard]] std::expected<std::unique_ptr<lib::saf::Client>, lib::Error> OpenSAFClient(
    const cfg::Config& config);

// The phone-risk operations over the client of the risk service (null when none was made: a
// score that is not stored fails with errSAFClientNotInit), the main database (null: "main
// database not opened") and the platform's request engine that kicks a closed user (null: the
// kick fails, as when the platform link is not up).
class PhoneRisk {
 public:
  PhoneRisk(const lib::saf::Client* client, shared::db::Database* main,
            platformsdk::handler::Engine* platform)
      : client_(client), main_(main), platform_(platform) {}
  PhoneRisk(const PhoneRisk&) = delete;
  PhoneRisk& operator=(const PhoneRisk&) = delete;

  // One request for `phone`: errSAFClientNotInit without a client; the request's failure
  // unchanged; code 200 with a numeric Data.score gives it, without one errResponseInvalid; any
  // other code "[%d] %s" (code, message).
  [[nodiscard]] std::expected<double, lib::Error> safPhone(const std::string& phone) const;

  // The stored score of `phone`; without one -1 when exactly one flag is given and it is true,
  // else the service's score, stored with an insert that keeps an earlier score. A failed read
  // gives its error; a failed store is logged "failed to insert new phone risk, phone: %s,
  // score: %0.4f" and the score is still answered.
  [[nodiscard]] std::expected<double, lib::Error> SAFPhone(
      const std::string& phone, const std::vector<bool>& only_db = {}) const;

  // Deletes the stored score; true when the statement ran.
  bool RemoveSAFPhone(const std::string& phone) const;

  // The level and score of `phone` by the live `risk_score_reject` and `risk_score_danger` (at or
  // above each); SAFPhone's error gives none.
  [[nodiscard]] std::expected<std::pair<int64_t, double>, lib::Error> RiskLevelPhone(
      const std::string& phone) const;

  // With `auto_check_risk` on and a phone-shaped number: level 1 puts the user on the danger
  // list; level 2 closes the user (UserState -88, the closure log, a kick without closure) and
  // records it on the danger list with status -1. Errors: "failed to check risk score of phone:
  // %s", "failed to closure user %d, because risk limit" (the database error logged beside it),
  // "failed to save danger user %d: %s". Otherwise nothing and no error.
  [[nodiscard]] std::expected<void, lib::Error> ProcessRiskPhoneUser(
      uint64_t userid, const std::string& phone) const;

  // The danger-list entry of a danger-level user (status left to the table's default for a new
  // entry); "failed to save danger user %d: %s".
  [[nodiscard]] std::expected<void, lib::Error> insertUpdateSAFData(uint64_t userid,
                                                                    const std::string& phone,
                                                                    double score) const;

  // One page of the danger list (ordered by ID, `count` rows from `offset`) and the number of
  // all matching entries. Scores filter when not 0 (rounded to four decimals); a time of 10 or
  // 19 characters ("2006-01-02" or "2006-01-02 15:04:05", checked exactly) filters `addtime`,
  // other lengths are ignored; the status is the one given when exactly one is, else 0. Errors:
  // "invalid minScore or maxScore" (a negative, NaN or infinite score, or both 0),
  // "minTime error: %s" / "maxTime error: %s", "failed to get data count", the row read's error.
  [[nodiscard]] std::expected<std::pair<shared::db::Results, int64_t>, lib::Error> QueryDangerPhone(
      double min_score, double max_score, const std::string& min_time, const std::string& max_time,
      int64_t offset, int64_t count, const std::vector<int64_t>& status = {}) const;

  // Sets the status of the user's danger-list entry; "[%d] %s" (0, the database error).
  [[nodiscard]] std::expected<void, lib::Error> ProcessDangerPhone(uint64_t userid,
                                                                   int8_t status) const;

 private:
  const lib::saf::Client* const client_;
  shared::db::Database* const main_;
  platformsdk::handler::Engine* const platform_;
};

// Checks a time text in the exact layout "2006-01-02" (10 characters) or "2006-01-02 15:04:05"
// (19): digits where the layout has them, month, day (in its month), hour, minute and second in
// range. The error reads as Go's time parse errors ("parsing time ...").
[[nodiscard]] std::expected<void, lib::Error> CheckTimeText(const std::string& text);

// The phone-risk methods of the RPC port whose answer or parameters differ from the operations
// above: SAFPhone's database switch is its trailing parameter; RiskLevelPhone answers the level
// and the score as a list, QueryDangerPhone the rows (maps of column name to text) and the total,
// and QueryDangerPhone's states are its trailing parameter.
[[nodiscard]] std::expected<double, lib::Error> SAFPhoneMethod(const PhoneRisk& risk,
                                                               std::string phone,
                                                               lib::hprose::Rest<bool> only_db);
[[nodiscard]] std::expected<std::tuple<int64_t, double>, lib::Error> RiskLevelPhoneMethod(
    const PhoneRisk& risk, std::string phone);
[[nodiscard]] std::expected<std::tuple<std::vector<std::map<std::string, std::string>>, int64_t>,
                            lib::Error>
QueryDangerPhoneMethod(const PhoneRisk& risk, double min_score, double max_score,
                       std::string min_time, std::string max_time, int64_t offset, int64_t count,
                       lib::hprose::Rest<int64_t> status);

}  // namespace kovo::user
