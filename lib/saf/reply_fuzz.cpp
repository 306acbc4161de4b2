// libFuzzer target for the risk service's replies: the first byte picks the status, the rest is
// the body. Every body is decoded or refused without a crash, and one nested deeper than 512
// levels is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/saf/saf.h"
#include "tests/fakes/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatus[] = {200, 400, 500, 204, 302, 299, 199, 404};
  lib::saf::Reply reply;
  reply.status = kStatus[data[0] % 8];
  reply.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = lib::saf::ParseReply(reply);
  if (r && kovo::fuzz::JsonDepth(reply.body) > 512) std::abort();
  return 0;
}
