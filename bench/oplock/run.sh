#!/usr/bin/env bash
# Runs the operation-lock and account-event benchmark on a plain Release build: a redis-server of
# its own pinned to one core, the benchmark to others. Prints ratios against the floors measured in
# the same run.
#
#   RUNS=N              repeat N times (default 1); the machine is shared, so compare medians
#   ROUND_MS=M          length of one lock round (default 600); floor and lock alternate in 15
#                       rounds each
#   EVENTS=N            events per Kafka measurement (default 30000), in 15 alternating rounds
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_oplock -j3 >/dev/null
bin=$build/bench/oplock/bench_oplock
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
# Redis on the first third of the cores (BENCH_CORES, else the caller's affinity), the rest for
# the benchmark.
bench_cores_split 1 2
redis_cores=${bench_part[0]}
bench_cores=${bench_part[1]}
echo "redis-server on cores $redis_cores, the benchmark on $bench_cores"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dir=$(mktemp -d)
taskset -c "$redis_cores" redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$dir" --loglevel warning &
redis=$!
trap 'kill "$redis" 2>/dev/null || true; wait "$redis" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
for run in $(seq "${RUNS:-1}"); do
  [ "${RUNS:-1}" -gt 1 ] && echo "run $run"
  taskset -c "$bench_cores" "$bin" lock "127.0.0.1:$port" "${ROUND_MS:-600}"
  taskset -c "$bench_cores" "$bin" kafka "${EVENTS:-30000}"
done
