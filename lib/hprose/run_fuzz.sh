#!/usr/bin/env bash
# Builds the request fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a fixed
# number of seconds with a fixed seed, starting from the seeds beside this script.
#   run_fuzz.sh OUT_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# The library's sources and those of lib/sync and lib/evloop, which the server uses.
mapfile -t srcs < <(ls "$here"/*.cpp "$root"/lib/sync/*.cpp "$root"/lib/evloop/*.cpp | grep -Ev '_(test|main|fuzz)\.cpp$')
exec "$root/cmake/libfuzzer_run.sh" "$1" hprose_request_fuzz "${2:-60}" "$here/fuzz_seeds" \
  -max_len=4096 -timeout=10 -rss_limit_mb=2048 -- "${srcs[@]}" "$here/request_fuzz.cpp"
