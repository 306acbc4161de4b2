#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pkg/platformsdk/center.h"
#include "shared/utils/go.h"
#include "tests/fakes/platform/fake_center.h"

namespace kovo::platformsdk {
namespace {

namespace fp = tests::fakes::platform;

// The real timings: the process ends with status 1 ten seconds after the center drops the
// link, although a call is still running.
TEST(CenterLoss, ProcessExitsWithStatusOneTenSecondsLater) {
  fp::FakeCenter center({});
  const uint16_t port = center.port();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RegisterCenterHandlers();
    define::Config c;
    c.IP = "127.0.0.1";
    c.Port = port;
    c.Name = "login-exit";
    if (!Init(c) || !Connect()) _exit(3);
    (void)!write(ready[1], "r", 1);  // registered
    shared::utils::Go([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    std::this_thread::sleep_for(std::chrono::seconds(60));
    _exit(4);
  }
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
