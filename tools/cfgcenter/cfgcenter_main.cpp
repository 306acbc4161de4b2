// A configuration center for the local stack: serves every file of a directory as a namespace
// (its text under "content"), publishes a new release when a file changes, on 127.0.0.1.
//
//   cfgcenter -dir tools/localstack -port 8080 [-hold 60000]
//
// Runs until interrupted.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/cfgcenter/fake_center.h"
#include "tests/fakes/fake_main.h"

int main(int argc, char** argv) {
  std::string dir = ".";
  tests::fakes::cfgcenter::Options options;
  options.hold_ms = 60000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "-dir") {
      dir = value;
    } else if (flag == "-port") {
      options.port = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "-hold") {
      options.hold_ms = std::stoll(value);
    } else {
      std::cerr << "usage: " << argv[0] << " -dir DIR [-port N] [-hold MS]\n";
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::cerr << "usage: " << argv[0] << " -dir DIR [-port N] [-hold MS]\n";
    return 2;
  }
  tests::fakes::StopSignals stop;
  {
    tests::fakes::cfgcenter::FakeCenter center(options);
    center.WatchDir(dir);
    std::cout << "cfgcenter serving " << dir << " on " << center.Address() << std::endl;
    stop.WaitForStop();
  }
  return 0;
}
