// Runs the decoding fuzz entry without libFuzzer (for compilers that lack it): a fixed number of
// inputs from a fixed seed, each a mix of valid frames (single, split, routed, packed, base64),
// their mutations and random bytes. Usage: decode_fuzz [runs] [seed]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "shared/gprotocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  using namespace shared::gprotocol;
  const long runs = argc > 1 ? std::atol(argv[1]) : 20000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  std::mt19937 gen(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  for (long run = 0; run < runs; ++run) {
    Bytes input{static_cast<uint8_t>(gen())};
    const uint32_t pieces = 1 + pick(4);
    for (uint32_t p = 0; p < pieces; ++p) {
      if (pick(4) == 0) {
        for (uint32_t i = pick(64); i > 0; --i) input.push_back(static_cast<uint8_t>(gen()));
        continue;
      }
      Message m = NewMessage(pick(3) == 0 ? 0x0102 : static_cast<uint16_t>(gen()));
      m.header.Flag = static_cast<uint8_t>(gen()) & 0x8E;
      if (m.header.Flag & MSG_HEADER_FLAG_OFFSET || pick(2) == 0) m.route = MsgBaseRoute{};
      const uint32_t size = pick(8) == 0 ? 6000 + pick(20000) : pick(300);
      m.body.resize(size);
      for (auto& b : m.body) b = pick(3) == 0 ? static_cast<uint8_t>(gen()) : 'a';
      Bytes frame = m.Encode(6);
      // Mutate a few bytes, cut the tail, or leave it whole.
      for (uint32_t k = pick(3) == 0 ? pick(4) + 1 : 0; k > 0 && !frame.empty(); --k) {
        frame[pick(static_cast<uint32_t>(frame.size()))] = static_cast<uint8_t>(gen());
      }
      if (pick(6) == 0) frame.resize(pick(static_cast<uint32_t>(frame.size()) + 1));
      input.insert(input.end(), frame.begin(), frame.end());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs decoded, seed %u\n", runs, seed);
  return 0;
}
