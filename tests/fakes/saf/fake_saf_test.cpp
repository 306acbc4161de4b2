#include "tests/fakes/saf/fake_saf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tests::fakes::saf {
namespace {

// A fake whose port is taken says so instead of reporting a server that nothing serves (every
// HTTP fake listens through the same ListenOnLoopback).
TEST(HttpFake, ATakenPortFailsTheFake) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  Options options;
  options.port = port;
  try {
    FakeSAF fake(options);
    ADD_FAILURE() << "the fake started on a taken port " << port;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  ::close(fd);

  // A free port (0) still serves.
  FakeSAF fake;
  EXPECT_NE(fake.port(), 0);
}

}  // namespace
}  // namespace tests::fakes::saf
