#!/usr/bin/env bash
# Builds the request fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a fixed
# number of runs with a fixed seed, starting from the seeds beside this script.
#   run_fuzz.sh OUT_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
runs=${2:-100000}
mkdir -p "$out"
bin=$out/hprose_request_fuzz
mapfile -t srcs < <(ls "$here"/*.cpp | grep -Ev '_(test|main|fuzz)\.cpp$')
newest=$(ls -t "${srcs[@]}" "$here"/*.h "$here"/request_fuzz.cpp "$root"/lib/error/error.h | head -1)
# clang 16 is the first Debian clang that compiles libstdc++'s std::expected.
cxx=$(command -v clang++-16 || command -v clang++)
if [ ! -x "$bin" ] || [ "$newest" -nt "$bin" ]; then
  # libstdc++ 12 offers std::expected only to compilers announcing C++20 concepts in full.
  "$cxx" -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "${srcs[@]}" "$here/request_fuzz.cpp" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
corpus=$out/corpus
rm -rf "$corpus"
cp -r "$here/fuzz_seeds" "$corpus"
"$bin" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -20
status=${PIPESTATUS[0]}
echo "fuzz runs: $runs, exit status $status"
exit "$status"
