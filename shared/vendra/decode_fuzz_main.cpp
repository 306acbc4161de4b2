// Runs the decoding fuzz entry without libFuzzer (for compilers that lack it): a fixed number of
// inputs from a fixed seed, each valid encodings of frames and messages with a few bytes changed
// or cut, or random bytes. Usage: vendra_decode_fuzz [runs] [seed]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 20000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  std::mt19937 gen(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  // A frame: a header with service, metadata and sequence number, and a body holding an entry.
  const std::vector<uint8_t> frame = {0xAC, 0xDF, 0, 0,    0,    0,    0,    0x1D, 0,    0,    0,
                                      0x0D, 0x0A, 1, 0x73, 0x22, 6,    0x0A, 1,    0x61, 0x12, 1,
                                      0x62, 0x28, 1, 0x0A, 4,    0x08, 7,    0x10, 1};
  const std::vector<uint8_t> message = {0x08, 5,    0x12, 3,    1, 0xAC, 2,    0x1A, 4, 0x08,
                                        1,    0x10, 2,    0x22, 1, 0x61, 0x2B, 0x08, 1, 0x2C};
  for (long run = 0; run < runs; ++run) {
    std::vector<uint8_t> input{static_cast<uint8_t>(gen())};
    const std::vector<uint8_t>& base = input[0] % 23 == 0 ? frame : message;
    if (pick(5) == 0) {
      for (uint32_t i = pick(64); i > 0; --i) input.push_back(static_cast<uint8_t>(gen()));
    } else {
      for (uint32_t k = pick(3) + 1; k > 0; --k)
        input.insert(input.end(), base.begin(), base.end());
      for (uint32_t k = pick(4); k > 0; --k)
        input[1 + pick(input.size() - 1)] = static_cast<uint8_t>(gen());
      if (pick(4) == 0) input.resize(1 + pick(input.size()));
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs decoded, seed %u\n", runs, seed);
  return 0;
}
