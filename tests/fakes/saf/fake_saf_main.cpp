// The fake risk service as a program:
//   fake_saf [--port N] [--id ID] [--secret SECRET] [--score MOBILE=SCORE]...
// Listens on 127.0.0.1 (port 0 by default, printed on standard output) and runs until INT or
// TERM. Mobiles not given answer the score 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/saf/fake_saf.h"

int main(int argc, char** argv) {
  tests::fakes::saf::Options options;
  std::vector<std::pair<std::string, double>> scores;
  const int parsed = tests::fakes::ParseFlags(
      argc, argv, [&](const std::string& arg, const std::string& value, bool& refused) {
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
            refused = true;
            return true;
          }
          scores.emplace_back(value.substr(0, eq), std::atof(value.c_str() + eq + 1));
        } else {
          return false;
        }
        return true;
      });
  if (parsed != 0) return parsed;
  tests::fakes::StopSignals stop;
  tests::fakes::saf::FakeSAF fake(options);
  for (const auto& [mobile, score] : scores)
    fake.Set(mobile, tests::fakes::saf::Answer::Score(score));
  std::printf("%u\n", fake.port());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}
