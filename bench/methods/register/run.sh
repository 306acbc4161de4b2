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
# Of the cores (BENCH_CORES, else the caller's affinity), on 8: MariaDB and Redis 0-2, Kafka and
# the log service 3, the service (and the floors) 4-5, the load generator 6-7; the same shares on
# more; on two, the first for MariaDB, Redis and the fakes, the second for the rest.
bench_cores_split 3 1 2 2
bench_db_cores=${bench_part[0]}
fakes=${bench_part[1]}
server=${bench_part[2]}
load=${bench_part[3]}
bench_prog_cores=$fakes,$server,$load
bench_run_pinned "$root/build/release/bench/methods/register/bench_methods_register" \
  "service, load generator, Kafka and log service" \
  "${1:-$root/build/release/bench/methods/register/bench_methods_register}" \
  --server-cpus "$server" --load-cpus "$load" --fake-cpus "$fakes" "${@:2}"
