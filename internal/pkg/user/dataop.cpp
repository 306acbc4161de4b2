/*
 * Reads and changes a user's money, prop and effort amounts, through platform calls while the user
 * has a session and through the main database otherwise. Action drives a change: it records the
 * request, takes a lock if an amount is negative, then lets dataAction read the current values,
 * check them against the amounts and pass the work to actionOnline or actionOffline. The read
 * decides the route, because getDataValues sets IsOnline and drops a session the platform reports
 * as gone. What a try applied is gathered in Try, moved to LastResult and logged one record per
 * id, under the same uuid as the request.
 */
#include "internal/pkg/user/dataop.h"

#include <thread>
#include <utility>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/gameserver.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/offlinelog.h"
#include "internal/pkg/user/uuid.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/alisls/alisls.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace handler = platformsdk::handler;
using lib::gofmt::Sprintf;

namespace {

// The effort id that offline code treats apart: its value is read and written by the prestige
// calls, not with the other efforts. Being negative, it would also fail the id check in
// actionOffline if it were not skipped there.
constexpr int64_t kPrestigeID = -14;
constexpr size_t kMaxReadIDs = 32;

// Matches only the end of the text, so an error with other words put in front of it is still
// recognised.
bool EndsWithUnlogin(const lib::Error& e) { return e.text().ends_with("unlogin"); }

std::expected<std::string, lib::Error> UUID4() { return NewUUIDHex(); }

std::string ParamsText(const DataActionParams& p) {
  return Sprintf("{%v %v %v}", p.Money, p.Prop, p.Effort);
}

// Splits ids by the kind the configuration gives them. An id with no definition, or of another
// kind, is dropped without an error, so callers that need every id handled must compare counts, as
// dataAction does.
DataActionParams getActionParams(const DataMap& m) {
  auto config = cfg::Data();
  DataActionParams p;
  for (const auto& [id, amount] : m) {
    auto it = config->PropDefMap.find(id);
    if (it == config->PropDefMap.end()) continue;
    if (it->second == "money") {
      p.Money[id] = amount;
    } else if (it->second == "prop") {
      p.Prop[id] = amount;
    } else if (it->second == "effort") {
      p.Effort[id] = amount;
    }
  }
  return p;
}

// On an id present in both maps the amount from b wins. Maps that come from getActionParams cannot
// collide, since it files each id under one kind.
DataMap merge(const DataMap& a, const DataMap& b) {
  DataMap out = a;
  for (const auto& [k, v] : b) out[k] = v;
  return out;
}

// Empty when the sum does not fit 64 bits, so callers can tell overflow from a genuine negative
// result.
std::optional<int64_t> AddChecked(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

// The outcome of one try: its error, the entries applied, and whether a change was sent or
// written (then no further try is made).
struct DataController::Try {
  std::optional<lib::Error> err;
  // Also filled on a failed try, with whatever went through before the error; Action relies on
  // this to spot a half-applied change.
  std::map<int64_t, DataValue> applied;
  bool touched = false;
};

// The maps are positional: money, prop, effort. Missing ones stay empty and any after the third
// are ignored.
DataActionParams NewDataActionParams(std::initializer_list<DataMap> maps) {
  DataActionParams p;
  DataMap* slots[] = {&p.Money, &p.Prop, &p.Effort};
  size_t i = 0;
  for (const DataMap& m : maps) {
    if (i == 3) break;
    *slots[i++] = m;
  }
  return p;
}

// Accepts a single integer, a list, a map (its keys count, its values do not) or a text of ids;
// any other form gives an empty set. Elements that are not integers are skipped and duplicates
// merge, so a list of 15, 15 and a text element yields just 15.
std::set<int64_t> getIDMapByIDInterface(const lib::hprose::Value& ids) {
  std::set<int64_t> out;
  if (ids.IsInteger()) {
    out.insert(ids.int_value());
  } else if (ids.IsList()) {
    for (const auto& v : ids.items()) {
      if (v.IsInteger()) out.insert(v.int_value());
    }
  } else if (ids.IsMap()) {
    for (const auto& [k, v] : ids.entries()) {
      if (k.IsInteger()) out.insert(k.int_value());
    }
  } else if (ids.IsText()) {
    for (int64_t id : shared::utils::SplitIDStr(ids.text())) out.insert(id);
  }
  return out;
}

// An id outside these cases reads as 0 rather than as missing, so offline every money id asked for
// gets a value once the money row has been read.
int64_t GetMoneyByDataID(const Money& money, int64_t id) {
  switch (id) {
    case 14:
      return money.BankMoney;
    case 15:
      return money.Money;
    case 16:
      return money.Lottery;
    case 17:
      return money.XZMoney;
    case 19:
      return money.VIPValue;
    default:
      return 0;
  }
}

DataController::DataController(User& user, std::string client_ip, Clock::time_point now)
    : ClientIPStr(std::move(client_ip)),
      Time(now),
      UserData(user),
      NewUUID(UUID4),
      Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

shared::db::Database* DataController::MainDB() const { return Ends.main; }

// Leaves Ends as the constructor made it; DataOps::Controller is the way to get a controller with
// its platform, database and log ends filled in.
DataController NewDataController(User& user, std::string client_ip) {
  return DataController(user, std::move(client_ip), DataController::Clock::now());
}

DataController DataOps::Controller(User& user, std::string client_ip) const {
  DataController c(user, std::move(client_ip), DataController::Clock::now());
  // Ends keeps plain pointers, so the objects they point to must outlive the returned controller.
  c.Ends.platform = &users_.platform();
  c.Ends.main = users_.main();
  c.Ends.kafka = &kafka_;
  c.Ends.log = log_;
  return c;
}

std::expected<handler::RespOpdata, lib::Error> DataController::QueryGameServerPropAction(
    const APIReqParams& params, const DataMap& data) const {
  // The defaults make sure each of these keys is sent even if the caller gave no value; the
  // caller's parameters then overwrite them.
  handler::Params p{{"id", ""}, {"code", ""}, {"hallid", ""}};
  for (const auto& [k, v] : params.params()) p[k] = v;
  auto r = handler::Call(Ends.platform, "/user/opdata", p, &data);
  if (r.err) return std::unexpected(*r.err);
  const auto* values = std::get_if<handler::RespOpdata>(&r.value);
  if (!values) return std::unexpected(lib::Error("type of result not RespOpdata"));
  return *values;
}

std::expected<handler::RespOpdata, lib::Error> DataController::QueryGameServerPropExAction(
    const APIReqParams& params, const DataMap& data) const {
  handler::Params p{{"id", ""}, {"code", ""}, {"hallid", ""}, {"gameid", "0"}, {"daily", "0"}};
  for (const auto& [k, v] : params.params()) p[k] = v;
  auto r = handler::Call(Ends.platform, "/user/opdataex", p, &data);
  if (r.err) return std::unexpected(*r.err);
  const auto* values = std::get_if<handler::RespOpdata>(&r.value);
  if (!values) return std::unexpected(lib::Error("type of result not RespOpdata"));
  return *values;
}

// Without a session the code and hall id go out as empty texts, not as a zero.
APIReqParams DataController::onlineParams() const {
  APIReqParams p;
  p.Set("id", std::to_string(UserData.ID));
  p.Set("code", UserData.LoginData ? UserData.LoginData->Session : "");
  p.Set("hallid", UserData.LoginData ? std::to_string(UserData.LoginData->HallServer) : "");
  return p;
}

// Effort ids below 0 go out as their absolute value; replies are filed back under the id asked.
std::expected<DataMap, lib::Error> DataController::opdataEx(const DataMap& effort,
                                                            bool daily) const {
  // For example, effort -14 with amount 5 is sent as 14 with 5, and back maps 14 to -14, so a
  // reply of 14 with 80 is returned as -14 with 80.
  DataMap sent;
  std::map<int64_t, int64_t> back;
  for (const auto& [id, amount] : effort) {
    const int64_t wire = id < 0 ? -id : id;
    sent[wire] = amount;
    back[wire] = id;
  }
  APIReqParams p = onlineParams();
  p.Set("daily", daily ? "1" : "0");
  auto r = QueryGameServerPropExAction(p, sent);
  if (!r) return std::unexpected(r.error());
  DataMap out;
  for (const auto& [wire, value] : *r) {
    // An id in the reply that was not asked for keeps its own number; actionOnline filters such
    // ids out.
    auto it = back.find(wire);
    out[it == back.end() ? wire : it->second] = value;
  }
  return out;
}

DataValues DataController::GetDataValues(const lib::hprose::Value& ids) {
  return getDataValues(getIDMapByIDInterface(ids), lib::gofmt::Arg::String(ids.DebugString()));
}

// The ids_form argument only serves the error text. The loop runs at most twice: the one path that
// repeats it clears LoginData first, and without LoginData the next round returns the offline
// values.
DataValues DataController::getDataValues(const std::set<int64_t>& ids,
                                         const lib::gofmt::Arg& ids_form) {
  for (;;) {
    if (ids.size() > kMaxReadIDs) {
      return {{},
              lib::Error(
                  Sprintf("action prop more than 32, userid: %d, ids: %v", UserData.ID, ids_form))};
    }
    // Unknown whether the user is online: the stored values may not be the live ones.
    if (UserData.loginErr) return {{}, *UserData.loginErr};
    // A read is sent as a change of 0 for each id, so it uses the same platform calls as a real
    // change and getActionParams can sort the ids by kind.
    DataMap zero;
    for (int64_t id : ids) zero[id] = 0;
    const DataActionParams p = getActionParams(zero);
    if (!UserData.LoginData) {
      IsOnline = false;
      return getOfflineData(p);
    }
    IsOnline = true;
    DataValues out;
    const DataMap money_prop = merge(p.Money, p.Prop);
    if (!money_prop.empty()) {
      auto r = QueryGameServerPropAction(onlineParams(), money_prop);
      if (!r) {
        // The platform no longer knows the session, so it is dropped and the values are read from
        // the database instead. IsOnline turns false in that round, which also sends the following
        // change down the offline route.
        if (EndsWithUnlogin(r.error())) {
          UserData.LoginData.reset();
          continue;
        }
        return {{}, r.error()};
      }
      out.values = std::move(*r);
    }
    if (!p.Effort.empty()) {
      auto r = opdataEx(p.Effort, false);
      if (!r) {
        // Money and prop values already read stay in the result beside the error, so callers must
        // look at err before using values.
        out.err = r.error();
        return out;
      }
      for (const auto& [k, v] : *r) out.values[k] = v;
    }
    return out;
  }
}

DataValues DataController::getOfflineData(const DataActionParams& p) {
  DataValues out;
  if (!p.Money.empty()) {
    // If the money read fails, its ids are left out instead of being set to 0. The count check in
    // dataAction can then refuse the change rather than work from an invented balance.
    if (auto money = GetDBUserMoney(MainDB(), UserData.ID)) {
      for (const auto& [id, unused] : p.Money) out.values[id] = GetMoneyByDataID(*money, id);
    }
  }
  if (!p.Prop.empty()) {
    auto props = GetUserProp(MainDB(), UserData.ID);
    if (!props) {
      return {{},
              lib::Error(Sprintf("failed to get prop binary data, userid: %d, error: %s",
                                 UserData.ID, props.error()))};
    }
    for (const auto& [id, unused] : p.Prop) {
      // Props are keyed by 32 bits, so the range is tested before the cast. Otherwise id
      // 4294967297 would wrap to 1 and return the amount of another prop.
      auto it = id >= 0 && id <= UINT32_MAX ? props->find(static_cast<uint32_t>(id)) : props->end();
      out.values[id] = it == props->end() ? 0 : static_cast<int64_t>(it->second);
    }
  }
  if (!p.Effort.empty()) {
    DataMap effort = p.Effort;
    // Prestige has to leave the map before the stored efforts are looked up, or the loop below
    // could overwrite its value with 0 for not being found there.
    if (effort.erase(kPrestigeID) > 0) {
      if (auto prestige = GetDBUserPrestige(MainDB(), UserData.ID))
        out.values[kPrestigeID] = *prestige;
    }
    if (!effort.empty()) {
      if (auto stored = GetDBUserEffort(MainDB(), UserData.ID, false)) {
        for (const auto& [id, unused] : effort) {
          auto it = stored->find(id);
          out.values[id] = it == stored->end() ? 0 : it->second;
        }
      }
    }
  }
  // Runs last because it works on the values collected above, whatever their kind. On failure the
  // values are returned together with the error.
  if (auto fixed = FixDataByOfflineLog(MainDB(), UserData.ID, out.values); !fixed) {
    out.err = lib::Error(Sprintf("failed to fix data by offline log, userid: %d, err: %s",
                                 UserData.ID, fixed.error()));
  }
  return out;
}

DataMap DataController::GetEffortValues(const lib::hprose::Value& ids,
                                        std::initializer_list<bool> daily_flags) {
  // The list stands in for an optional argument: daily holds only when exactly one flag is given
  // and it is true.
  const bool daily = daily_flags.size() == 1 && *daily_flags.begin();
  const std::set<int64_t> set = getIDMapByIDInterface(ids);
  const std::string form = ids.DebugString();
  // Failures here are logged and give an empty map, so a caller cannot tell them from an empty set
  // of ids by the result alone.
  if (UserData.loginErr) {
    shared::xlog::Errorf("在线获取用户成就信息失败(%d) %v: %s", UserData.ID, form,
                         *UserData.loginErr);
    return {};
  }
  if (UserData.LoginData) {
    DataMap zero;
    for (int64_t id : set) zero[id] = 0;
    auto r = opdataEx(zero, daily);
    if (r) return *r;
    if (!EndsWithUnlogin(r.error())) {
      shared::xlog::Errorf("在线获取用户成就信息失败(%d) %v: %s", UserData.ID, form, r.error());
      return {};
    }
    // With the session gone, control falls through to the stored values below, where an id without
    // an entry counts as 0.
    UserData.LoginData.reset();
  }
  auto stored = GetDBUserEffort(MainDB(), UserData.ID, daily);
  if (!stored) {
    shared::xlog::Errorf("通过数据库获取用户成就信息失败(%d) [%v]: %s", UserData.ID, form,
                         stored.error());
    return {};
  }
  DataMap out;
  for (int64_t id : set) {
    auto it = stored->find(id);
    out[id] = it == stored->end() ? 0 : it->second;
  }
  return out;
}

// The time is the controller's Time, not the moment of sending, so the request record and the
// result records of one action agree.
std::map<std::string, std::string> DataController::baseRecord(const std::string& app,
                                                              const std::string& op_type) const {
  return {{"uuid", LastActionQueryUUID},
          {"userid", std::to_string(UserData.ID)},
          {"app_id", std::to_string(UserData.AppID)},
          {"channel_id", std::to_string(UserData.ChannelID)},
          {"region", std::to_string(UserData.City)},
          {"devicecode", UserData.DeviceCode},
          {"app", app},
          {"type", op_type},
          {"time", KovoTime(Time)},
          {"ip", ClientIPStr},
          {"options", std::to_string(Options)}};
}

void DataController::send(const std::string& store,
                          const std::map<std::string, std::string>& base) const {
  std::map<std::string, std::string> record = base;
  // Extra entries go in last and replace a base field of the same name.
  for (const auto& [k, v] : ExtLog) record[k] = v;  // withExtLog
  auto config = cfg::Data();
  if (config->Server.LogProject) {
    const auto seconds = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Time.time_since_epoch()).count());
    // The results of both deliveries are dropped on purpose of the flow: a log that fails to
    // arrive does not change the outcome of an action.
    if (Ends.log) (void)Ends.log->Insert(store, "kovo", record, {seconds});
  }
  if (config->Server.WriteKafka) {
    if (Ends.kafka != nullptr) (void)Ends.kafka->WriteKafkaLog(store, record, Time);
  }
}

void DataController::log(const std::string& app, const std::string& op_type) const {
  const auto base = baseRecord(app, op_type);
  for (const auto& [id, v] : LastResult) {
    auto record = base;
    record["is_online"] = std::string(1, IsOnline ? '1' : '0');
    record["dataid"] = std::to_string(id);
    record["value"] = std::to_string(v.Value);
    record["before"] = std::to_string(v.Before);
    record["after"] = std::to_string(v.After);
    send("prop", record);
  }
}

// Returns true when a change went through, even partly, with the entries in LastResult. On false
// the reason is in LastErr and LastResult is not touched. LastErr is not cleared by a success, so
// the returned value decides, not the presence of an error.
bool DataController::Action(const std::string& app, const std::string& op_type,
                            const DataMap& changes) {
  if (auto uuid = NewUUID()) {
    LastActionQueryUUID = std::move(*uuid);
  } else {
    shared::xlog::Errorf("生成UUID错误: %s", uuid.error());
  }
  auto query = baseRecord(app, op_type);
  query["data"] = shared::utils::JsonEncode(changes);
  // Sent before any check or lock, so refused requests are recorded too.
  send("prop_query", query);
  if (UserData.loginErr) {
    // Whether the user is online is unknown: nothing is changed, no lock is taken.
    LastErr = UserData.loginErr;
    shared::xlog::Errorf("道具操作失败: (userid: %d, type: %s) %s", UserData.ID, op_type, *LastErr);
    return false;
  }

  // One negative amount is enough to need the lock; a change that only adds runs without it.
  bool deduct = false;
  for (const auto& [id, amount] : changes) deduct = deduct || amount < 0;
  std::optional<std::string> lock_key;
  if (deduct) {
    auto key = Lock(Ends.platform, UserData.ID, {10});
    if (!key) {
      LastErr = key.error();
      return false;
    }
    lock_key = std::move(*key);
  }
  // Unlocks on every way out of the function after this point. It refers to lock_key, which must
  // therefore stay declared before it so that it is destroyed later. With no lock taken the key is
  // empty and nothing happens.
  struct Release {
    const DataController& c;
    const std::optional<std::string>& key;
    ~Release() {
      if (!key) return;
      auto r = Unlock(c.Ends.platform, c.UserData.ID, *key);
      if (!r) {
        shared::xlog::Errorf("[DataController.Action] failed to unlock user: %s", r.error());
      }
    }
  } release{*this, lock_key};

  // RetryCount counts all tries, not the extra ones: 3 means three tries, and 0 or less still
  // means one. The lock is held across all of them, waits included.
  const int tries = RetryCount < 1 ? 1 : RetryCount;
  for (int i = 0; i < tries; ++i) {
    Try t;
    dataAction(changes, deduct, op_type, t);
    if (!t.err) {
      LastResult = std::move(t.applied);
      log(app, op_type);
      return true;
    }
    LastErr = t.err;
    shared::xlog::Errorf("道具操作失败: (userid: %d, type: %s) %s", UserData.ID, op_type, *t.err);
    Sleep(std::chrono::seconds(1));
    if (!t.applied.empty()) {
      // Half applied: report what moved, never try again.
      LastResult = std::move(t.applied);
      log(app, op_type);
      return true;
    }
    // A change was sent or written but nothing is known to be applied. Repeating it could apply it
    // twice, so only tries that failed before that point, such as in the read or the checks, are
    // made again.
    if (t.touched) break;
  }
  return false;
}

void DataController::dataAction(const DataMap& changes, bool deduct, const std::string& op_type,
                                Try& t) {
  if (changes.empty()) {
    t.err = lib::Error("操作道具为空");
    return;
  }
  std::set<int64_t> ids;
  for (const auto& [id, amount] : changes) ids.insert(id);
  DataValues read = getDataValues(ids, lib::gofmt::ToArg(changes));
  if (read.err) {
    t.err = read.err;
    return;
  }
  const DataMap& before = read.values;
  // Catches ids that got no value, for instance those without a configured kind, before anything
  // is changed: three ids asked and two values read ends here.
  if (before.size() != changes.size()) {
    t.err = lib::Error(
        Sprintf("raw data exception, userid: %d online: %v, before count: %d, params count: %d, "
                "before data: %v, params data: %v",
                UserData.ID, UserData.LoginData.has_value(), before.size(), changes.size(), before,
                changes));
    return;
  }
  for (const auto& [id, amount] : changes) {
    auto it = before.find(id);
    if (amount < 0) {
      if (it == before.end()) {
        t.err = lib::Error(
            Sprintf("操作的数据中存在异常数值(minus): %d, %d, %d", UserData.ID, id, amount));
        return;
      }
      // With 5 in stock and an amount of -8 the sum is -3 and the change is refused; -5 gives 0
      // and passes. A sum that overflows is left to the check below.
      if (auto sum = AddChecked(it->second, amount); sum && *sum < 0) {
        t.err = lib::Error(Sprintf("操作的数据中存在异常数值(minus): %d, %d, %d, %d", UserData.ID,
                                   id, it->second, amount));
        return;
      }
    }
    if (it != before.end() && !AddChecked(it->second, amount)) {
      t.err = lib::Error(Sprintf("操作的数据中存在异常数值(overflow): %d, %d, %d, %d", UserData.ID,
                                 id, it->second, amount));
      return;
    }
  }
  const DataActionParams p = getActionParams(changes);
  if (IsOnline) {
    // Taking amounts away is blocked while the user is in a room, unless bit 2 of Options is set.
    // Bit 1, tested further down, refuses the offline route, so Options 3 lifts the room rule and
    // demands a session.
    if (UserData.LockRoomID > 0 && deduct && (Options & 2) == 0) {
      t.err = lib::Error("正在游戏房间内，无法操作道具");
      return;
    }
    actionOnline(p, before, t);
    if (t.err) {
      shared::xlog::Warnf("在线操作失败(%d) %v => %v: %s", UserData.ID, before, ParamsText(p),
                          *t.err);
    }
    return;
  }
  if ((Options & 1) != 0) {
    t.err = lib::Error("必须登录才能操作");
    return;
  }
  actionOffline(p, before, op_type, t);
}

void DataController::actionOnline(const DataActionParams& p, const DataMap& before, Try& t) {
  // Takes the value after the change from the reply instead of computing it, so it can differ from
  // before plus amount.
  auto entry = [&](int64_t id, int64_t after, const DataMap& amounts) {
    auto b = before.find(id);
    auto a = amounts.find(id);
    t.applied[id] =
        DataValue{b == before.end() ? 0 : b->second, a == amounts.end() ? 0 : a->second, after};
  };
  const DataMap money_prop = merge(p.Money, p.Prop);
  if (!money_prop.empty()) {
    // Set before the call, because a call that returns an error may still have taken effect on the
    // other side.
    t.touched = true;
    auto r = QueryGameServerPropAction(onlineParams(), money_prop);
    if (!r) {
      t.err = r.error();
      return;
    }
    for (const auto& [id, after] : *r) {
      if (money_prop.count(id)) entry(id, after, money_prop);
    }
  }
  if (!p.Effort.empty()) {
    t.touched = true;
    auto r = opdataEx(p.Effort, false);
    if (!r) {
      // Money and prop entries recorded above stay in t.applied, which makes Action report the
      // change as half applied instead of trying again.
      t.err = r.error();
      return;
    }
    for (const auto& [id, after] : *r) {
      if (p.Effort.count(id)) entry(id, after, p.Effort);
    }
  }
}

void DataController::actionOffline(const DataActionParams& p, const DataMap& before,
                                   const std::string& op_type, Try& t) {
  const bool packed = !cfg::Data()->Server.EffortDataIsExport;
  // All effort ids are checked before the first write, since a refusal after the money and prop
  // rows are inserted would leave the change half done. The upper limit applies only while efforts
  // are stored packed.
  for (const auto& [id, amount] : p.Effort) {
    if (id == kPrestigeID) continue;
    if (id < 0 || (packed && id > kMaxPackedEffortID)) {
      t.err = lib::Error(Sprintf("invalid effort id: %d", id));
      return;
    }
  }
  auto entry = [&](int64_t id, int64_t amount) {
    const int64_t b = before.at(id);
    // The entry holds before, amount and after: 100 with -30 gives 100, -30, 70. The sum was
    // already tested for overflow in dataAction.
    t.applied[id] = DataValue{b, amount, b + amount};  // checked before
  };
  for (const DataMap* m : {&p.Money, &p.Prop}) {
    for (const auto& [id, amount] : *m) {
      t.touched = true;
      if (InsertOfflineDataLog(MainDB(), UserData.ID, id, amount, op_type, Options, ExtLog)) {
        entry(id, amount);
      }
    }
  }
  DataMap effort = p.Effort;
  if (auto it = effort.find(kPrestigeID); it != effort.end()) {
    t.touched = true;
    // Prestige is passed as the amount of the change, whereas the efforts below are passed as new
    // totals.
    if (SetDBUserPrestige(MainDB(), UserData.ID, it->second, false)) entry(kPrestigeID, it->second);
    effort.erase(it);
  }
  if (effort.empty()) return;
  EffortMap after;
  // Totals are built from the values read at the start of this try: 10 before and an amount of 5
  // store 15.
  for (const auto& [id, amount] : effort) after[id] = before.at(id) + amount;
  t.touched = true;
  if (auto w = SetDBUserEffort(MainDB(), UserData.ID, after, false); !w) {
    t.err = w.error();
    return;
  }
  // Entries are added only once the write has succeeded, as all these efforts are written by a
  // single call.
  for (const auto& [id, amount] : effort) entry(id, amount);
}

}  // namespace kovo::user
