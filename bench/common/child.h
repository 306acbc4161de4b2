// Children of the benchmark programs: a program started pinned with taskset that announces on
// its first line where it listens.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace bench {

// A child pinned with taskset: its pid, the port it announced, and the pipe whose closing ends a
// server child (the peers end on SIGTERM).
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  uint16_t port = 0;
  std::string endpoint;  // "127.0.0.1:port"

  void Stop() {
    if (pid < 0) return;
    close(stdin_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts `argv` on `cpus` and reads its first line, which must hold `marker` followed by the
// port or the host:port it listens on.
inline Child StartChild(const std::string& cpus, const std::vector<std::string>& argv,
                        const std::string& marker) {
  int in[2], out[2];
  // Close-on-exec, so that later children do not hold this one's stdin open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<std::string> args = {"taskset", "-c", cpus};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("taskset", raw.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c.stdin_fd = in[1];
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  const char* at = f && fgets(line, sizeof line, f) ? std::strstr(line, marker.c_str()) : nullptr;
  if (!at) {
    std::cerr << argv[0] << " did not start: " << line << "\n";
    std::exit(1);
  }
  c.endpoint = at + marker.size();
  c.endpoint.erase(c.endpoint.find_last_not_of("\r\n") + 1);
  c.port = static_cast<uint16_t>(std::atoi(c.endpoint.substr(c.endpoint.rfind(':') + 1).c_str()));
  return c;
}

}  // namespace bench
