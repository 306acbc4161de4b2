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
# On 8 cores: MariaDB and Redis 0-2, Kafka and the log service 3, the service (and the floors)
# 4-5, the load generator 6-7. On fewer cores MariaDB and Redis take the lower half and, of the
# upper half, the service the first half and the rest the load generator, Kafka and the log
# service.
n=$(nproc)
half=$((n / 2))
quarter=$((half / 2 > 0 ? half / 2 : 1))
server="$half-$((half + quarter - 1))"
load="$((half + quarter))-$((n - 1))"
fakes=$load
if [ "$n" -ge 8 ]; then
  bench_db_cores="0-$((half - 2))"
  fakes=$((half - 1))
fi
bench_run_pinned "$root/build/release/bench/methods/register/bench_methods_register" \
  "service, load generator, Kafka and log service" \
  "${1:-$root/build/release/bench/methods/register/bench_methods_register}" \
  --server-cpus "$server" --load-cpus "$load" --fake-cpus "$fakes" "${@:2}"
