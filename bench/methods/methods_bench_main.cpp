// The method benchmarks' runner (see methods_bench.h and run.sh, which starts the service and its
// peers and pins everything):
//
//   bench_methods --port P --gateway-port G --db NAME --redis HOST:PORT --lock-db N
//                 [--seconds S (2)] [--rounds N (3)] [--server-cpus A-B] [--nacos-port N]
//                 [--nacos-namespace NS] [--control-port N] [--sls ENDPOINT] [--service-pid N]
//                 [--only TEXT]
//
// Every round runs each case (those whose name holds TEXT) once; after the last round each figure
// is printed as the median over the rounds, beside the median of its floor and their ratio.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "bench/methods/methods_bench.h"
#include "lib/hprose/client.h"
#include "shared/utils/utils.h"

namespace bench::methods {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-app-key";

// The function-local static is built on first use, so a static initialiser in another source file
// can register a case before this file's own globals are set up. A plain global vector could still
// be unconstructed then.
std::vector<Case>& Cases() {
  static std::vector<Case> cases;
  return cases;
}

// Takes a copy, so the caller's order stays as it was. With an even count it picks the upper of
// the two middle values: {1, 2, 3, 4} gives index 2, so 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The result is there only so that a namespace-scope constant can be initialised with the call,
// which runs it before main.
bool Register(Case c) {
  Cases().push_back(std::move(c));
  return true;
}

// The zero byte is appended as a one-character string because the literal "\0" would append
// nothing. It ends the prefix: the bare server cuts the request after the first zero byte.
std::string SignedPrefix() {
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string app = kApp;
  return app + "|" + ts + "|" + shared::utils::Md5Sum(app + "&" + ts + "&" + kKey) +
         std::string(1, '\0');
}

// A closed loop with one thread per connection, each sending its next call only after the reply to
// the last. `body` and `classify` are called from all these threads at once, so they must not
// change shared state without a lock.
Load RunLoad(const Env& env, int conns, const std::function<std::string(int, int64_t)>& body,
             const std::function<std::string(const std::string&)>& classify) {
  // Signed once per run, which keeps the MD5 out of the timed loop. Every call of the run
  // therefore carries the same timestamp.
  const std::string prefix = SignedPrefix();
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  struct PerConn {
    std::vector<double> lat_us;
    std::map<std::string, int64_t> kinds;
    int64_t failures = 0;
  };
  // Sized before the threads start and not resized after. Each thread writes only its own element,
  // so no lock is needed, and the totals are read only after the joins.
  std::vector<PerConn> per(conns);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      auto client = lib::hprose::Client::Dial("127.0.0.1", env.port);
      // Counted before the dial is checked: a failed connection must count too, or the other
      // threads and the main one would wait for it forever.
      ready++;
      if (!client) {
        per[c].failures++;
        return;
      }
      while (ready.load() < conns) std::this_thread::yield();
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        // The clock starts before `body` runs, so building the request is part of the measured
        // latency.
        const auto t0 = Clock::now();
        auto reply = client->RoundTrip(prefix + body(c, i));
        const auto t1 = Clock::now();
        // An error reply counts as a failure and adds no latency sample, so it is left out of
        // `calls`, the rate and the percentiles. Only the first failure of each connection is
        // printed.
        if (!reply || reply->empty() || (*reply)[0] != 'R') {
          if (per[c].failures++ == 0) {
            std::cerr << "failed call: " << (reply ? *reply : reply.error().text()) << "\n";
          }
          // Without a reply the connection is given up and its thread ends, while the others go
          // on; after an error reply the same connection is used again.
          if (!reply) return;
          continue;
        }
        per[c].lat_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        per[c].kinds[classify ? classify(*reply) : "ok"]++;
      }
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(env.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, since a call under way when `stop` is set still finishes and is
  // counted. The rate divides by this real time, not by env.seconds.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  Load load;
  std::vector<double> all;
  for (auto& p : per) {
    all.insert(all.end(), p.lat_us.begin(), p.lat_us.end());
    load.failures += p.failures;
    for (auto& [k, n] : p.kinds) load.kinds[k] += n;
  }
  std::sort(all.begin(), all.end());
  load.calls = static_cast<int64_t>(all.size());
  load.calls_per_s = static_cast<double>(all.size()) / took;
  load.p50_us = all.empty() ? 0 : all[all.size() / 2];
  // With 1000 sorted samples this is index 990.
  load.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return load;
}

double ProcessCpuSeconds(int pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) in parentheses: utime and stime
  // are the 12th and 13th of them.
  const size_t close = stat.rfind(')');
  // A process that is gone leaves the string empty, so this also covers a failed open.
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    // With 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds.
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Load AesFloor(const Env& env, int conns) {
  const std::string body =
      lib::hprose::EncodeCall("AesEncryptStr", {lib::hprose::Value::String("0123456789abcdef"),
                                                lib::hprose::Value::String("0123456789abcdef")});
  return RunLoad(env, conns, [&](int, int64_t) { return body; });
}

}  // namespace bench::methods

int main(int argc, char** argv) {
  using namespace bench::methods;
  Env env;
  int rounds = 3;
  std::string only;
  // Flags are read in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string v = argv[i + 1];
    if (flag == "--port") {
      env.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (flag == "--gateway-port") {
      env.gateway_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (flag == "--db") {
      env.dbname = v;
    } else if (flag == "--redis") {
      env.redis_addr = v;
    } else if (flag == "--lock-db") {
      env.lock_db = std::atoi(v.c_str());
    } else if (flag == "--seconds") {
      env.seconds = std::atof(v.c_str());
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (flag == "--server-cpus") {
      env.server_cpus = v;
    } else if (flag == "--nacos-port") {
      env.nacos_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (flag == "--nacos-namespace") {
      env.nacos_namespace = v;
    } else if (flag == "--kafka-pid") {
      env.kafka_pid = std::atoi(v.c_str());
    } else if (flag == "--service-log") {
      env.service_log = v;
    } else if (flag == "--control-port") {
      env.control_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (flag == "--sls") {
      env.sls_endpoint = v;
    } else if (flag == "--service-pid") {
      env.service_pid = std::atoi(v.c_str());
    } else if (flag == "--only") {
      only = v;
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (env.port == 0) {
    std::cerr << "usage: bench_methods --port P --gateway-port G --db NAME --redis HOST:PORT "
                 "--lock-db N [--seconds S] [--rounds N] [--only TEXT]\n";
    return 2;
  }
  // Per case and figure: the values and floors of every round.
  struct Series {
    std::vector<double> values, floors;
    Figure last{"", 0};
  };
  std::vector<std::pair<std::string, std::vector<Series>>> results;
  for (const Case& c : Cases()) {
    // Holds the selected cases in table order. The round loop must apply the same filter, because
    // `k` counts only the cases it runs.
    if (only.empty() || c.name.find(only) != std::string::npos) results.push_back({c.name, {}});
  }
  for (int round = 0; round < rounds; ++round) {
    size_t k = 0;
    for (const Case& c : Cases()) {
      if (!only.empty() && c.name.find(only) == std::string::npos) continue;
      std::vector<Figure> figures = c.run(env);
      auto& series = results[k++].second;
      // Figures are matched between rounds by position, not by name, so a case must report them in
      // the same order every round.
      series.resize(std::max(series.size(), figures.size()));
      for (size_t f = 0; f < figures.size(); ++f) {
        series[f].values.push_back(figures[f].value);
        series[f].floors.push_back(figures[f].floor);
        series[f].last = figures[f];
        std::printf("round %d  %-58s %10.0f %s", round + 1, figures[f].name.c_str(),
                    figures[f].value, figures[f].unit.c_str());
        if (figures[f].floor > 0) {
          std::printf("  floor %10.0f  ratio %.2f", figures[f].floor,
                      figures[f].value / figures[f].floor);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nmedians over %d rounds:\n", rounds);
  for (const auto& [name, series] : results) {
    for (const Series& s : series) {
      const double v = Median(s.values);
      const double f = Median(s.floors);
      // The ratio is taken within each round and then its median, so drift between rounds weighs
      // less. Values 50, 90, 60 over floors 100, 100, 200 give 0.5, 0.9, 0.3 and so 0.50, where
      // the medians alone would give 60 / 100.
      std::vector<double> ratios;
      for (size_t i = 0; i < s.values.size(); ++i) {
        if (s.floors[i] > 0) ratios.push_back(s.values[i] / s.floors[i]);
      }
      std::printf("%-66s %10.0f %s", s.last.name.c_str(), v, s.last.unit.c_str());
      if (f > 0) std::printf("  floor %10.0f  ratio %.2f", f, Median(ratios));
      if (!s.last.note.empty()) std::printf("  (%s)", s.last.note.c_str());
      std::printf("\n");
    }
  }
  return 0;
}
