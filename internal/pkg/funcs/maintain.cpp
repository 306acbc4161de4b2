/*
 * Carries out maintenance calls by turning each into platform requests, environment settings or
 * log and cache operations, and folds the outcome into a code or message with a text. The batch
 * command is the one with concurrency: it starts a task per server, bounded by a shared count, and
 * returns when the last has ended. The black list import works as a pipeline in which the time
 * texts are parsed, the login log is queried and the ids found go to the cache, stopping at the
 * first failure.
 */
#include "internal/pkg/funcs/maintain.h"

#include <time.h>

#include <chrono>
#include <variant>

#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/system.h"
#include "internal/pkg/user/gameserver.h"
#include "internal/pkg/user/wechat.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "lib/sync/mutex.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/utils/go.h"

namespace kovo::funcs {
namespace {

namespace handler = platformsdk::handler;

// (0, the reply text), (0, "ok") without one, (1, the error text).
std::tuple<int, std::string> Answer(const handler::Result& r) {
  if (!r.ok()) return {1, r.err->text()};
  if (const auto* text = std::get_if<std::string>(&r.value)) return {0, *text};
  return {0, "ok"};
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` indexes the table, so it must be 1 to 12 already. February 2000 gives 29 since 2000
// divides by 400, February 1900 gives 28.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

CommandBatches::CommandBatches(Options options)
    : tasks_("batch command", std::move(options.start_task)) {}

std::tuple<int, std::string> CommandBatches::MLuaCMD(handler::Engine* engine, CommandBatch params) {
  if (params.empty()) return {1, "参数不能为空"};
  // Slots and the count of running tasks under one lock: a start waits for a free slot, the
  // answer for the last task to end.
  struct Shared {
    lib::sync::Mutex mu;
    lib::sync::CondVar changed;
    int running GUARDED_BY(mu) = 0;
    std::string result GUARDED_BY(mu);
  };
  // Each task holds a share of the state: the last one notifies while it still has the lock, and
  // this call may return and drop its own share before that task has finished unlocking.
  auto shared = std::make_shared<Shared>();
  for (auto& [name, command] : params) {
    {
      lib::sync::MutexLock lock(shared->mu);
      shared->changed.Wait(shared->mu, [&]() REQUIRES(shared->mu) {
        return shared->running < kMaxCommandsInFlight;
      });
      // The slot is counted here rather than in the task, so the final wait cannot see 0 while a
      // started task has yet to run.
      ++shared->running;
    }
    const bool started =
        tasks_.Start([shared, engine, name = name, command = std::move(command)]() mutable {
          // The command runs without the lock, so up to 20 can be under way together; only the
          // line and the count are updated under it.
          auto [code, text] = LuaCMD(engine, std::move(command));
          const std::string line = lib::gofmt::Sprintf("%s [%d] %s\n", name, code, text);
          lib::sync::MutexLock lock(shared->mu);
          shared->result += line;
          --shared->running;
          shared->changed.NotifyAll();
        });
    if (!started) {
      // The entry fails alone: its line says so and the others go on.
      const std::string line = lib::gofmt::Sprintf("%s [%d] %s\n", name, 1, "cannot start a task");
      lib::sync::MutexLock lock(shared->mu);
      shared->result += line;
      // No task will give this slot back, and without this the final wait would never end.
      --shared->running;
      shared->changed.NotifyAll();
    }
  }
  lib::sync::MutexLock lock(shared->mu);
  shared->changed.Wait(shared->mu, [&]() REQUIRES(shared->mu) { return shared->running == 0; });
  // The text is copied into the answer before the lock is released.
  return {0, shared->result};
}

void Maintain(bool isMaintain, std::string msg) { env::SetMaintenance(isMaintain, std::move(msg)); }

std::tuple<std::string, std::string> LockUser(handler::Engine* engine, uint64_t userID,
                                              std::span<const int64_t> lockTimeout) {
  auto key =
      user::Lock(engine, userID, std::vector<int64_t>(lockTimeout.begin(), lockTimeout.end()));
  if (!key) return {key.error().text(), ""};
  return {"ok", std::move(*key)};
}

std::string UnlockUser(handler::Engine* engine, uint64_t userID, std::string key) {
  auto r = user::Unlock(engine, userID, key);
  if (!r) return r.error().text();
  return "ok";
}

std::tuple<int, std::string> ControlMatchRoomStatus(handler::Engine* engine, int64_t room,
                                                    int64_t join, int64_t startgame,
                                                    std::span<const int64_t> server) {
  handler::Params params{{"room", std::to_string(room)},
                         {"join", std::to_string(join)},
                         {"startgame", std::to_string(startgame)}};
  if (server.size() == 1) params["serverid"] = std::to_string(server.front());
  handler::Result r = handler::Call(engine, "/system/lockroom", params);
  if (!r.ok()) return {1, r.err->text()};
  // The platform's own reply is dropped; success has this fixed text.
  return {0, R"({"result":0,"msg":"ok"})"};
}

std::tuple<int, std::string> SystemUserCount(handler::Engine* engine) {
  return Answer(handler::Call(engine, "/user/count", {{"dmp", "json"}}));
}

std::expected<int64_t, lib::Error> ParseMinuteTime(std::string_view text) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("parsing time %q: %s", text, what)));
  };
  bool digits = text.size() == 12;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return std::unexpected(
        lib::Error(lib::gofmt::Sprintf("parsing time %q as \"200601021504\": cannot parse", text)));
  }
  // Reads at most four characters already known to be digits, so neither the index nor the int can
  // overflow: "202402291530" splits into 2024, 2, 29, 15 and 30.
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(8, 2),
            minute = number(10, 2);
  // Month comes first because DaysIn uses it as an index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so 2024 and 2 become 124 and 1.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // A negative value lets mktime decide from the local zone whether daylight saving time applies.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

std::expected<int64_t, lib::Error> SaveHallUserToWechatBlackListIn(
    shared::alisls::Project* project, const user::WechatLoginCache* cache, int64_t hallID,
    const std::string& startTime, const std::string& endTime, int64_t expire) {
  if (hallID <= 0) return std::unexpected(lib::Error("hallid error"));
  auto from = ParseMinuteTime(startTime);
  if (!from) return std::unexpected(from.error());
  auto to = ParseMinuteTime(endTime);
  if (!to) return std::unexpected(to.error());
  if (project == nullptr) return std::unexpected(lib::Error(shared::alisls::kNotInitText));
  auto rows = project->GetAllLogs(
      "login", "",
      "hall_id=" + std::to_string(hallID) + "|SELECT DISTINCT userid ORDER BY userid ASC", *from,
      *to, false);
  if (!rows) return std::unexpected(rows.error());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Keyed by user id, with one shared time stamp as the value, so repeated ids would fall
  // together.
  std::map<std::string, lib::gojson::Value> fields;
  for (const auto& row : *rows) {
    auto it = row.find("userid");
    fields[it == row.end() ? std::string() : it->second] = lib::gojson::Value::Int(now);
  }
  if (cache == nullptr) return std::unexpected(lib::Error("redis not connected"));
  auto added = cache->AddBlackListUsers(fields, expire);
  if (!added) return std::unexpected(added.error());
  // Counts rows of the query, not entries of the map or of the black list.
  return static_cast<int64_t>(rows->size());
}

std::tuple<std::string, std::string> LockUserMethod(platformsdk::handler::Engine* engine,
                                                    uint64_t userID,
                                                    lib::hprose::Rest<int64_t> lockTimeout) {
  return LockUser(engine, userID, lockTimeout.values);
}

}  // namespace kovo::funcs
