// The fake SMS gateway as a program:
//   fakesms [--port N] [--secret SECRET] [--reply success|error|false|500|stall|huge]
// Listens on 127.0.0.1 (port 0 by default), prints "fakesms listening on <url>" and runs until
// INT or TERM. GET /requests lists the forms received.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_main.h"
#include "tests/fakes/sms/fake_sms.h"

int main(int argc, char** argv) {
  tests::fakes::sms::Options options;
  const int parsed = tests::fakes::ParseFlags(
      argc, argv, [&](const std::string& arg, const std::string& value, bool& refused) {
        if (arg == "--port") {
          options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (arg == "--secret") {
          options.secret = value;
        } else if (arg == "--reply") {
          auto reply = tests::fakes::sms::ReplyByName(value);
          if (!reply) {
            std::fprintf(stderr, "%s\n", reply.error().c_str());
            refused = true;
            return true;
          }
          options.reply = *reply;
        } else {
          return false;
        }
        return true;
      });
  if (parsed != 0) return parsed;
  tests::fakes::StopSignals stop;
  tests::fakes::sms::FakeSms fake(options);
  std::printf("fakesms listening on %s\n", fake.URL().c_str());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}
