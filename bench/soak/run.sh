#!/usr/bin/env bash
# The memory soak: starts the local stack (scripts/run-local --no-build, on its own port and
# runtime directory), loads it for MINUTES with bench/soak/load.js (16 connections of paced mixed
# calls, a short-lived connection every 250 ms, an internal RPC call every 2 s, a configuration
# reload every 5 minutes), samples the service's resident memory and threads every SAMPLE
# seconds, and prints the growth over the first and the second half. The service runs on
# a quarter of the cores (BENCH_CORES, else the caller's affinity), everything else on the
# rest. Build first:
#   cmake --build build/release --target kovoserver tools_cfgcenter fake_sls fake_saf \
#     tools_fakeplatform tools_fakekafka tools_fakesms tools_fakenacos tools_fakevarnholt_bin \
#     tools_fakeidcard tools_fakefiles tools_vendracall
#
#   bench/soak/run.sh [BUILD_DIR (build/release)] [MINUTES (60)] [SAMPLE (60)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
minutes=${2:-60}
sample=${3:-60}
bench_need "$build/cmd/kovoserver/kovoserver" "$build/tools/vendracall/vendracall"
bench_cores_split 1 3
service_cores=${bench_part[0]}
other_cores=${bench_part[1]}

runtime=$(mktemp -d /tmp/kovo-soak-XXXXXX)
out=$runtime/run-local.out
# The RPC port and the management port after it, both free now and below the ephemeral range,
# so that the peers' own ports (port 0) cannot take the second while the stack starts.
port=$(python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    p = random.randrange(10000, low - 1)
    try:
        for q in (p, p + 1):
            s = socket.socket()
            s.bind(("0.0.0.0", q))
            s.close()
        print(p)
        break
    except OSError:
        pass
')
stack_pid=""
finish() {
  if [ -n "$stack_pid" ]; then
    kill -TERM "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap finish EXIT
KOVO_BUILD_DIR=$build KOVO_LOCAL_PORT=$port KOVO_LOCAL_RUNTIME=$runtime \
  taskset -c "$other_cores" "$root/scripts/run-local" --no-build >"$out" 2>&1 &
stack_pid=$!
bench_wait_line "$out" "local stack is up"
state=$(sed -n 's/^run-local: state directory: //p' "$out")
nacos_port=$(sed -n 's/^ *Nacos (fake) *127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out")
server_pid=""
for _ in $(seq 1 300); do
  server_pid=$(pgrep -P "$stack_pid" -x kovoserver || true)
  [ -n "$server_pid" ] && break
  sleep 0.1
done
[ -n "$server_pid" ] || { cat "$out" >&2; exit 1; }
bench_wait_listening "$port" "$out"
taskset -a -pc "$service_cores" "$server_pid" >/dev/null
echo "service (pid $server_pid) on cores $service_cores, the stack and the load on $other_cores;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# shellcheck disable=SC1091
. "$runtime/call.env"
export KOVO_CALL_ADDR KOVO_CALL_APP KOVO_CALL_KEY
SOAK_CONFIG_FILE=$state/config/props.yaml SOAK_NACOS_PORT=$nacos_port \
  SOAK_VENDRACALL=$build/tools/vendracall/vendracall \
  taskset -c "$other_cores" node "$root/bench/soak/load.js" $((minutes * 60)) &
load_pid=$!

rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$server_pid/status"; }
echo "minute rss_kb threads load_average"
start=$(date +%s)
samples=()
while kill -0 "$load_pid" 2>/dev/null; do
  now=$(date +%s)
  r=$(rss)
  samples+=("$(((now - start) / 60)) $r")
  echo "$(((now - start) / 60)) $r $(threads) $(cut -d' ' -f1 /proc/loadavg)"
  sleep "$sample"
done
wait "$load_pid"
r=$(rss)
samples+=("$minutes $r")
echo "$minutes $r $(threads) $(cut -d' ' -f1 /proc/loadavg)"
printf '%s\n' "${samples[@]}" | awk -v half=$((minutes / 2)) '
  NR == 1 { first = $2 }
  $1 <= half { mid = $2 }
  { last = $2 }
  END { printf "growth: first half %+.1f MB, second half %+.1f MB\n", (mid - first) / 1024, (last - mid) / 1024 }'
