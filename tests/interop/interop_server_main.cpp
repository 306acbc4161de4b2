// A test server for the Node interop scripts: prints "PORT <n>" once listening on 127.0.0.1 and
// serves until its standard input closes.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "lib/hprose/server.h"

namespace {

struct DataValue {
  int64_t before = 0;
  int64_t value = 0;
  int64_t after = 0;
};
// The pointer is unnamed and never read; it only carries the type. The record pairs each field
// name with a member, so a member can be renamed here without changing the name in its string.
constexpr auto HproseRecord(const DataValue*) {
  return lib::hprose::Record("DataValue", lib::hprose::Field("before", &DataValue::before),
                             lib::hprose::Field("value", &DataValue::value),
                             lib::hprose::Field("after", &DataValue::after));
}

// Guards gate_open, which Block waits on and Release sets. It is never closed again, so a Block
// call after the first Release returns "released" at once.
std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_open = false;

}  // namespace

int main() {
  using lib::hprose::Bytes;
  using lib::hprose::Context;
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  server.SetErrorDelay(std::chrono::milliseconds(0));
  // "app|ts|sign\0" before the request names the calling application.
  server.AddBeforeFilter(
      [](std::string_view req, Context& ctx,
         const lib::hprose::FilterNext& next) -> std::expected<std::string, lib::Error> {
        // For "shop|17|abc\0" followed by the request, the zero is at 11 and the first bar at 4:
        // "app" becomes "shop" and the request starts at 12. A request without a zero byte passes
        // on unchanged.
        size_t zero = req.find('\0');
        if (zero == std::string_view::npos) return next(req, ctx);
        std::string_view prefix = req.substr(0, zero);
        size_t bar = prefix.find('|');
        // Two bars are required: "shop|17" is refused here, and the bound methods are not reached.
        if (bar == std::string_view::npos || prefix.find('|', bar + 1) == std::string_view::npos) {
          return std::unexpected(lib::Error("bad prefix"));
        }
        ctx.Set("app", std::string(prefix.substr(0, bar)));
        return next(req.substr(zero + 1), ctx);
      });
  server.Bind("Echo", [](const std::string& s) { return s; });
  server.Bind("EchoInt", [](int64_t v) { return v; });
  server.Bind("EchoUint", [](uint64_t v) { return v; });
  server.Bind("EchoDouble", [](double v) { return v; });
  server.Bind("EchoBytes", [](const Bytes& b) { return b; });
  server.Bind("AddOne", [](const std::map<int64_t, int64_t>& m) {
    std::map<int64_t, int64_t> out;
    for (const auto& [k, v] : m) out[k] = v + 1;
    return out;
  });
  // Returns two results, a string and a map from integer keys to records.
  server.Bind("OpDataX", [] {
    std::map<int64_t, DataValue> m{{1001, DataValue{100, 5, 105}}};
    return std::make_tuple(std::string("ok"), m);
  });
  server.Bind("Fail", []() -> std::expected<std::string, lib::Error> {
    return std::unexpected(lib::Error("bad thing"));
  });
  server.Bind("WhoAmI", [](Context& ctx) {
    // Without a prefix the filter sets no "app", and the answer is an empty string.
    const std::string* app = ctx.Get<std::string>("app");
    return app ? *app : std::string();
  });
  server.Bind("Block", [] {
    std::unique_lock lk(gate_mu);
    // The wait gives up gate_mu, so a Release call served meanwhile can open the gate; after 10
    // seconds the call answers anyway.
    bool ok = gate_cv.wait_for(lk, std::chrono::seconds(10), [] { return gate_open; });
    return std::string(ok ? "released" : "timed out");
  });
  server.Bind("Release", [] {
    std::lock_guard lk(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
    return std::string("ok");
  });
  if (auto r = server.Open(); !r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  // Printed only after Open(), when the port chosen for ":0" is known. std::endl flushes, so a
  // script reading through a pipe sees the line right away.
  std::cout << "PORT " << server.port() << std::endl;
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // End of input is the signal to stop: this makes Serve() below return.
    server.Signal(SIGTERM);
  });
  auto r = server.Serve();
  // The watcher ends only when standard input closes, so the process waits for that even if
  // Serve() returned earlier.
  stdin_watch.join();
  return r ? 0 : 1;
}
