// libFuzzer target for the log service's answers: the first byte picks a query answer or an
// error answer, the rest is the body. Every body is read or refused without a crash, and a query
// answer nested deeper than 512 levels is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/sls/client.h"
#include "tests/fakes/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto records = lib::sls::DecodeLogs(body);
    if (records && kovo::fuzz::JsonDepth(body) > 512) std::abort();
  } else {
    (void)lib::sls::DecodeServiceError(400 + data[0] % 100, body).Text();
  }
  return 0;
}
