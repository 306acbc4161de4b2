// The method benchmarks' shared runner: signed calls through the real service's whole call gate,
// the floor every RPC figure is set beside (signed AesEncryptStr of 16 bytes on the same binary in
// the same run), and the table of cases that each file of cases adds to.
//
// A case gets the environment (the service's port and the peers run.sh started) and reports
// lines of figures; the runner runs every case once per round and prints the medians.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench::methods {

struct Env {
  uint16_t port = 0;          // the service's Hprose port
  uint16_t gateway_port = 0;  // the fake platform's gateway (hall server 5001)
  std::string dbname;         // the service's main database on the benchmark's MariaDB
  std::string redis_addr;     // the benchmark's Redis
  int lock_db = 0;            // the Redis database of the operation lock
  double seconds = 2;         // length of one measured run
  std::string server_cpus;    // the service's cores, for servers a case runs beside it
  uint16_t nacos_port = 0;    // the naming server of the service's internal RPC peers
  std::string nacos_namespace;
  int kafka_pid = 0;          // tools/fakekafka, when the run has the Kafka events on
  std::string service_log;    // the service's standard error
  uint16_t control_port = 0;  // the fake platform's control port (users brought online)
  std::string sls_endpoint;   // the fake log service the service sends its records to
  int service_pid = 0;        // kovoserver, for its processor time
};

// Processor time (user and system) of process `pid` (0: this process) so far, in seconds; 0 when
// it cannot be read.
double ProcessCpuSeconds(int pid);

// What one load run measured.
struct Load {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  int64_t calls = 0;
  int64_t failures = 0;                  // transport failures and error replies
  std::map<std::string, int64_t> kinds;  // answers by the label `classify` gave them
};

// The signed prefix "app|ts|md5(app&ts&key)" and a zero byte of the benchmark's application.
std::string SignedPrefix();

// `conns` connections, half duplex, for env.seconds: connection c sends `body(c, i)` as its i-th
// request (prefixed and framed by the runner) and waits for the reply. `classify` labels a reply
// body (an `R` reply) for `kinds`; without it every reply counts as "ok".
Load RunLoad(const Env& env, int conns, const std::function<std::string(int, int64_t)>& body,
             const std::function<std::string(const std::string&)>& classify = {});

// The floor: signed AesEncryptStr of 16 bytes at `conns` connections.
Load AesFloor(const Env& env, int conns);

// One printed figure: its name, its value and the floor it is compared with (0: none).
struct Figure {
  Figure(std::string name_, double value_, double floor_ = 0, std::string unit_ = "calls/s")
      : name(std::move(name_)), value(value_), floor(floor_), unit(std::move(unit_)) {}
  std::string name;
  double value = 0;
  double floor = 0;
  std::string unit = "calls/s";
  std::string note;  // printed after the median of the last round
};

struct Case {
  std::string name;
  std::function<std::vector<Figure>(const Env&)> run;
};

// Adds a case to the table; called from a static initialiser of a cases file.
bool Register(Case c);

}  // namespace bench::methods
