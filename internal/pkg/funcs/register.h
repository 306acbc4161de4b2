// Registration and guest login: `Register` makes an account with a chosen name and password,
// `RegisterGuest` a guest account under a generated name, `GuestLogin` checks a guest's name,
// device code and origin. The account itself is made by the user store; these methods build its
// input, check the required values and then write the registration record to the log service
// (logstore "register", topic "kovo", when `sls` is configured) and the registration events to
// Kafka (when `write_kafka` is on). Event and log failures never change an answer.
//
// Every type fault of a parameter map is an error reply before the store is called, so no type
// fault leaves an account behind. Safe for concurrent use; the only shared state is what they are
// given.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "internal/pkg/funcs/params.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/saf.h"
#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "shared/db/db.h"

namespace shared::alisls {
class Project;
}
namespace kovo::user {
class OperationLock;
class userCacheAgent;
}  // namespace kovo::user

namespace kovo::funcs {

class ProductLookup;

// Registrations of one name and origin run one at a time: the store checks that the name is free
// and then inserts, and two calls between those steps would both make an account. Only a call for
// a pair already in progress waits; other names never wait for each other. The service keeps one.
class NameTurns {
 public:
  NameTurns() = default;
  NameTurns(const NameTurns&) = delete;
  NameTurns& operator=(const NameTurns&) = delete;

  // Waits while another call holds (username, userfrom), then holds it until Release.
  void Take(const std::string& username, int64_t userfrom);
  void Release(const std::string& username, int64_t userfrom);

 private:
  using Key = std::pair<std::string, int64_t>;
  lib::sync::Mutex mu_;
  lib::sync::CondVar done_;
  std::set<Key> busy_ GUARDED_BY(mu_);
};

// What registration reaches beside the user store, each to outlive the call: the product lookup
// (the record's product id), the registrations in progress, the Kafka writer of the registration
// events, the phone-risk operations the store checks phone-shaped names with and the log-service
// project (null: no record is written there).
struct RegisterEnds {
  ProductLookup& products;
  NameTurns& turns;
  const user::KafkaWriter& kafka;
  const user::PhoneRisk& risk;
  shared::alisls::Project* log = nullptr;
  // The main database the accounts are written to; null: none open.
  shared::db::Database* main = nullptr;
};

// (new user id, "ok"), or (0, message): the maintenance message, "用户名不能为空", "昵称不能为空",
// "密码不能为空", "devicecode不是有效的数据类型(string)" or the store's refusal. Only the 18 keys
// of the registration map are taken from `params`. Error replies: "<key>不是有效的数据类型(string)"
// for "username", "nickname", "password", "type", "version", "source"; "...(int)" for
// "userfrom", "give", "app_id", "channel_id". Registrations of one name and origin run one at a
// time in this process, so that concurrent calls make one account; across instances the name is
// locked on the Redis of `names` (none when null). The registration is cached in `cache`, the
// user cache while it is on (null otherwise). So in RegisterGuest.
[[nodiscard]] std::expected<std::tuple<uint64_t, std::string>, lib::Error> Register(
    const RegisterEnds& ends, const user::OperationLock* names, user::userCacheAgent* cache,
    ParamMap params);

// (generated name, "ok"), or ("", message): the maintenance message, "昵称不能为空" or the store's
// refusal. Every caller key reaches the store; "username" becomes 32 lower-case hex digits of a
// random UUID. Error replies for "nickname", "type", "version", "source" (text), "devicecode"
// (text or null), "give", "userfrom", "app_id", "channel_id" (integers).
[[nodiscard]] std::expected<std::tuple<std::string, std::string>, lib::Error> RegisterGuest(
    const RegisterEnds& ends, const user::OperationLock* names, user::userCacheAgent* cache,
    ParamMap params);

// ("ok", the user's JSON without login data) or (message, ""): "账号信息异常" for more than one
// account of the name and origin, "用户不存在" for none (or no user row), "账号授权失败" for
// another device code (compared byte for byte), "用户已被锁定" for a negative "UserState".
std::tuple<std::string, std::string> GuestLogin(shared::db::Database* main, std::string username,
                                                std::string devicecode, int64_t userfrom);

// The registration time of the store's "regtime": every "T" a blank, at most 19 characters.
std::string RegTimeOf(std::string regtime);

}  // namespace kovo::funcs
