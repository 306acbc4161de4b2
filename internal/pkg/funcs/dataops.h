// The data operation methods: read a user's money, props and effort values, and change them under
// the calling application's data rights and the user's operation lock. The store does the work
// (user::DataController); these methods decide the user, the application, the lock and the client
// facts, and turn the store's outcome into the answer. No state of their own; safe to call from
// any number of call tasks.
//
// `ops` holds the back ends the store reaches and must outlive the call. `ctx` is the call context
// of the RPC call, or nullptr for a caller without one (the internal RPC handle): then the client
// address is empty and OpDataX has no calling application.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pkg/user/dataop.h"
#include "lib/hprose/bind.h"
#include "lib/hprose/call.h"
#include "lib/hprose/value.h"

namespace kovo::user {

// A changed value on the wire: an object of class "DataValue" with the fields before, value and
// after, in that order.
constexpr auto HproseRecord(const DataValue*) {
  return lib::hprose::Record("DataValue", lib::hprose::Field("before", &DataValue::Before),
                             lib::hprose::Field("value", &DataValue::Value),
                             lib::hprose::Field("after", &DataValue::After));
}

}  // namespace kovo::user

namespace kovo::funcs {

using DataIDs = std::vector<int64_t>;
using DataValues = std::map<int64_t, int64_t>;          // data id -> value or amount
using DataResult = std::map<int64_t, user::DataValue>;  // data id -> what changed

// The current values of `ids` for the user given as an id or a token: none when there is no user,
// when the user's operation lock is still held after the wait, or when the store fails (logged at
// error level as "道具获取失败: (userid: %d) %s"; more than 32 distinct ids is such a failure).
// Waits for the operation lock; never takes or releases it.
std::optional<DataValues> GetProp(const user::DataOps& ops, const lib::hprose::Value& user,
                                  const DataIDs& ids, const lib::hprose::Context* ctx);

// Applies `data` (data id -> amount; negative amounts deduct) to the user for the calling
// application, in this order: ("app not exist", none) without a known application in the call
// context; the application's refusal ("禁止操作道具: %d", "未被授权操作道具: %d", "道具操作超限:
// %d") before the user is loaded; ("user not exist", none); ("failed to add oplock", none) when the
// user's operation lock cannot be taken. Then, holding the lock (released on every way out,
// exceptions included, and only while it still holds this call's stamp): the client facts of the
// call ("appid", "channelid" when not 0, "region" when above 0) replace the record's for this
// operation only; `options` and `ext` ("ext", "ext2", "ext3", ...) go to the operation, which
// answers ("ok", every changed value), ("completed part", none) when only some ids were applied
// (logged at error level), ("failed", none) when it reported success but applied nothing, or (the
// store's error text, none).
std::tuple<std::string, std::optional<DataResult>> OpDataX(const user::DataOps& ops,
                                                           const std::string& op_type,
                                                           const lib::hprose::Value& user,
                                                           const DataValues& data, int64_t options,
                                                           const std::vector<std::string>& ext,
                                                           const lib::hprose::Context* ctx);

// ("ok", the effort values of `ids`, the daily ones when `daily`) or ("user not exist", none).
// The store logs its own read failures and then answers an empty map, still with "ok".
std::tuple<std::string, std::optional<DataValues>> GetEffortEx(const user::DataOps& ops,
                                                               const lib::hprose::Value& user,
                                                               const DataIDs& ids, bool daily,
                                                               const lib::hprose::Context* ctx);

// The extra log fields of `ext`: the first under "ext", the i-th from the second on under "ext"
// followed by the decimal i.
std::map<std::string, std::string> ExtLogFields(const std::vector<std::string>& ext);

}  // namespace kovo::funcs
