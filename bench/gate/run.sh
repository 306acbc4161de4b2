#!/usr/bin/env bash
# Runs the call-gate benchmark: signed AesEncryptStr calls per second through the whole gate
# beside the bare Hprose server (the floor), each measured in the same run with the server pinned
# to cores 0-1 and the load generator to cores 2-5 (on fewer cores: the first and the rest).
# Build first:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build-release --target bench_gate
#
#   bench/gate/run.sh [BINARY] [CONNS (8)] [SECONDS (5)] [ROUNDS (3)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build-release/bench/gate/bench_gate}
conns=${2:-8}
seconds=${3:-5}
rounds=${4:-3}
n=$(nproc)
if [ "$n" -ge 6 ]; then
  server_cores=0-1
  client_cores=2-5
else
  server_cores=0
  client_cores="1-$((n - 1))"
fi
echo "server on cores $server_cores, load generator on cores $client_cores, $conns connections"

measure() {  # measure gate|bare signed|plain: prints the rate
  local mode=$1 form=$2 port rate
  coproc SERVER { taskset -c "$server_cores" "$bin" serve "$mode"; }
  read -r _ port <&"${SERVER[0]}"
  rate=$(taskset -c "$client_cores" "$bin" load "$port" "$conns" "$seconds" "$form" | awk '{print $6}')
  exec {SERVER[1]}>&-
  wait "$SERVER_PID"
  echo "$rate"
}

declare -a gate bare
for r in $(seq "$rounds"); do
  b=$(measure bare plain)
  g=$(measure gate signed)
  bare+=("$b")
  gate+=("$g")
  awk -v r="$r" -v b="$b" -v g="$g" 'BEGIN {
    printf "round %d: bare %.0f calls/s, gate %.0f calls/s, gate/bare %.3f (cost %.1f%%)\n",
      r, b, g, g / b, (1 - g / b) * 100 }'
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
awk -v b="$(median "${bare[@]}")" -v g="$(median "${gate[@]}")" 'BEGIN {
  printf "median: bare %.0f calls/s, gate %.0f calls/s, gate/bare %.3f (cost %.1f%%, target < 15%%)\n",
    b, g, g / b, (1 - g / b) * 100 }'
