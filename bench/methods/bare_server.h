// The ceiling of a method benchmark's case: a bare Hprose server beside the service that does
// only the peer work the method must do per call, measured with the same load.
#pragma once

#include <sched.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/common/pin.h"
#include "bench/methods/methods_bench.h"
#include "lib/hprose/server.h"

namespace bench::methods {

// A case's ceiling: a bare Hprose server on the service's cores, with no gate (the signed prefix
// is dropped unchecked) and one method that does only the peer work the service's method must do
// per call. No server that does that work per call passes its rate on this machine.
class BareServer {
 public:
  // Answers null when the server cannot be opened.
  template <class F>
  static std::unique_ptr<BareServer> Start(const Env& env, std::string method, F fn) {
    auto bare = std::make_unique<BareServer>();
    bare->server_.AddBeforeFilter([](std::string_view request, lib::hprose::Context& ctx,
                                     const lib::hprose::FilterNext& next) {
      const size_t zero = request.find('\0');
      return next(zero == std::string_view::npos ? request : request.substr(zero + 1), ctx);
    });
    bare->server_.Bind(std::move(method), std::move(fn));
    // The server's threads, and those they start later, run on the service's cores.
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (!env.server_cpus.empty()) bench::PinToCpus(env.server_cpus);
    auto opened = bare->server_.Open();
    sched_setaffinity(0, sizeof before, &before);
    if (!opened) {
      std::cerr << "bare server: " << opened.error().text() << "\n";
      return nullptr;
    }
    return bare;
  }
  // `env` pointed at this server.
  Env At(const Env& env) const {
    Env at = env;
    at.port = server_.port();
    return at;
  }

 private:
  lib::hprose::Server server_{"tcp4://127.0.0.1:0"};
};

// The two figures of a ceiling: its rate beside the case's floor, and the service's rate beside
// it.
inline void AddCeiling(std::vector<Figure>& figures, const std::string& work, const Load& ceiling,
                       double floor, double service, bool unexpected) {
  Figure c{"  bare server, " + work + " per call", ceiling.calls_per_s, floor};
  c.note = "the ceiling of any server doing that per call";
  if (unexpected || ceiling.failures) c.note += "; UNEXPECTED answers";
  figures.push_back(c);
  figures.push_back(Figure{"  the service against the bare server", service, ceiling.calls_per_s});
}

}  // namespace bench::methods
