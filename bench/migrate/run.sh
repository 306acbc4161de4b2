#!/usr/bin/env bash
# Runs the account-migration benchmark on a MariaDB and a Redis of its own: both servers pinned to the
# lower half of the cores, the load generator to the upper half. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_migrate
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/bench/migrate/bench_migrate}
shift || true
n=$(nproc)
half=$((n / 2))
server_cores="0-$((half - 1))"
client_cores="$half-$((n - 1))"
# An instance of its own, never one named by the caller's environment (the stop removes it).
unset KOVO_TEST_SERVICES_DIR KOVO_TEST_MYSQL KOVO_TEST_REDIS
eval "$("$root/scripts/test-services" start)"
trap '"$root/scripts/test-services" stop' EXIT
taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/redis.proc")" >/dev/null
echo "servers on cores $server_cores, load generator on cores $client_cores"
taskset -c "$client_cores" "$bin" "$@"
