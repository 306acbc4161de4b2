// The data operation controller: reads and changes a user's money, props and effort values,
// online through the user's hall server ("/user/opdata", "/user/opdataex") or offline through
// the stored values and the offline-pay log of the main database, and records every change
// ("prop_query" per operation, "prop" per changed id) to the log service and Kafka.
//
// A change is applied once or not at all per id and reported as what happened: `LastResult`
// holds exactly the entries that were applied. A deduction holds the user's 10-second lock on
// the game server for the whole operation and releases it on every way out.
//
// A record whose login-data request failed (`loginErr`: the user may be online) is neither read
// nor changed: reads and changes fail with that error, after the "prop_query" record of a change.
//
// A controller is made per call, used by one task for one read or one change and dropped. The
// caller holds the user's operation lock around a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/pkg/user/apiresult.h"
#include "internal/pkg/user/user.h"
#include "internal/pkg/user/values.h"
#include "lib/error/error.h"
#include "lib/gofmt/gofmt.h"
#include "lib/hprose/value.h"
#include "pkg/platformsdk/handler/records.h"

namespace shared::alisls {
class Project;
}
namespace shared::db {
class Database;
}

namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::user {

class KafkaWriter;
class Lookup;

// The back ends a controller reaches: the platform's request engine (the hall server's data
// requests and the game-server lock), the main database (stored values and the offline-pay log),
// the Kafka writer and the log-service project (the records of each change). A null main database
// is none, a null Kafka writer records to Kafka nothing; without an engine the platform requests
// fail as before the link is up ("[%s] api not exist"), and without a project no record is
// written to the log service. DataOps sets every member it has.
struct DataEnds {
  platformsdk::handler::Engine* platform = nullptr;
  shared::db::Database* main = nullptr;
  const KafkaWriter* kafka = nullptr;
  shared::alisls::Project* log = nullptr;
};

using DataMap = std::map<int64_t, int64_t>;  // data id -> value or amount

// One changed id: the value before, the amount added and the value after.
struct DataValue {
  int64_t Before = 0;
  int64_t Value = 0;
  int64_t After = 0;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

// Requested ids split by kind.
struct DataActionParams {
  DataMap Money;
  DataMap Prop;
  DataMap Effort;
  friend bool operator==(const DataActionParams&, const DataActionParams&) = default;
};
// From up to three maps, in the order money, prop, effort; absent ones empty.
DataActionParams NewDataActionParams(std::initializer_list<DataMap> maps = {});

// The ids of a request: one integer, a list of integers, a map's keys, or a text of ids
// separated by "," (pieces that are no decimal integers skipped). Anything else gives none.
std::set<int64_t> getIDMapByIDInterface(const lib::hprose::Value& ids);
// The offline value of a money id: 14 BankMoney, 15 Money, 16 Lottery, 17 XZMoney,
// 19 VIPValue; any other id 0.
int64_t GetMoneyByDataID(const Money& money, int64_t id);

// Values read, with the error that ended the read (values read before it are kept).
struct DataValues {
  DataMap values;
  std::optional<lib::Error> err;
};

class DataController {
 public:
  using Clock = std::chrono::system_clock;

  int64_t Options = 0;  // bit 1: online user required; bit 2: deduction allowed in a room
  bool IsOnline = false;
  int RetryCount = 1;
  std::string LastActionQueryUUID;
  std::string ClientIPStr;
  Clock::time_point Time;
  std::optional<lib::Error> LastErr;
  std::map<std::string, std::string> ExtLog;
  std::map<int64_t, DataValue> LastResult;
  User& UserData;  // the caller's record; LoginData is cleared on "unlogin"

  // Seams: the version-4 UUID (32 lower-case hex digits) and the pause after a failed try.
  std::function<std::expected<std::string, lib::Error>()> NewUUID;
  std::function<void(std::chrono::milliseconds)> Sleep;
  DataEnds Ends;

  DataController(User& user, std::string client_ip, Clock::time_point now);

  // The current values of up to 32 distinct ids.
  [[nodiscard]] DataValues GetDataValues(const lib::hprose::Value& ids);
  // Effort values (the daily ones when exactly one flag is given and it is true); failures are
  // logged and give an empty map.
  DataMap GetEffortValues(const lib::hprose::Value& ids, std::initializer_list<bool> daily = {});
  // Applies `changes` (data id -> amount). True: LastResult holds the applied entries (all of
  // them, or after a half-applied try only those applied, with LastErr set). False: LastErr.
  bool Action(const std::string& app, const std::string& op_type, const DataMap& changes);

  // The two platform requests with the defaults "id", "code", "hallid" "" (and "gameid" "0",
  // "daily" "0" for the second) under the given parameters.
  [[nodiscard]] std::expected<platformsdk::handler::RespOpdata, lib::Error>
  QueryGameServerPropAction(const APIReqParams& params, const DataMap& data) const;
  [[nodiscard]] std::expected<platformsdk::handler::RespOpdata, lib::Error>
  QueryGameServerPropExAction(const APIReqParams& params, const DataMap& data) const;

 private:
  struct Try;
  DataValues getDataValues(const std::set<int64_t>& ids, const lib::gofmt::Arg& ids_form);
  DataValues getOfflineData(const DataActionParams& p);
  APIReqParams onlineParams() const;
  std::expected<DataMap, lib::Error> opdataEx(const DataMap& effort, bool daily) const;
  void dataAction(const DataMap& changes, bool deduct, const std::string& op_type, Try& t);
  void actionOnline(const DataActionParams& p, const DataMap& before, Try& t);
  void actionOffline(const DataActionParams& p, const DataMap& before, const std::string& op_type,
                     Try& t);
  std::map<std::string, std::string> baseRecord(const std::string& app,
                                                const std::string& op_type) const;
  void send(const std::string& store, const std::map<std::string, std::string>& record) const;
  void log(const std::string& app, const std::string& op_type) const;
  shared::db::Database* MainDB() const;
};

// A controller with no back ends set (see DataEnds).
DataController NewDataController(User& user, std::string client_ip);

// The data operations' back ends, which must outlive the object: the user lookups (the records,
// the operation lock, the main database and the platform's engine), the Kafka writer and the
// log-service project (null when none is configured). Safe for concurrent use.
class DataOps {
 public:
  DataOps(const Lookup& users, const KafkaWriter& kafka, shared::alisls::Project* log)
      : users_(users), kafka_(kafka), log_(log) {}
  DataOps(const DataOps&) = delete;
  DataOps& operator=(const DataOps&) = delete;

  const Lookup& users() const { return users_; }
  // A controller for one call on `user`, over these back ends, at the current time.
  DataController Controller(User& user, std::string client_ip) const;

 private:
  const Lookup& users_;
  const KafkaWriter& kafka_;
  shared::alisls::Project* const log_;
};

}  // namespace kovo::user
