// The fake platform's control port: JSON over HTTP on 127.0.0.1, for the whole-process tests and
// the operator of the local stack. The requests it takes are described in control_port.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/fakes/platform/servers.h"

namespace httplib {
class Server;
}

namespace tools::fakeplatform {

// The name of a platform request id ("/user/opdata" for 0x562E); "" for an id without one.
std::string RequestName(uint16_t id);
// A request named by its name ("/user"), or by its id in decimal or 0x-hex; nullopt otherwise.
std::optional<uint16_t> RequestID(const std::string& text);

class ControlPort {
 public:
  // Serves `platform` on 127.0.0.1:`port` (0: a free port); port() is 0 when it cannot listen.
  // `platform` must outlive this object.
  ControlPort(tests::fakes::platform::FakePlatform& platform, uint16_t port);
  ~ControlPort();  // stops serving and joins its thread
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Routes();

  tests::fakes::platform::FakePlatform& platform_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tools::fakeplatform
