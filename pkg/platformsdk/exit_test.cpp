#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/platformsdk/platformsdk.h"
#include "shared/utils/go.h"
#include "tests/fakes/platform/fake_center.h"

namespace kovo::platformsdk {
namespace {

namespace fp = tests::fakes::platform;

constexpr const char* kChildPortVar = "KOVO_EXIT_TEST_CENTER_PORT";
constexpr const char* kChildReadyVar = "KOVO_EXIT_TEST_READY_FD";

// The service side, run in a fresh process image (the parent re-executes this binary): a bare
// fork of a process that already runs threads could inherit a lock held by one of them.
TEST(CenterLossChild, RegistersThenWaits) {
  const char* port = std::getenv(kChildPortVar);
  const char* ready = std::getenv(kChildReadyVar);
  if (!port || !ready) GTEST_SKIP() << "runs only as the child of CenterLoss";
  define::Config c;
  c.IP = "127.0.0.1";
  c.Port = std::atoi(port);
  c.Name = "login-exit";
  auto* platform = new Platform();  // lives until the process ends, as the service's does
  if (!platform->Init(c) || !platform->Connect()) _exit(3);
  (void)!write(std::atoi(ready), "r", 1);  // registered
  shared::utils::Go([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(4);
}

// The real timings: the process ends with status 1 ten seconds after the center drops the
// link, although a call is still running.
TEST(CenterLoss, ProcessExitsWithStatusOneTenSecondsLater) {
  fp::FakeCenter center({});
  const uint16_t port = center.port();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string port_env = std::string(kChildPortVar) + "=" + std::to_string(port);
  const std::string ready_env = std::string(kChildReadyVar) + "=" + std::to_string(ready[1]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=CenterLossChild.RegistersThenWaits";
    char* argv[] = {self, filter, nullptr};
    char* envp[] = {const_cast<char*>(port_env.c_str()), const_cast<char*>(ready_env.c_str()),
                    const_cast<char*>("TZ=Asia/Shanghai"), nullptr};
    execve(self, argv, envp);
    _exit(5);
  }
  close(ready[1]);
  auto link = center.WaitLink();
  ASSERT_TRUE(link) << link.error();
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "the child did not register";
  const auto dropped = std::chrono::steady_clock::now();
  center.CloseLink();
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 400 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process did not end within 40 seconds";
  }
  const auto waited = std::chrono::steady_clock::now() - dropped;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
}

}  // namespace
}  // namespace kovo::platformsdk
