// IPDisable through the service's whole call gate at 8 connections, each call one internal RPC
// to the fake DDoS-defence service (tools/fakevarnholt, answering status 0), beside signed
// AesEncryptStr of 16 bytes on the same binary in the same run (the floor; target 0.5 of it).
// The same at 1 connection shows what one call costs beside the floor's (no target). Every reply
// must be "ok"; any other counts as unexpected.
#include <string>

#include "bench/methods/methods_bench.h"
#include "lib/hprose/client.h"

namespace bench::methods {
namespace {

using lib::hprose::Value;

constexpr char kOk[] = "Rs2\"ok\"z";

std::vector<Figure> IPDisable(const Env& env) {
  const std::string body =
      lib::hprose::EncodeCall("IPDisable", {Value::String("10.20.30.40"), Value::String("bench")});
  const auto classify = [](const std::string& r) { return r == kOk ? "ok" : "other"; };
  // The service learns the node from the naming server; measure once a call answers "ok".
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    Env probe = env;
    probe.seconds = 0.05;
    reached = RunLoad(
                  probe, 1, [&](int, int64_t) { return body; }, classify)
                  .kinds.contains("ok");
  }
  std::vector<Figure> figures;
  for (const int conns : {8, 1}) {
    const Load floor = AesFloor(env, conns);
    const Load load = RunLoad(
        env, conns, [&](int, int64_t) { return body; }, classify);
    Figure f{"IPDisable to fakevarnholt, " + std::to_string(conns) + " conns", load.calls_per_s,
             floor.calls_per_s};
    f.note = std::string("floor: signed AesEncryptStr of 16 bytes; ") +
             (conns == 8 ? "target 0.50; " : "no target; ") + "p99 " +
             std::to_string(static_cast<int64_t>(load.p99_us)) + " us, floor p99 " +
             std::to_string(static_cast<int64_t>(floor.p99_us)) + " us";
    if (!reached) f.note += "; UNEXPECTED: no call reached the node before the run";
    if (load.kinds.contains("other") || load.failures) f.note += "; UNEXPECTED replies or failures";
    figures.push_back(std::move(f));
  }
  return figures;
}

[[maybe_unused]] const bool kRegistered = Register({"IPDisable", IPDisable});

}  // namespace
}  // namespace bench::methods
