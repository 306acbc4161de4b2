// libFuzzer target for the frame reader, the request reader and the reply decoder: any input must
// end in a reply or a refusal, never a crash, a leak or a sanitizer report, and no reply may be
// longer than 64 times its request and 4 KiB.
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/hprose/client.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/service.h"

namespace {

using lib::hprose::Bytes;
using lib::hprose::Context;
using lib::hprose::Rest;
using lib::hprose::Value;

const lib::hprose::Service& FuzzService() {
  static lib::hprose::Service* s = [] {
    auto* svc = new lib::hprose::Service();
    svc->SetErrorDelay(std::chrono::milliseconds(0));
    svc->Bind("Test", [](const std::string& s) { return "ok - " + s; });
    svc->Bind("Typed", [](int64_t a, uint64_t b, double c, bool d, const Bytes& e,
                          const std::vector<std::string>& f, const std::map<int64_t, int64_t>& g,
                          Rest<Value> rest) {
      return std::make_tuple(a, b, c, d, e, f, g, static_cast<int64_t>(rest.values.size()));
    });
    svc->Bind("Any", [](const Value& v, Context&) { return v; });
    svc->Bind("Nested", [](const std::map<std::string, std::vector<std::map<int8_t, bool>>>& m) {
      return m;
    });
    svc->Bind("Panic", []() -> int { throw std::runtime_error("kaboom"); });
    svc->AddInvokeHandler([](std::string_view name, lib::hprose::Args& args, Context& ctx,
                             const lib::hprose::InvokeNext& next) {
      if (!args.empty() && args[0].IsAnyMap()) args.erase(args.begin());
      return next(name, args, ctx);
    });
    return svc;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& service = FuzzService();

  // The input as one request body.
  Context ctx("127.0.0.1:1");
  std::string reply = service.Handle(in, ctx);
  if (reply.empty() || reply.back() != 'z') __builtin_trap();
  // What a request makes the service write stays linear in it.
  if (reply.size() > 64 * size + 4096) __builtin_trap();

  // The input as a byte stream of frames, received in pieces of varying size.
  lib::hprose::FrameParser parser(4096);
  lib::hprose::Frame frame;
  size_t step = size > 0 ? (data[0] % 7) + 1 : 1;
  for (size_t at = 0; at < size; at += step) {
    parser.Append(in.substr(at, step));
    for (;;) {
      auto st = parser.Next(&frame);
      if (st == lib::hprose::FrameParser::Status::kTooLarge) return 0;
      if (st == lib::hprose::FrameParser::Status::kNeedMore) break;
      Context fctx;
      service.Handle(frame.body, fctx);
    }
  }

  // The input as a reply body.
  (void)lib::hprose::DecodeReply(in);
  return 0;
}
