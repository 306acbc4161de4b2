#!/usr/bin/env bash
# Runs the Procedure benchmark on a MariaDB of its own, pinned to the lower half of the cores; the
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
n=$(nproc)
half=$((n / 2))
quarter=$((half + (n - half) / 2))
bench_run_pinned "$bin" "service and load generator" "$bin" \
  --server-cpus "$half-$((quarter - 1))" --load-cpus "$quarter-$((n - 1))" "$@"
