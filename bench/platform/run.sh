#!/usr/bin/env bash
# Runs the request-engine benchmark on a plain Release build: the fake hall server pinned to one
# core, the callers and the floor client to others.
#
#   RUNS=N              repeat the whole run N times (default 1); the machine is shared, so
#                       compare medians of several runs
#   SECONDS_PER_RUN=S   length of each measured run (default 3)
#   FUTEX=1             afterwards count system calls per request: the callers alone (1, 16 and
#                       256 of them) run under `strace -c -f` over the whole process, and its
#                       futex calls (and all its calls) are divided by the requests it made.
#                       strace slows the process down, so these runs print no speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_platform -j3 >/dev/null
bin=$build/bench/platform/bench_platform
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
# The fake hall server on the first third of the cores (BENCH_CORES, else the caller's
# affinity), the callers on the rest.
bench_cores_split 1 2
serve_cores=${bench_part[0]}
load_cores=${bench_part[1]}
echo "fake hall server on cores $serve_cores, callers on $load_cores"
portfile=$(mktemp)
rm -f "$portfile"
taskset -c "$serve_cores" "$bin" serve "$portfile" &
server=$!
trap 'rm -f "$portfile"; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.1; done
port=$(cat "$portfile")
seconds=${SECONDS_PER_RUN:-3}
for run in $(seq "${RUNS:-1}"); do
  [ "${RUNS:-1}" -gt 1 ] && echo "run $run"
  taskset -c "$load_cores" "$bin" load "$port" "$seconds"
done
if [ "${FUTEX:-0}" = 1 ]; then
  if ! command -v strace >/dev/null; then
    echo "strace is missing: scripts/install-deps installs it" >&2
    exit 1
  fi
  trace=$(mktemp)
  for callers in 1 16 256; do
    out=$(taskset -c "$load_cores" strace -c -f -o "$trace" "$bin" calls "$port" "$seconds" "$callers")
    calls=$(awk '$1 == "calls" {print $2}' <<<"$out")
    awk -v calls="$calls" -v callers="$callers" '
      $NF == "futex" {futex = $4}
      $NF == "total" {total = $4}
      END {
        if (calls > 0) {
          printf "strace, %3d callers: %d requests, futex %.2f per request, all system calls %.2f per request\n",
                 callers, calls, futex / calls, total / calls
        }
      }' "$trace"
  done
  rm -f "$trace"
fi
