// The program entry: the single argument "version" prints the build stamps; anything else starts
// the service.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/server/server.h"
#include "internal/pkg/manager/stamps.h"
#include "shared/vendra/options.h"
#include "shared/xlog/xlog.h"

namespace {

// Stop and hang-up signals are taken by one thread and handed to the RPC server's signal loop;
// every other thread has them blocked.
void StartSignalThread(const sigset_t& set) {
  std::thread([set] {
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) kovo::server::Signal(signo);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs(kovo::manager::VersionLine(), stdout);
    return 0;
  }
  // The internal RPC framework's codec, frame protocol and transport tables, filled before any
  // thread starts.
  if (auto r = shared::vendra::InitRegistrations(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  shared::xlog::InstallPanicExit();
  StartSignalThread(set);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = kovo::server::Start(args, argc > 0 ? argv[0] : "kovoserver");
  // Connection and producer threads may still run: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
