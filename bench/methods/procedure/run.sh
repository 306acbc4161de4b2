#!/usr/bin/env bash
# Runs the Procedure benchmark on a MariaDB of its own, pinned to the first half of the cores (BENCH_CORES, else the caller's affinity); the
# program gets the upper half and splits it: the service's threads (and the floor's) on the first
# part, the load generator on the rest. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_methods_procedure
#
#   bench/methods/procedure/run.sh [BINARY] [--seconds S (2)] [--rounds N (5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bin=$root/build/release/bench/methods/procedure/bench_methods_procedure
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  bin=$1
  shift
fi
bench_cores_split 2 1 1
bench_db_cores=${bench_part[0]}
bench_prog_cores=${bench_part[1]},${bench_part[2]}
bench_run_pinned "$bin" "service and load generator" "$bin" \
  --server-cpus "${bench_part[1]}" --load-cpus "${bench_part[2]}" "$@"
