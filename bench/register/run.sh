#!/usr/bin/env bash
# Runs the registration benchmark on a MariaDB and a Redis of its own: both servers pinned to the
# lower half of the cores, the load generator to the upper half. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_register
# It uses database 1 of its own Redis (the registration cache's fixed database).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_run_pinned "$root/build/release/bench/register/bench_register" "load generator" "$@"
