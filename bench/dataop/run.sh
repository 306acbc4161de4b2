#!/usr/bin/env bash
# Runs the data-operation benchmark on a MariaDB and a Redis of its own: both servers pinned to
# the lower half of the cores, the benchmark (controller, fake hall server) to the upper half.
# Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_dataop
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_run_pinned "$root/build/release/bench/dataop/bench_dataop" "benchmark" "$@"
