// Throughput of the message-set codecs: encode plus decode per second of ArgOpData and of
// ReplyOpData with 32 map entries, ours beside the classes that protoc generates from the same
// schema, in the same run and on the same core. The generated code is the floor; the ratio is
// ours over theirs (the target is at least 0.8).
//
// Usage: bench_vendra_codec [seconds-per-measure] [rounds]   (runs on the first of the cores
// BENCH_CORES names, else of the caller's affinity)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/pin.h"
#include "rpcdata.pb.h"
#include "shared/zelsdk/protocol/rpcdata.h"

namespace zp = shared::zelsdk::protocol;
using Clock = std::chrono::steady_clock;

namespace {

volatile size_t sink;

template <class Fn>
double OpsPerSecond(double seconds, Fn fn) {
  // Warm up, then count whole batches until the time is up.
  for (int i = 0; i < 1000; ++i) fn();
  long ops = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 256; ++i) fn();
    ops += 256;
    now = Clock::now();
  } while (now < deadline);
  return ops / std::chrono::duration<double>(now - start).count();
}

zp::ArgOpData OurArg() {
  zp::ArgOpData a;
  a.UserID = 123456;
  a.Options = 3;
  a.OpType = "add";
  a.Ext = {"order-20261216", "shop"};
  for (int i = 0; i < 32; ++i) a.Data[1000 + i] = (i % 2 ? -1 : 1) * int64_t{i} * 1000003;
  return a;
}

protocol::ArgOpData TheirArg() {
  protocol::ArgOpData a;
  a.set_userid(123456);
  a.set_options(3);
  a.set_optype("add");
  a.add_ext("order-20261216");
  a.add_ext("shop");
  for (int i = 0; i < 32; ++i)
    (*a.mutable_data())[1000 + i] = (i % 2 ? -1 : 1) * int64_t{i} * 1000003;
  return a;
}

zp::ReplyOpData OurReply() {
  zp::ReplyOpData r;
  for (int i = 0; i < 32; ++i) {
    auto v = std::make_shared<zp::DataValue>();
    v->Value = i * 10;
    v->Before = 1000000 + i;
    v->After = 1000000 + i + i * 10;
    r.Data[1000 + i] = v;
  }
  return r;
}

protocol::ReplyOpData TheirReply() {
  protocol::ReplyOpData r;
  for (int i = 0; i < 32; ++i) {
    protocol::DataValue& v = (*r.mutable_data())[1000 + i];
    v.set_value(i * 10);
    v.set_before(1000000 + i);
    v.set_after(1000000 + i + i * 10);
  }
  return r;
}

template <class Ours>
void OursOnce(const Ours& m) {
  auto bytes = m.Marshal();
  Ours d;
  if (!d.Unmarshal(*bytes)) std::abort();
  sink = d.Data.size();
}

template <class Theirs>
void TheirsOnce(const Theirs& m) {
  std::string bytes = m.SerializeAsString();
  Theirs d;
  if (!d.ParseFromString(bytes)) std::abort();
  sink = d.data_size();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::PinToCpus(std::to_string(bench::BenchCores().at(0)));
  zp::ArgOpData our_arg = OurArg();
  protocol::ArgOpData their_arg = TheirArg();
  zp::ReplyOpData our_reply = OurReply();
  protocol::ReplyOpData their_reply = TheirReply();
  if (static_cast<size_t>(our_arg.Size()) != their_arg.ByteSizeLong() ||
      static_cast<size_t>(our_reply.Size()) != their_reply.ByteSizeLong()) {
    std::fprintf(stderr, "encodings differ in size\n");
    return 1;
  }
  std::printf("encode+decode per second; %d rounds of %.1f s each, alternating\n", rounds, seconds);
  std::printf("%-12s %6s %14s %14s %7s\n", "message", "bytes", "ours", "generated", "ratio");
  for (int round = 0; round < rounds; ++round) {
    double oa = OpsPerSecond(seconds, [&] { OursOnce(our_arg); });
    double ta = OpsPerSecond(seconds, [&] { TheirsOnce(their_arg); });
    std::printf("%-12s %6d %14.0f %14.0f %7.2f\n", "ArgOpData", our_arg.Size(), oa, ta, oa / ta);
    double orp = OpsPerSecond(seconds, [&] { OursOnce(our_reply); });
    double trp = OpsPerSecond(seconds, [&] { TheirsOnce(their_reply); });
    std::printf("%-12s %6d %14.0f %14.0f %7.2f\n", "ReplyOpData", our_reply.Size(), orp, trp,
                orp / trp);
  }
  return 0;
}
