// The program entry: the single argument "version" prints the build stamps; anything else starts
// the service.
#include <malloc.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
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

// glibc gives a thread that meets a locked arena an arena of its own, up to eight per core, and
// keeps what is freed in each: with a thread per connection, resident memory then follows the
// most threads ever seen. A few arenas, as many as the cores the process may run on (2 to 8),
// serve the calls as fast. MALLOC_ARENA_MAX, when set, is left to rule.
void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 8;
  (void)mallopt(M_ARENA_MAX, std::clamp(cores, 2, 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs(kovo::manager::VersionLine(), stdout);
    return 0;
  }
  BoundMallocArenas();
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
