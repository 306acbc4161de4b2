// Fuzz entry for frame decoding: the input is a received byte stream. Its first byte picks the
// receive mode and whether the message id 0x0102 expects a route; the rest is decoded the way a
// link's reading task does, in chunks, until decoding stops consuming.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shared/gprotocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shared::gprotocol;
  if (size == 0) return 0;
  static const RouteIDs* const routes = [] {
    auto* r = new RouteIDs;
    r->Add(0x0102);
    return r;
  }();
  DecodeState state;
  state.dataType = (data[0] & 1) ? WBDT_BASE64 : WBDT_NONE;
  if (data[0] & 2) state.routes = routes;
  Bytes buf;
  size_t fed = 1;
  const size_t chunk = 1 + (data[0] >> 2) * 37;  // 1 .. 2332 bytes a read
  while (fed < size) {
    size_t n = std::min(chunk, size - fed);
    buf.insert(buf.end(), data + fed, data + fed + n);
    fed += n;
    size_t pos = 0;
    for (;;) {
      DecodeResult r = Decode(state, std::span<const uint8_t>(buf).subspan(pos));
      if (r.consumed > buf.size() - pos) std::abort();
      if (r.consumed == 0 && !r.message) break;
      pos += r.consumed;
      if (r.message && r.message->body.size() > kMaxBodySize) std::abort();
      if (r.close) return 0;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return 0;
}
