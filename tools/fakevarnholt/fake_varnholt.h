// A DDoS-defence service for tests and the local stack: an internal RPC server named "varnholt"
// that announces itself in the registry it is given and answers IPDisable with a set Status and
// Msg, or stays silent (the call is held until the server stops). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/server.h"

namespace tools::fakevarnholt {

struct Seen {
  std::string ip, ext;
};

struct Options {
  std::string addr;  // host:port to listen on and announce
  std::shared_ptr<shared::vendra::Registry> registry;
  int32_t status = 0;
  std::string msg;
  bool silent = false;
};

class FakeVarnholt {
 public:
  explicit FakeVarnholt(Options options);
  ~FakeVarnholt();  // releases held calls, closes the server (leaving the registry)
  FakeVarnholt(const FakeVarnholt&) = delete;
  FakeVarnholt& operator=(const FakeVarnholt&) = delete;

  // Registers the method and starts serving; the serve error when it ends at once.
  [[nodiscard]] std::expected<void, std::string> Start();
  void Set(int32_t status, std::string msg, bool silent) EXCLUDES(mu_);
  // Calls f with every call as it arrives, before it is answered (or held); set before Start.
  void OnCall(std::function<void(const Seen&)> f) EXCLUDES(mu_);
  std::vector<Seen> Calls() const EXCLUDES(mu_);

 private:
  Options options_ GUARDED_BY(mu_);
  std::shared_ptr<shared::vendra::Server> server_;
  std::future<std::expected<void, shared::vendra::Error>> serving_;
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Seen> calls_ GUARDED_BY(mu_);
  std::function<void(const Seen&)> on_call_ GUARDED_BY(mu_);
};

}  // namespace tools::fakevarnholt
