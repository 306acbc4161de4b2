// The fake log service as a program:
//   fake_sls [--port N] [--key-id ID] [--key-secret SECRET] [--dump FILE] [--keep-records no|N]
//            [--login-record TIME,HALL,USERID]...
// Listens on 127.0.0.1 (port 0 by default, printed on standard output) and runs until INT or TERM.
// With --dump, every accepted log record is appended to FILE as one JSON line, written out before
// the PutLogs reply: {"logstore", "topic", "source", "time", "contents": {key: value}}. With
// --keep-records no, records are checked and counted but not kept in memory (for benchmarks; no
// dump is written then); with --keep-records N, each logstore keeps its latest N records in
// memory for GetLogs (and the dump still gets every one).
// Each --login-record seeds one record of the logstore "login" at Unix second TIME for the login
// query.
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/sls/fake_log_service.h"

int main(int argc, char** argv) {
  // The server's 128 threads would each get a malloc arena of their own, and the records of the
  // window, made on one thread and dropped on another, leave every arena holding its high-water
  // mark: a few arenas keep the memory of a run of days flat.
  mallopt(M_ARENA_MAX, 2);
  tests::fakes::sls::Options options;
  int port = 0;
  std::string dump_path;
  std::vector<std::tuple<uint32_t, std::string, std::string>> logins;
  const int parsed = tests::fakes::ParseFlags(
      argc, argv, [&](const std::string& arg, const std::string& value, bool& refused) {
        if (arg == "--port") {
          port = std::atoi(value.c_str());
        } else if (arg == "--key-id") {
          options.access_key_id = value;
        } else if (arg == "--key-secret") {
          options.access_key_secret = value;
        } else if (arg == "--keep-records") {
          options.keep_records = value != "no";
          if (options.keep_records) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || value[0] == '-') {
              std::fprintf(stderr, "--keep-records wants no or a count: %s\n", value.c_str());
              refused = true;
            }
            options.max_records = static_cast<size_t>(n);
          }
        } else if (arg == "--dump") {
          dump_path = value;
        } else if (arg == "--login-record") {
          const size_t a = value.find(',');
          const size_t b = a == std::string::npos ? a : value.find(',', a + 1);
          char* end = nullptr;
          const unsigned long time = std::strtoul(value.c_str(), &end, 10);
          if (b == std::string::npos || end != value.c_str() + a || a == 0) {
            std::fprintf(stderr, "--login-record wants TIME,HALL,USERID: %s\n", value.c_str());
            refused = true;
          } else {
            logins.emplace_back(static_cast<uint32_t>(time), value.substr(a + 1, b - a - 1),
                                value.substr(b + 1));
          }
        } else {
          return false;
        }
        return true;
      });
  if (parsed != 0) return parsed;
  std::FILE* dump = nullptr;
  if (!dump_path.empty()) {
    dump = std::fopen(dump_path.c_str(), "a");
    if (!dump) {
      std::fprintf(stderr, "cannot open %s: %s\n", dump_path.c_str(), std::strerror(errno));
      return 1;
    }
    options.on_batch = [dump](const tests::fakes::sls::Batch& batch) {
      for (const auto& log : batch.logs) {
        nlohmann::json contents = nlohmann::json::object();
        for (const auto& [key, value] : log.contents) contents[key] = value;
        nlohmann::json line = {{"logstore", batch.logstore},
                               {"topic", batch.topic},
                               {"source", batch.source},
                               {"time", log.time},
                               {"contents", contents}};
        // Invalid UTF-8 in a record is replaced rather than ending the program.
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), dump);
      }
      std::fflush(dump);
    };
  }
  tests::fakes::StopSignals stop;

  int status = 0;
  {
    tests::fakes::sls::FakeLogService service(options);
    for (const auto& [time, hall, userid] : logins) service.AddLoginRecord(time, hall, userid);
    if (auto started = service.Start("127.0.0.1", port); !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      status = 1;
    } else {
      std::printf("fake log service listening on %s\n", service.endpoint().c_str());
      std::fflush(stdout);
      stop.WaitForStop();
    }
  }
  if (dump) std::fclose(dump);
  return status;
}
