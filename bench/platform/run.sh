#!/usr/bin/env bash
# Runs the request-engine benchmark on a plain Release build: the fake hall server pinned to one
# core, the callers and the floor client to others.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/../build-bench-platform}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_platform -j3 >/dev/null
bin=$build/bench/platform/bench_platform
portfile=$(mktemp)
rm -f "$portfile"
taskset -c 1 "$bin" serve "$portfile" &
server=$!
for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
taskset -c 2-4 "$bin" load "$(cat "$portfile")" "${SECONDS_PER_RUN:-3}"
rm -f "$portfile"
wait "$server"
