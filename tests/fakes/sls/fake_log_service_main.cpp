// The fake log service as a program: fake_sls [--port N] [--key-id ID] [--key-secret SECRET].
// Listens on 127.0.0.1 (port 0 by default, printed on standard output) and runs until INT or TERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/fakes/sls/fake_log_service.h"

int main(int argc, char** argv) {
  tests::fakes::sls::Options options;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--key-id") {
      options.access_key_id = value;
    } else if (arg == "--key-secret") {
      options.access_key_secret = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tests::fakes::sls::FakeLogService service(options);
  if (auto started = service.Start("127.0.0.1", port); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("fake log service listening on %s\n", service.endpoint().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
