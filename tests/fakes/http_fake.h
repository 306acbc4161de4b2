// Shared by the small HTTP fakes: a cpp-httplib server on 127.0.0.1 run on a thread of its own.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace tests::fakes {

// Binds `server` to 127.0.0.1:`port` (a free port when 0), starts `thread` listening and returns
// once the server runs (a stop before that would be lost and the join would never return).
// Answers the port bound. Throws std::runtime_error, with `thread` not running, when the port
// cannot be bound ("cannot listen on 127.0.0.1:<port>: <reason>") or the server has not started
// within 30 seconds, so that no fake reports serving without a listener.
inline uint16_t ListenOnLoopback(httplib::Server& server, uint16_t port, std::thread& thread) {
  errno = 0;
  const bool bound =
      port != 0
          ? server.bind_to_port("127.0.0.1", port)
          : (port = static_cast<uint16_t>(std::max(server.bind_to_any_port("127.0.0.1"), 0))) != 0;
  if (!bound) {
    const int error = errno;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             (error != 0 ? std::strerror(error) : "bind failed"));
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    server.stop();
    thread.join();
    throw std::runtime_error("the server on 127.0.0.1:" + std::to_string(port) +
                             " did not start within 30 seconds");
  }
  return port;
}

}  // namespace tests::fakes
