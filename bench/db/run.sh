#!/usr/bin/env bash
# Runs the SQL pool benchmark on a MariaDB of its own: the server pinned to cores 0-3, the
# load generator to cores 4-7 (fewer cores: halves). Build first:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build-release --target bench_db
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build-release/bench/db/bench_db}
shift || true
n=$(nproc)
half=$((n / 2))
server_cores="0-$((half - 1))"
client_cores="$half-$((n - 1))"
eval "$("$root/scripts/test-services" start)"
trap '"$root/scripts/test-services" stop' EXIT
taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
echo "server on cores $server_cores, load generator on cores $client_cores"
taskset -c "$client_cores" "$bin" "$@"
