#!/usr/bin/env bash
# Runs the call-gate benchmark: signed AesEncryptStr calls per second through the whole gate, with
# the call log off and on (into the fake log service), beside the bare Hprose server (the floor),
# for 1, 16 and 256 connections half duplex, 16 connections x 16 in flight full duplex and a 1 KB
# argument. Every round starts the servers afresh; each form's SECONDS are cut into four slices
# that the three forms take in turn, on connections kept for the round. Of the cores (BENCH_CORES,
# else the caller's affinity) the log service takes the first quarter, the load generator the
# next half and the servers the last quarter (on two cores: the log service and the load the
# first, the servers the second). Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target bench_gate
#
#   bench/gate/run.sh [BINARY] [SECONDS (2)] [ROUNDS (9)]
# The call-log record's own processor time per call, in process on one server core:
#   build/release/bench/gate/bench_gate --record-cost 200000 --rounds 5
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/bench/gate/bench_gate}
seconds=${2:-2}
rounds=${3:-9}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_cores_split 1 2 1
sls_cores=${bench_part[0]}
client_cores=${bench_part[1]}
server_cores=${bench_part[2]}
exec "$bin" --seconds "$seconds" --rounds "$rounds" --server-cpus "$server_cores" \
  --load-cpus "$client_cores" --sls-cpus "$sls_cores"
