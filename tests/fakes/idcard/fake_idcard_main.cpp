// The fake ID-card verification API as a program:
//   fakeidcard [--port N] [--appcode CODE] [--answer NUMBER=KIND[:SEX]]... [--default KIND[:SEX]]
// KIND is verified, mismatch, notjson, numeric, 500, stall, huge or cut. Listens on 127.0.0.1 (port
// 0 by default), prints "fakeidcard listening on <url>" and runs until INT or TERM. GET /requests
// lists the requests received.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/idcard/fake_idcard.h"

int main(int argc, char** argv) {
  tests::fakes::idcard::Options options;
  const int parsed = tests::fakes::ParseFlags(
      argc, argv, [&](const std::string& arg, const std::string& value, bool& refused) {
        if (arg == "--port") {
          options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
          return true;
        }
        if (arg == "--appcode") {
          options.appcode = value;
          return true;
        }
        if (arg != "--answer" && arg != "--default") return false;
        const size_t eq = value.find('=');
        if (arg == "--answer" && eq == std::string::npos) {
          std::fprintf(stderr, "--answer wants NUMBER=KIND[:SEX]\n");
          refused = true;
          return true;
        }
        auto answer =
            tests::fakes::idcard::AnswerByText(arg == "--answer" ? value.substr(eq + 1) : value);
        if (!answer) {
          std::fprintf(stderr, "%s\n", answer.error().c_str());
          refused = true;
          return true;
        }
        if (arg == "--answer") {
          options.script[value.substr(0, eq)] = *answer;
        } else {
          options.fallback = *answer;
        }
        return true;
      });
  if (parsed != 0) return parsed;
  tests::fakes::StopSignals stop;
  tests::fakes::idcard::FakeIdcard fake(options);
  std::printf("fakeidcard listening on %s\n", fake.URL().c_str());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}
