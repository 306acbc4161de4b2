// Shared by the small HTTP fakes: a cpp-httplib server on 127.0.0.1 run on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tests::fakes {

// Binds `server` to 127.0.0.1:`port` (a free port when 0), starts `thread` listening and returns
// once the server runs (a stop before that would be lost and the join would never return), or
// after 30 seconds. Answers the port bound.
inline uint16_t ListenOnLoopback(httplib::Server& server, uint16_t port, std::thread& thread) {
  if (port != 0) {
    server.bind_to_port("127.0.0.1", port);
  } else {
    port = static_cast<uint16_t>(server.bind_to_any_port("127.0.0.1"));
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace tests::fakes
