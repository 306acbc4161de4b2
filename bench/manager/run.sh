#!/usr/bin/env bash
# Runs the management-port benchmark on a plain Release build: "/version" answer times over
# fresh connections with the port idle (the floor) and while 16 requests sit in their handlers.
# The server is pinned to the first half of the cores (BENCH_CORES, else the caller's affinity),
# the load generator to the second.
#
#   bench/manager/run.sh [REQUESTS (2000)] [ROUNDS (5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_manager -j3 >/dev/null
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_cores_split 1 1
exec "$build/bench/manager/bench_manager" --requests "${1:-2000}" --rounds "${2:-5}" \
  --server-cpus "${bench_part[0]}" --load-cpus "${bench_part[1]}"
