// The fake Nacos naming server as a program for the local stack:
//   fakenacos [--port N] [--cache-millis MS] [--expire-ms MS] [--v2]
// Listens on 127.0.0.1 (port 8848 by default; 0 picks a free one), prints "listening on PORT"
// on standard output and runs until INT or TERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/nacos/fake_nacos.h"

int main(int argc, char** argv) {
  tests::fakes::nacos::Options options;
  int port = 8848;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--v2") {
      options.v2_shape = true;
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
