// The fake DDoS-defence service as a program for the local stack:
//   fakevarnholt --addr HOST:PORT --nacos-ip IP --nacos-port N [--namespace NS]
//                [--status N] [--msg TEXT] [--silent] [--print-calls]
// Announces "varnholt" at HOST:PORT in the naming server, prints "serving on HOST:PORT" and runs
// until INT or TERM (leaving the naming server). With --print-calls every call is printed as it
// arrives, as one line "call " and a JSON object {"ip": ..., "ext": ...}.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/vendra/options.h"
#include "shared/vendra/registry/nacos/nacos.h"
#include "tests/fakes/fake_main.h"
#include "tools/fakevarnholt/fake_varnholt.h"

int main(int argc, char** argv) {
  tools::fakevarnholt::Options options;
  bool print_calls = false;
  std::string nacos_ip = "127.0.0.1", ns;
  uint64_t nacos_port = 8848;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--silent") {
      options.silent = true;
      continue;
    }
    if (arg == "--print-calls") {
      print_calls = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--addr") {
      options.addr = value;
    } else if (arg == "--nacos-ip") {
      nacos_ip = value;
    } else if (arg == "--nacos-port") {
      nacos_port = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--namespace") {
      ns = value;
    } else if (arg == "--status") {
      options.status = std::atoi(value.c_str());
    } else if (arg == "--msg") {
      options.msg = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  tests::fakes::StopSignals stop;
  if (auto ok = shared::vendra::InitRegistrations(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    return 1;
  }
  auto registry =
      shared::vendra::registry::nacos::NewRegistryWithDefaultConfig(ns, nacos_ip, nacos_port);
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().text().c_str());
    return 1;
  }
  options.registry = *registry;
  const std::string addr = options.addr;
  tools::fakevarnholt::FakeVarnholt fake(std::move(options));
  if (print_calls) {
    fake.OnCall([](const tools::fakevarnholt::Seen& call) {
      const nlohmann::json line = {{"ip", call.ip}, {"ext", call.ext}};
      const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::printf("call %s\n", text.c_str());
      std::fflush(stdout);
    });
  }
  if (auto ok = fake.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::printf("serving on %s\n", addr.c_str());
  std::fflush(stdout);
  stop.WaitForStop();
  return 0;
}
