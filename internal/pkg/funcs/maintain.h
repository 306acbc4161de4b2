// The maintenance methods: commands to many servers at once, the maintenance switch of
// registration, game-server locks on a user, the lock state of a match room, the platform's
// online count and the WeChat black list fed from the login logs. Platform requests go through
// the request engine given (null before the platform link is up: each then fails as the engine
// fails an unknown request); each waits at most the request time-out. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pkg/user/wechat.h"
#include "lib/error/error.h"
#include "lib/hprose/bind.h"
#include "shared/alisls/alisls.h"
#include "shared/utils/go.h"

namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::funcs {

// The batch command: the commands of a batch, by server name.
using CommandBatch = std::map<std::string, std::map<std::string, std::string>>;
// The number of commands MLuaCMD runs at once.
inline constexpr int kMaxCommandsInFlight = 20;

// Runs the batch command, each entry a task of its own. Safe for concurrent use.
class CommandBatches {
 public:
  struct Options {
    // How the entries' tasks start (shared/utils Go when empty).
    shared::utils::StartFunc start_task;
  };
  explicit CommandBatches(Options options = {});

  // LuaCMD of every entry, at most 20 at once: (0, one line "%s [%d] %s\n" per entry, in the
  // order the commands finished). An entry whose task cannot start fails alone with the line
  // "%s [1] cannot start a task"; the refusals are logged once per run. An empty map: (1,
  // "参数不能为空").
  std::tuple<int, std::string> MLuaCMD(platformsdk::handler::Engine* engine, CommandBatch params);

 private:
  shared::utils::TaskStarter tasks_;
};

// Sets the maintenance flag and its message as one pair.
void Maintain(bool isMaintain, std::string msg);

// The game-server lock: ("ok", key) or (error text, ""). The time-out is the one value given,
// else 5 seconds.
std::tuple<std::string, std::string> LockUser(platformsdk::handler::Engine* engine, uint64_t userID,
                                              std::span<const int64_t> lockTimeout);
// LockUser as the RPC port's method: the time-out is its trailing parameter.
std::tuple<std::string, std::string> LockUserMethod(platformsdk::handler::Engine* engine,
                                                    uint64_t userID,
                                                    lib::hprose::Rest<int64_t> lockTimeout);
// "ok" or the error text.
std::string UnlockUser(platformsdk::handler::Engine* engine, uint64_t userID, std::string key);

// "/system/lockroom" for `room` with the join and start-game locks; "serverid" only when exactly
// one `server` is given: (0, `{"result":0,"msg":"ok"}`) or (1, error text).
std::tuple<int, std::string> ControlMatchRoomStatus(platformsdk::handler::Engine* engine,
                                                    int64_t room, int64_t join, int64_t startgame,
                                                    std::span<const int64_t> server = {});

// (0, the online counts as JSON) or (1, error text).
std::tuple<int, std::string> SystemUserCount(platformsdk::handler::Engine* engine);

// Reads the distinct user ids of logstore "login" of hall `hallID` between the two local times
// ("200601021504") from `project` and adds them to the WeChat black list of `cache` with the
// current Unix second, with a lifetime of `expire` seconds when above 0. Answers the number of
// rows read, or the first failure: "hallid error", the time parse error, "alisls not
// initialized" (no project), the query error, "redis not connected" (no cache), the Redis error.
[[nodiscard]] std::expected<int64_t, lib::Error> SaveHallUserToWechatBlackListIn(
    shared::alisls::Project* project, const user::WechatLoginCache* cache, int64_t hallID,
    const std::string& startTime, const std::string& endTime, int64_t expire);

// A local time written as twelve digits (year, month, day, hour, minute) as Unix seconds. Fails
// with "parsing time %q as \"200601021504\": cannot parse" for another shape and
// "parsing time %q: month out of range" (day, hour, minute likewise) for a value out of range.
[[nodiscard]] std::expected<int64_t, lib::Error> ParseMinuteTime(std::string_view text);

}  // namespace kovo::funcs
