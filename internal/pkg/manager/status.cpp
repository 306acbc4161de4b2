// The status pages, the IP-database refresh, the two switches and the profiling pages.
#include <gperftools/profiler.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/manager/handlers.h"
#include "internal/pkg/manager/query.h"
#include "internal/pkg/manager/stamps.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "pkg/platformsdk/platformsdk.h"
#include "shared/utils/go.h"
#include "shared/xlog/xlog.h"

namespace kovo::manager {
namespace {

using lib::gofmt::Sprintf;
using lib::gojson::Value;

// A missing platform or engine counts as 0 waiting requests, so both status pages can still answer
// in a process that has neither.
int64_t CenterRequests(const platformsdk::Platform* platform) {
  if (platform == nullptr) return 0;
  auto engine = platform->Engine();
  return engine ? engine->Waiting() : 0;
}

std::string PoolText(const shared::db::PoolStats& s) {
  return Sprintf(
      "MaxOpenConnections: %d\nOpenConnections: %d\nInUse: %d\nIdle: %d\nWaitCount: %d\n"
      "WaitDuration: %dns\nMaxIdleClosed: %d\nMaxIdleTimeClosed: %d\nMaxLifetimeClosed: %d\n",
      s.MaxOpenConnections, s.OpenConnections, s.InUse, s.Idle, s.WaitCount,
      static_cast<int64_t>(s.WaitDuration.count()), s.MaxIdleClosed, s.MaxIdleTimeClosed,
      s.MaxLifetimeClosed);
}

// The same figures as PoolText under the same names. WaitDuration goes out as the bare count that
// PoolText prints with "ns" behind it.
Value PoolJSON(const shared::db::PoolStats& s) {
  return Value::Object({
      {"MaxOpenConnections", Value::Int(s.MaxOpenConnections)},
      {"OpenConnections", Value::Int(s.OpenConnections)},
      {"InUse", Value::Int(s.InUse)},
      {"Idle", Value::Int(s.Idle)},
      {"WaitCount", Value::Int(s.WaitCount)},
      {"WaitDuration", Value::Int(static_cast<int64_t>(s.WaitDuration.count()))},
      {"MaxIdleClosed", Value::Int(s.MaxIdleClosed)},
      {"MaxIdleTimeClosed", Value::Int(s.MaxIdleTimeClosed)},
      {"MaxLifetimeClosed", Value::Int(s.MaxLifetimeClosed)},
  });
}

// One apiInfo per name that has both counters.
Value Report(const env::statsCount& calls, const env::statsCount& times) {
  // The names come from `calls`. One without a total in `times` is left out instead of being shown
  // with a duration of 0.
  Value out = Value::Map();
  for (const auto& [name, count] : calls.Items()) {
    const env::ShardedCounter* total = times.Find(name);
    if (total == nullptr) continue;
    const int64_t duration = total->Get();
    // The average is a whole-number division that drops the rest: a duration of 10 over 3 calls
    // gives 3. A count of 0 gives 0, since dividing by it would be undefined.
    out.Add(name, Value::Object({{"count", Value::Int(count)},
                                 {"duration", Value::Int(duration)},
                                 {"avg", Value::Int(count == 0 ? 0 : duration / count)}}));
  }
  return out;
}

bool Flip(std::atomic<bool>& flag) {
  flag.store(!flag.load());
  return flag.load();
}

// True from the moment handlerPprofProfile claims a run until that run is over. Each way out of
// the handler after the claim has to clear it, or later requests would be turned away until the
// process restarts.
std::atomic<bool> profiling{false};

}  // namespace

// Counts the threads of the process as the kernel reports them, so threads started by libraries
// are included. The answer is 0 when the status file cannot be read or has no such line.
int64_t RunningTasks() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view n(line);
    // 8 is the length of "Threads:". From "Threads:\t12" this leaves "\t12", and the loop below
    // drops the blanks so that ParseNumber starts at the first digit.
    n.remove_prefix(8);
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
    return ParseNumber(n, 0);
  }
  return 0;
}

void handlerVersion(const httplib::Request&, httplib::Response& res) {
  // A stamp the build could not fill leaves its label with nothing behind it; the four lines are
  // there either way.
  res.body += Sprintf("Git branch: %s\nGit commit hash: %s\nBuild time: %s\nCompiler version: %s\n",
                      GITBRANCH, GITHASH, BUILDTIME, TOOLCHAIN_VERSION);
}

void handlerShowConfig(const httplib::Request&, httplib::Response& res) {
  res.body += cfg::ToString();
}

void handlerInfo(const Ends& ends, const cfg::Databases& dbs, const httplib::Request&,
                 httplib::Response& res) {
  // The counters are read one after another while requests go on, so the figures on one page are
  // close to each other in time but are no single snapshot.
  std::string& out = res.body;
  out += Sprintf("\n用户信息缓存命中次数: %d\n用户注册缓存命中次数: %d\n",
                 env::UserCacheInfoHit.Get(), env::UserCacheRegisterHit.Get());
  out += Sprintf("\n接口请求信息:\n%s", env::APICounter.ToString(env::APITimeCounter));
  out += Sprintf("\n存储过程信息:\n%s", env::ProcCounter.ToString(env::ProcTimeCounter));
  out += Sprintf("\n各客户端连接数:\n%s", env::ClientConnCounter.ToStringWithoutTimeCounter());
  out += Sprintf("\n任务数量: %d, 当前接口请求数: %d, 核心服务器请求数: %d", RunningTasks(),
                 env::CurrentRequest.Get(), CenterRequests(ends.platform));
  // The MainDB heading is written even without that pool, while GameDB and WebDB appear with their
  // heading or not at all. The JSON page follows the same rule.
  out += "\n\nMainDB:\n";
  if (dbs.main) out += PoolText(dbs.main->Stats());
  if (dbs.game) out += "\nGameDB:\n" + PoolText(dbs.game->Stats());
  if (dbs.web) out += "\nWebDB:\n" + PoolText(dbs.web->Stats());
}

void handlerInfoJSON(const Ends& ends, const cfg::Databases& dbs, const httplib::Request&,
                     httplib::Response& res) {
  Value info = Value::Map();
  info.Add("user_info_cache_hit", Value::Int(env::UserCacheInfoHit.Get()));
  info.Add("user_register_cache_hit", Value::Int(env::UserCacheRegisterHit.Get()));
  info.Add("api", Report(env::APICounter, env::APITimeCounter));
  info.Add("proc", Report(env::ProcCounter, env::ProcTimeCounter));
  if (dbs.main) {
    info.Add("maindb", PoolJSON(dbs.main->Stats()));
  } else {
    // The "maindb" key is present in either case, here with the values of a default PoolStats, so
    // a reader of the JSON can rely on it. "gamedb" and "webdb" are left out when there is no such
    // pool.
    info.Add("maindb", PoolJSON({}));
  }
  if (dbs.game) info.Add("gamedb", PoolJSON(dbs.game->Stats()));
  if (dbs.web) info.Add("webdb", PoolJSON(dbs.web->Stats()));
  info.Add("tasks", Value::Int(RunningTasks()));
  info.Add("requests", Value::Int(env::CurrentRequest.Get()));
  info.Add("center_requests", Value::Int(CenterRequests(ends.platform)));
  // The body is touched only once the whole text is encoded. A failure is logged and adds nothing
  // to the answer, so no half-written JSON goes out.
  auto text = lib::gojson::Marshal(info);
  if (!text) {
    shared::xlog::Errorf("系统统计信息编码失败: %s", text.error().text());
    return;
  }
  res.body += *text;
}

void handlerIPdbMD5(const cfg::Downloads& downloads, const httplib::Request&,
                    httplib::Response& res) {
  res.body += Sprintf("IP database MD5: %s\n", downloads.IPDBMD5());
}

void handlerUpdateIPdb(shared::utils::TaskStarter& tasks, std::shared_ptr<cfg::Downloads> downloads,
                       const httplib::Request& req, httplib::Response& res) {
  std::string url = QueryText(req, "url");
  // Without an address in the query the configured one is used, looked up at each request, so a
  // newly stored configuration counts from the next request on.
  if (url.empty()) url = cfg::Data()->Server.IPDataURL;
  // The download runs after this handler has returned. The task therefore holds its own copy of
  // the address and a share in `downloads`; references to the request's data would dangle by then.
  if (!tasks.Start([downloads = std::move(downloads), url] {
        if (auto loaded = downloads->LoadIPDatabase(url); !loaded) {
          shared::xlog::Errorf("failed to update ipdb: %s", loaded.error().text());
        }
      })) {
    res.body += "failed to update ipdb: cannot start a task";
    return;
  }
  // This says only that the task was started. How the load ended is not known yet, and a failure
  // shows up in the log alone.
  res.body += "cmd sent";
}

void handlerSaveAllCalllogToggle(const httplib::Request&, httplib::Response& res) {
  res.body += Sprintf("Current: %v\n", Flip(env::SaveAllCallLog));
}

void handlerDebugToggle(const httplib::Request&, httplib::Response& res) {
  res.body += Sprintf("Current: %v\n", Flip(env::Debug));
}

void handlerPprofCmdline(const httplib::Request&, httplib::Response& res) {
  res.set_header("Content-Type", "text/html");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends every argument with a zero byte. The last one is dropped and those in between
  // stay as separators.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  res.body += args;
}

void handlerPprofProfile(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Type", "text/html");
  // Brings the length into 1 to 120 seconds: 0 or -5 becomes 30, 500 becomes 120. The request's
  // own thread sleeps that long, so the upper bound also limits how long one request can hold it.
  int64_t seconds = QueryNumber(req, "seconds", 30);
  if (seconds <= 0) seconds = 30;
  if (seconds > 120) seconds = 120;
  // Test and claim are one atomic step: of two requests arriving together, one sees false and goes
  // on, the other sees true and leaves without touching the flag.
  if (profiling.exchange(true)) {
    res.body += "profiling already running";
    return;
  }
  // mkstemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kovo-cpu-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    profiling = false;
    res.body += "profiling failed";
    return;
  }
  // Only the name is needed from here on, because the profiler opens the file by its path.
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    profiling = false;
    // The profiler refuses while a profile of its own runs (the one of start-up); any other
    // refusal is a profile that could not be started.
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    res.body += state.enabled ? "profiling already running" : "profiling failed";
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping also flushes the samples to the file, so it has to come before the file is read.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  res.set_header("Content-Type", "application/octet-stream");
  res.body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(path);
  // Cleared last, when the profiler has stopped and the file is gone, so the next run cannot
  // overlap this one.
  profiling = false;
}

void handlerPprofUnsupported(const httplib::Request&, httplib::Response& res) {
  res.set_header("Content-Type", "text/html");
  res.body += "not supported";
}

void handlerPprofIndex(const httplib::Request&, httplib::Response& res) {
  res.set_header("Content-Type", "text/html");
  res.body +=
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<a href=\"/debug/pprof/cmdline\">cmdline</a><br>\n"
      "<a href=\"/debug/pprof/profile\">profile</a><br>\n"
      "<a href=\"/debug/pprof/symbol\">symbol</a><br>\n"
      "<a href=\"/debug/pprof/trace\">trace</a><br>\n"
      "</body></html>\n";
}

}  // namespace kovo::manager
