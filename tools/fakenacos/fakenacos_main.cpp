// The fake Nacos naming server as a program for the local stack and the whole-process tests:
//   fakenacos [--port N] [--cache-millis MS] [--expire-ms MS] [--beat-ms MS] [--v2]
//             [--keep-requests N] [--print-requests]
// Listens on 127.0.0.1 (port 8848 by default; 0 picks a free one), prints "listening on PORT"
// on standard output and runs until INT or TERM. --beat-ms is the clientBeatInterval it tells
// clients (5000 by default). --keep-requests N: the record of requests (what the tests in this
// process look at) keeps the latest N (default 10000; 0: every one). With --print-requests every
// request is printed, in the order the fake records them and before it answers, as one line
// "request " and a JSON object:
// {"method": ..., "path": ..., "params": {...}} (query and form parameters, decoded). The
// control routes POST /fake/hold?method=M&path=P and POST /fake/release hold requests unanswered.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/nacos/fake_nacos.h"

int main(int argc, char** argv) {
  tests::fakes::nacos::Options options;
  int port = 8848;
  options.max_requests = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--v2") {
      options.v2_shape = true;
      continue;
    }
    if (arg == "--print-requests") {
      options.on_request = [](const tests::fakes::nacos::Request& r) {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [k, v] : r.params) params[k] = v;
        const nlohmann::json line = {{"method", r.method}, {"path", r.path}, {"params", params}};
        // Texts that are not UTF-8 are replaced rather than refused.
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::printf("request %s\n", text.c_str());
        std::fflush(stdout);
      };
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--cache-millis") {
      options.cache_millis = std::atoll(value.c_str());
    } else if (arg == "--expire-ms") {
      options.expire_ms = std::atoll(value.c_str());
    } else if (arg == "--keep-requests") {
      options.max_requests = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
    } else if (arg == "--beat-ms") {
      options.beat_interval_ms = std::atoll(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  tests::fakes::StopSignals stop;
  tests::fakes::nacos::FakeNacos fake(options);
  if (auto started = fake.Start("127.0.0.1", port); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("listening on %u\n", fake.port());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}
