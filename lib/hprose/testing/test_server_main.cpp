// A server for tests that need a process of its own: `lib_hprose_test_server NOFILE` lowers the
// descriptor limit to NOFILE, serves Echo on 127.0.0.1, prints "PORT <n>", then one line
// "LOG <text>" for each report of the server, and ends when its standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/hprose/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NOFILE\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  server.SetErrorDelay(std::chrono::milliseconds(0));
  server.Bind("Echo", [](const std::string& s) { return s; });
  server.OnError([](const std::string& line) {
    std::printf("LOG %s\n", line.c_str());
    std::fflush(stdout);
  });
  if (auto r = server.Open(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
