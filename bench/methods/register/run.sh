#!/usr/bin/env bash
# Runs the registration methods' benchmark on a MariaDB and a Redis of its own: GuestLogin of an
# existing guest and Register (events on and off) through the whole call gate at 16 connections,
# each beside its floor (the same statements run directly through the SQL pool at 16 threads) in
# the same run. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_methods_register
#
#   bench/methods/register/run.sh [BINARY] [--seconds S (2)] [--rounds N (3)]
# Uses the fixed databases `sensitive` and `main` of its own MariaDB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
# MariaDB and Redis on the lower half of the cores; of the upper half, the first half runs the
# service (and the floors), the rest the load generator, Kafka and the log service.
n=$(nproc)
half=$((n / 2))
quarter=$((half / 2 > 0 ? half / 2 : 1))
bench_run_pinned "$root/build/release/bench/methods/register/bench_methods_register" \
  "service, load generator, Kafka and log service" \
  "${1:-$root/build/release/bench/methods/register/bench_methods_register}" \
  --server-cpus "$half-$((half + quarter - 1))" --load-cpus "$((half + quarter))-$((n - 1))" "${@:2}"
