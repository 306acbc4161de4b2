/*
 * Turns a caller's parameter map into a new account and reports it. Both registration methods
 * answer the maintenance message first, merge the caller's keys with defaults, copy the checked
 * values into a Registration, and hand the merged map to user::Register as column values. The
 * store's row then completes the Registration, from which the log-service and Kafka records are
 * built. Register holds a turn on (username, userfrom) around the store call; the guest path
 * generates its name and takes no turn. GuestLogin stands apart: it looks up an account and judges
 * the rows it finds.
 */
#include "internal/pkg/funcs/register.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/product.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/user.h"
#include "internal/pkg/user/uuid.h"
#include "lib/sync/blocking.h"
#include "lib/sync/mutex.h"
#include "shared/alisls/alisls.h"
#include "shared/db/sql_builder.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;
using Record = std::map<std::string, std::string>;

// The keys `Register` takes from its caller, with their defaults.
ParamMap RegisterDefaults() {
  // This map is also the filter for caller input: Register walks these keys, so a caller key that
  // is absent here never reaches the store. The defaults have the kinds the later checks ask for,
  // so leaving out "app_id" is not a type refusal.
  return {
      {"username", Value::String("")},  {"nickname", Value::String("")},
      {"password", Value::String("")},  {"ip", Value::Int(0)},
      {"userfrom", Value::Int(0)},      {"idcard", Value::String("")},
      {"realname", Value::String("")},  {"devicecode", Value::String("")},
      {"type", Value::String("")},      {"version", Value::String("")},
      {"sex", Value::Int(1)},           {"avatarid", Value::Int(1)},
      {"avatarimg", Value::String("")}, {"spread_id", Value::Int(0)},
      {"app_id", Value::Int(0)},        {"channel_id", Value::Int(0)},
      {"give", Value::Int(0)},          {"source", Value::String("")},
  };
}

// The guest defaults; every caller key is added to them.
ParamMap GuestDefaults() {
  // "userfrom" defaults to 1 here and to 0 in Register, where 0 is then replaced by the configured
  // origin. There is no "username" default, because RegisterGuest sets that key itself after the
  // merge.
  return {
      {"nickname", Value::String("")},
      {"idcard", Value::String("")},
      {"ip", Value::Int(0)},
      {"sex", Value::Int(1)},
      {"avatarid", Value::Int(0)},
      {"avatarimg", Value::String("")},
      {"devicecode", Value::String("")},
      {"app_id", Value::Int(0)},
      {"channel_id", Value::Int(0)},
      {"type", Value::String("")},
      {"version", Value::String("")},
      {"userfrom", Value::Int(1)},
      {"give", Value::Int(0)},
      {"source", Value::String("")},
  };
}

// A missing key gives a reference to one shared static value, so callers need no separate check
// for absence. Otherwise the reference points into `m` and is valid only while that entry exists.
const Value& At(const ParamMap& m, const std::string& key) {
  static const Value kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : it->second;
}

// The text of `key`, or its type refusal.
std::expected<std::string, lib::Error> Text(const ParamMap& m, const std::string& key) {
  const Value& v = At(m, key);
  if (!v.IsText()) return std::unexpected(NotString(key));
  return v.text();
}

std::expected<int64_t, lib::Error> Int(const ParamMap& m, const std::string& key) {
  auto i = IntOf(At(m, key));
  if (!i) return std::unexpected(NotInt(key));
  return *i;
}

// What the record and the events are built from, read once the types are checked.
struct Registration {
  // This and `regtime` stay empty until the store has succeeded. The other fields are set before
  // the store call and own their text, so they outlive the emptied parameter map.
  std::string id;
  std::string regtime;
  int64_t app_id = 0;
  int64_t channel_id = 0;
  std::string devicecode;
  int64_t ip = 0;
  std::string type, version, username, nickname, source;
  int64_t userfrom = 0;
  int64_t give = 0;
};

// The values checked before the store, common to both methods: "give" and the ids as integers,
// "type", "version", "source" as texts.
std::expected<void, lib::Error> CheckLoggedKeys(const ParamMap& m, Registration& r) {
  // The order decides which refusal a caller sees when several keys are wrong: "give", then
  // "type", "version", "source", then the two ids. On a refusal `r` may be half filled; both
  // callers then return without using it.
  auto give = Int(m, "give");
  if (!give) return std::unexpected(give.error());
  r.give = *give;
  // Each pair couples a key with a pointer to its field in `r`, so the assignment through `out`
  // fills the Registration directly.
  for (auto [key, out] : {std::pair{"type", &r.type}, std::pair{"version", &r.version},
                          std::pair{"source", &r.source}}) {
    auto t = Text(m, key);
    if (!t) return std::unexpected(t.error());
    *out = std::move(*t);
  }
  for (auto [key, out] : {std::pair{"app_id", &r.app_id}, std::pair{"channel_id", &r.channel_id}}) {
    auto i = Int(m, key);
    if (!i) return std::unexpected(i.error());
    *out = *i;
  }
  return {};
}

// The whole merged map becomes store input, defaults included: a caller who sends no "sex" still
// has 1 passed on. Values normalised earlier must therefore have been written back to the map.
shared::db::SBValues ToValues(const ParamMap& m) {
  shared::db::SBValues values;
  for (const auto& [key, value] : m) values.Add(key, ToArg(value));
  return values;
}

// Gives text because the record holds only text. "0" stands both for no word found and for no
// filter loaded.
std::string HasBadWord(const std::string& nickname) {
  auto filter = cfg::Filter();
  if (!filter) return "0";
  auto word = filter->FindIn(nickname);
  return word && !word->empty() ? "1" : "0";
}

// `give_money` is a parameter because the two callers differ: for a "give" of 500, Register
// records "500", while RegisterGuest records "0" although the store receives 500 in both cases.
Record RegistrationRecord(ProductLookup& products, const Registration& r, std::string give_money) {
  const Product product = products.Lookup(r.app_id, r.channel_id);
  return {
      {"id", r.id},
      {"regtime", r.regtime},
      {"app_id", std::to_string(r.app_id)},
      {"channel_id", std::to_string(r.channel_id)},
      {"product_id", std::to_string(product.id)},
      {"devicecode", r.devicecode},
      {"regip", std::to_string(r.ip)},
      {"type", r.type},
      {"version", r.version},
      {"username", r.username},
      {"nickname", r.nickname},
      {"source", r.source},
      {"hasbadword", HasBadWord(r.nickname)},
      {"userfrom", std::to_string(r.userfrom)},
      {"give_money", std::move(give_money)},
      {"give_ingot", "0"},
      {"give_redpack", "0"},
      {"give_telcard", "0"},
      {"give_roomcard", "0"},
      {"give_diamond", "0"},
      {"give_magic", "0"},
  };
}

// The key names differ from those of the registration record: "userid", "appid" and "channelid"
// here, "id", "app_id" and "channel_id" there. A field added to one map does not appear in the
// other.
Record LoginEvent(const Registration& r) {
  return {
      {"event", "4"},
      {"userid", r.id},
      {"regtime", r.regtime},
      {"appid", std::to_string(r.app_id)},
      {"channelid", std::to_string(r.channel_id)},
      {"devicecode", r.devicecode},
      {"regip", std::to_string(r.ip)},
      {"version", r.version},
      {"username", r.username},
      {"nickname", r.nickname},
      {"userfrom", std::to_string(r.userfrom)},
      {"source", r.source},
  };
}

// A local "2006-01-02 15:04:05" time; now when the text does not read. mktime looks at the zone
// file on every call, and the registrations of one second share their text, so each thread keeps
// its last conversion.
std::chrono::system_clock::time_point LocalTime(const std::string& text) {
  thread_local std::string last_text;
  thread_local std::chrono::system_clock::time_point last;
  // An empty `last_text` means that nothing has been converted yet. Without that test an empty
  // `text` would match it on the first call and return the epoch instead of the current time.
  if (!last_text.empty() && text == last_text) return last;
  struct tm t {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  // The whole text must be consumed: "2024-03-01 12:30:00.5" stops at the dot and yields now. This
  // fallback is not cached, so the next unreadable text gets a fresh time.
  if (end == nullptr || *end != '\0') return std::chrono::system_clock::now();
  // A negative value makes mktime work out daylight saving itself. The zero from the initialiser
  // would mean standard time and shift summer times in zones that change their clocks.
  t.tm_isdst = -1;
  last = std::chrono::system_clock::from_time_t(mktime(&t));
  last_text = text;
  return last;
}

void SendKafka(const user::KafkaWriter& kafka, const std::string& topic, const Record& record,
               std::chrono::system_clock::time_point stamp) {
  auto sent = kafka.WriteKafkaLog(topic, record, stamp);
  if (!sent) shared::xlog::Errorf("failed to write kafka [%s]: %s", topic, sent.error().text());
}

// The log-service record; its failure is not reported.
void InsertLog(shared::alisls::Project* project, const cfg::Config& config, const Record& record) {
  if (!config.Server.LogProject || !project) return;
  (void)project->Insert("register", "kovo", record);
}

// Holds the turn of one name and origin for its scope.
class NameTurn {
 public:
  // `username` is kept by reference, so it must outlive the turn and stay unchanged. Release
  // builds its key from it again; a changed name would leave the old pair busy and block later
  // calls for it.
  NameTurn(NameTurns& turns, const std::string& username, int64_t userfrom)
      : turns_(turns), username_(username), userfrom_(userfrom) {
    turns_.Take(username_, userfrom_);
  }
  ~NameTurn() { turns_.Release(username_, userfrom_); }
  // A copy would release the same pair a second time, possibly while another call holds it.
  NameTurn(const NameTurn&) = delete;
  NameTurn& operator=(const NameTurn&) = delete;

 private:
  NameTurns& turns_;
  const std::string& username_;
  const int64_t userfrom_;
};

}  // namespace

void NameTurns::Take(const std::string& username, int64_t userfrom) {
  Key key(username, userfrom);
  lib::sync::MutexLock lock(mu_);
  if (busy_.contains(key)) {
    // The other call waits on the database; so does this one until it is done. The hook runs
    // without the lock, which the other names' calls take.
    lock.Unlock();
    lib::sync::WillBlock();
    lock.Lock();
    // The holder may have finished while the lock was open; the predicate is then already true and
    // there is no wait. A wake-up for another pair finds this one still busy and waits on.
    done_.Wait(mu_, [&]() REQUIRES(mu_) { return !busy_.contains(key); });
  }
  // Still under the lock that saw the pair free, so of several woken waiters one gets it and the
  // rest see it busy again. Which one comes first is not fixed.
  busy_.insert(std::move(key));
}

void NameTurns::Release(const std::string& username, int64_t userfrom) {
  {
    lib::sync::MutexLock lock(mu_);
    busy_.erase(Key(username, userfrom));
  }
  // One condition variable serves all pairs. Waking a single thread could pick a waiter for
  // another name, and the one whose pair became free would sleep on.
  done_.NotifyAll();
}

std::string RegTimeOf(std::string regtime) {
  for (char& c : regtime) {
    if (c == 'T') c = ' ';
  }
  // "2024-03-01T12:30:00+08:00" has 25 characters and becomes "2024-03-01 12:30:00". The size test
  // matters because resize would pad a shorter text with zero bytes.
  if (regtime.size() > 19) regtime.resize(19);
  return regtime;
}

std::expected<std::tuple<uint64_t, std::string>, lib::Error> Register(
    const RegisterEnds& ends, const user::OperationLock* names, user::userCacheAgent* cache,
    ParamMap params) {
  using Answer = std::tuple<uint64_t, std::string>;
  if (const env::Maintenance m = env::GetMaintenance(); m.on) return Answer{0, m.msg};
  const auto config = cfg::Data();
  ParamMap m = RegisterDefaults();
  // A key the caller gives replaces the default even when its value is null; the checks below then
  // judge that value.
  for (auto& [key, value] : m) {
    auto given = params.find(key);
    if (given != params.end()) value = std::move(given->second);
  }
  Registration r;
  r.ip = IPOf(m["ip"]);
  m["ip"] = Value::Int(r.ip);

  auto username = Text(m, "username");
  if (!username) return std::unexpected(username.error());
  if (username->empty()) return Answer{0, "用户名不能为空"};
  r.username = *username;
  auto userfrom = Int(m, "userfrom");
  if (!userfrom) return std::unexpected(userfrom.error());
  // Settled before the turn is taken, so that both spellings of one origin share a turn: with a
  // default of 7, calls for "bob" with 0 and with 7 both wait on ("bob", 7).
  r.userfrom = *userfrom == 0 ? config->Server.DefaultUserFrom : *userfrom;
  m["userfrom"] = Value::Int(r.userfrom);
  auto nickname = Text(m, "nickname");
  if (!nickname) return std::unexpected(nickname.error());
  if (nickname->empty()) return Answer{0, "昵称不能为空"};
  r.nickname = *nickname;
  auto password = Text(m, "password");
  if (!password) return std::unexpected(password.error());
  if (password->empty()) return Answer{0, "密码不能为空"};
  const Value& devicecode = m["devicecode"];
  // A wrong kind is an ordinary answer with id 0 here, whereas RegisterGuest returns an error
  // reply for it.
  if (!devicecode.IsText()) return Answer{0, "devicecode不是有效的数据类型(string)"};
  r.devicecode = devicecode.text();
  if (auto checked = CheckLoggedKeys(m, r); !checked) return std::unexpected(checked.error());

  shared::db::SBValues values = ToValues(m);
  // `devicecode` refers into this map and must not be used from here on; its text is already in
  // `r`.
  m.clear();
  std::expected<std::map<std::string, std::string>, lib::Error> row;
  {
    // The inner scope ends the turn as soon as the store returns, so the next call for this name
    // does not wait for the log and Kafka writes below.
    NameTurn turn(ends.turns, r.username, r.userfrom);
    row = user::Register(ends.main, ends.risk, names, cache, values, r.give);
  }
  if (!row) return Answer{0, row.error().text()};
  r.id = (*row)["userid"];
  // An absent "regtime" reads as empty text here, and LocalTime turns that into the current time.
  r.regtime = RegTimeOf((*row)["regtime"]);

  const Record record = RegistrationRecord(ends.products, r, std::to_string(r.give));
  InsertLog(ends.log, *config, record);
  if (config->Server.WriteKafka) {
    // Converted once so that both events carry the same stamp, even when the conversion falls back
    // to now.
    const auto stamp = LocalTime(r.regtime);
    SendKafka(ends.kafka, "register", record, stamp);
    SendKafka(ends.kafka, "login2", LoginEvent(r), stamp);
  }
  return Answer{static_cast<uint64_t>(shared::utils::Atoi64(r.id)), "ok"};
}

std::expected<std::tuple<std::string, std::string>, lib::Error> RegisterGuest(
    const RegisterEnds& ends, const user::OperationLock* names, user::userCacheAgent* cache,
    ParamMap params) {
  using Answer = std::tuple<std::string, std::string>;
  if (const env::Maintenance m = env::GetMaintenance(); m.on) return Answer{"", m.msg};
  const auto config = cfg::Data();
  ParamMap m = GuestDefaults();
  // Caller keys win over defaults and unknown keys are kept, the reverse of Register's filter.
  for (auto& [key, value] : params) m.insert_or_assign(key, std::move(value));
  Registration r;
  r.ip = IPOf(m["ip"]);
  m["ip"] = Value::Int(r.ip);

  auto nickname = Text(m, "nickname");
  if (!nickname) return std::unexpected(nickname.error());
  if (nickname->empty()) return Answer{"", "昵称不能为空"};
  r.nickname = *nickname;
  if (auto checked = CheckLoggedKeys(m, r); !checked) return std::unexpected(checked.error());
  // A null device code is the empty text; any other kind is refused before the store.
  const Value& devicecode = m["devicecode"];
  if (!devicecode.IsText() && !devicecode.IsNull()) {
    return std::unexpected(NotString("devicecode"));
  }
  // Only the record and events see the empty text; the map keeps the null, and that is what goes
  // on to the store.
  r.devicecode = devicecode.IsText() ? devicecode.text() : "";
  auto userfrom = Int(m, "userfrom");
  if (!userfrom) return std::unexpected(userfrom.error());
  r.userfrom = *userfrom;
  r.username = user::NewUUIDHex();
  // Set after the merge, so a "username" sent by the caller is overwritten.
  m["username"] = Value::String(r.username);

  shared::db::SBValues values = ToValues(m);
  m.clear();
  auto row = user::Register(ends.main, ends.risk, names, cache, values, r.give);
  if (!row) return Answer{"", row.error().text()};
  r.id = (*row)["userid"];
  // Taken from this process's clock, where Register uses the time in the store's row.
  r.regtime = user::KovoTime(std::chrono::system_clock::now());

  const Record record = RegistrationRecord(ends.products, r, "0");
  InsertLog(ends.log, *config, record);
  if (config->Server.WriteKafka) SendKafka(ends.kafka, "register", record, LocalTime(r.regtime));
  // The guest gets the name and not the id, since GuestLogin looks the account up by name.
  return Answer{r.username, "ok"};
}

std::tuple<std::string, std::string> GuestLogin(shared::db::Database* main, std::string username,
                                                std::string devicecode, int64_t userfrom) {
  const auto accounts = user::GetDBAccountUsersByName(main, username, {userfrom});
  if (!accounts) {
    // A failed query is no answer about the guest: a client told "no user" would make a new one.
    std::string msg = "[GuestLogin] failed to query user: " + accounts.error().text();
    shared::xlog::Errorf("%s", msg);
    return {std::move(msg), ""};
  }
  // With several accounts there is no telling which one is meant, so this is answered before any
  // row is read.
  if (accounts->size() > 1) return {"账号信息异常", ""};
  // An account without a user row counts as no user.
  if (accounts->empty() || accounts->front().user.empty()) return {"用户不存在", ""};
  const shared::db::OneRow& row = accounts->front().user;
  // Compared before the lock state, so a caller with another device code gets this answer for a
  // locked account too.
  if (row.Get("devicecode") != devicecode) return {"账号授权失败", ""};
  // A ban is written on the account row, a closure on the user's row.
  if (shared::utils::Atoi64(row.Get("UserState")) < 0 || accounts->front().account_state < 0) {
    return {"用户已被锁定", ""};
  }
  return {"ok", user::ToJSON(user::InitUserByRow(row))};
}

}  // namespace kovo::funcs
