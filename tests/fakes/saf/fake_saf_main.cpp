// The fake risk service as a program:
//   fake_saf [--port N] [--id ID] [--secret SECRET] [--score MOBILE=SCORE]...
// Listens on 127.0.0.1 (port 0 by default, printed on standard output) and runs until INT or
// TERM. Mobiles not given answer the score 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/saf/fake_saf.h"

int main(int argc, char** argv) {
  tests::fakes::saf::Options options;
  std::vector<std::pair<std::string, double>> scores;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--id") {
      options.access_key_id = value;
    } else if (arg == "--secret") {
      options.access_key_secret = value;
    } else if (arg == "--score") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--score wants MOBILE=SCORE\n");
        return 2;
      }
      scores.emplace_back(value.substr(0, eq), std::atof(value.c_str() + eq + 1));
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
  tests::fakes::saf::FakeSAF fake(options);
  for (const auto& [mobile, score] : scores)
    fake.Set(mobile, tests::fakes::saf::Answer::Score(score));
  std::printf("%u\n", fake.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
