#!/usr/bin/env bash
# Runs the SQL pool benchmark on a MariaDB of its own: the server pinned to the first half of the
# cores (BENCH_CORES, else the caller's affinity), the load generator to the second. Build first:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build-release --target bench_db
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build-release/bench/db/bench_db}
shift || true
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_cores_split 1 1
server_cores=${bench_part[0]}
client_cores=${bench_part[1]}
eval "$("$root/scripts/test-services" start)"
trap '"$root/scripts/test-services" stop' EXIT
taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
echo "server on cores $server_cores, load generator on cores $client_cores"
taskset -c "$client_cores" "$bin" "$@"
