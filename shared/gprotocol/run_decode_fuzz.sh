#!/usr/bin/env bash
# Builds the decoding fuzz target with clang and libFuzzer in its own build directory and runs it
# a fixed number of times from a fixed seed. Usage: run_decode_fuzz.sh [runs] [seed]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KOVO_FUZZ_BUILD_DIR:-$root/build/fuzz}
# std::expected needs clang 16 or later with this standard library.
cxx=${KOVO_FUZZ_CXX:-$(command -v clang++-16 || command -v clang++-17 || echo clang++)}
cc=${cxx/clang++/clang}
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVO_FUZZ=ON -DKOVO_SANITIZE=OFF -DKOVO_TESTS=OFF >/dev/null
cmake --build "$build" --target shared_gprotocol_decode_fuzz -j 3
"$build/shared/gprotocol/shared_gprotocol_decode_fuzz" -runs="${1:-200000}" -seed="${2:-1}" \
  -max_len=65536 -rss_limit_mb=2048
