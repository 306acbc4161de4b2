// The fake SMS gateway as a program:
//   fakesms [--port N] [--secret SECRET] [--reply success|error|false|500|stall|huge]
// Listens on 127.0.0.1 (port 0 by default), prints "fakesms listening on <url>" and runs until
// INT or TERM. GET /requests lists the forms received.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/sms/fake_sms.h"

int main(int argc, char** argv) {
  tests::fakes::sms::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--secret") {
      options.secret = value;
    } else if (arg == "--reply") {
      auto reply = tests::fakes::sms::ReplyByName(value);
      if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 2;
      }
      options.reply = *reply;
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
  tests::fakes::sms::FakeSms fake(options);
  std::printf("fakesms listening on %s\n", fake.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
