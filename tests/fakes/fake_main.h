// Shared by the programs of the fakes: "--flag value" arguments and the wait for INT or TERM.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace tests::fakes {

// Hands each "--flag value" pair of the command line to `take`, which answers false for a flag
// it does not know. Answers 0, or 2 after a message on standard error: a flag without a value,
// an unknown flag, or a value `take` refused (it printed why and set `refused`).
inline int ParseFlags(int argc, char** argv,
                      const std::function<bool(const std::string& flag, const std::string& value,
                                               bool& refused)>& take) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    std::string value = argv[++i];
    bool refused = false;
    if (!take(arg, value, refused)) {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
    if (refused) return 2;
  }
  return 0;
}

// Blocks INT and TERM in this thread and the threads it starts from now on, so that
// WaitForStop receives them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Returns once INT or TERM has come.
  void WaitForStop() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace tests::fakes
