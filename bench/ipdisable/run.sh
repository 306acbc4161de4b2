#!/usr/bin/env bash
# Runs the IPDisable benchmark against the real kovoserver of a Release build: Hprose IPDisable
# calls per second at 8 connections through the whole call gate, each an internal RPC to
# tools/fakevarnholt found through tools/fakenacos, beside signed AesEncryptStr of 16 bytes on
# the same binary in the same run. The service gets a Redis of its own (scripts/test-services),
# the fake configuration center, platform and log service. Cores (BENCH_CORES as one list, else
# the caller's affinity; on 8): MariaDB and Redis 0-1, kovoserver 2-3, fakevarnholt 4, the other
# fakes 5, the load generator 6-7, the same shares on more; on two, the service and MariaDB,
# Redis and fakevarnholt the first, the other fakes and the load the second. Then the threads
# and bytes that idle connections add on the service's internal port. Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target kovoserver tools_cfgcenter tools_fakeplatform fake_sls \
#     tools_fakenacos tools_fakevarnholt_bin bench_ipdisable
#
#   bench/ipdisable/run.sh [BUILD_DIR (build/release)] [SECONDS (2)] [ROUNDS (3)]
# BENCH_CORES="DB SERVER VARNHOLT FAKES LOAD" (five lists) moves the processes to other cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
seconds=${2:-2}
rounds=${3:-3}
kovoserver=$build/cmd/kovoserver/kovoserver
cfgcenter=$build/tools/cfgcenter/cfgcenter
fakeplatform=$build/tools/fakeplatform/fakeplatform
fake_sls=$build/tests/fakes/sls/fake_sls
fakenacos=$build/tools/fakenacos/fakenacos
fakevarnholt=$build/tools/fakevarnholt/fakevarnholt
bench=$build/bench/ipdisable/bench_ipdisable
bench_need "$kovoserver" "$cfgcenter" "$fakeplatform" "$fake_sls" "$fakenacos" "$fakevarnholt" "$bench"

if [[ "${BENCH_CORES:-}" == *" "* ]]; then
  read -r db_cores server_cores varnholt_cores fake_cores load_cores <<<"$BENCH_CORES"
else
  bench_cores_split 2 2 1 1 2
  db_cores=${bench_part[0]} server_cores=${bench_part[1]} varnholt_cores=${bench_part[2]}
  fake_cores=${bench_part[3]} load_cores=${bench_part[4]}
fi

bench_stack_start ipdisable "$db_cores"

taskset -c "$fake_cores" "$fakenacos" --port 0 >"$work/fakenacos.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/fakenacos.out" '^listening on '
nacos_port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/fakenacos.out")

varnholt_addr=127.0.0.1:$(bench_free_port)
taskset -c "$varnholt_cores" "$fakevarnholt" --addr "$varnholt_addr" --nacos-ip 127.0.0.1 \
  --nacos-port "$nacos_port" --namespace bench --status 0 >"$work/fakevarnholt.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/fakevarnholt.out" '^serving on '

taskset -c "$fake_cores" "$fakeplatform" -center-port 0 >"$work/fakeplatform.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/fakeplatform.out" '^ready$'
center_port=$(sed -n 's/^center on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/fakeplatform.out")

# The log service the service needs; the call log stays off.
taskset -c "$fake_cores" "$fake_sls" --key-id bench --key-secret bench --keep-records no \
  >"$work/sls.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/sls.out" 'listening on '
sls_at=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/sls.out" | head -1)

internal_addr=127.0.0.1:$(bench_free_port)
conf=$work/config
mkdir -p "$conf"
cat >"$conf/apps.yaml" <<YAML
bench:
  name: Bench
  key: bench-app-key
  actions: [all]
  allow_data: [0]
YAML
printf '14: money\n' >"$conf/props.yaml"
cat >"$conf/server.yaml" <<YAML
debug: false
port: "1"
http_manager_port: ""
save_call_log: false
redis: {addr: "$KOVO_TEST_REDIS", database: 6}
sls: {name: kovo, endpoint: "$sls_at", access_key_id: bench, access_key_secret: bench}
platform_sdk: {ip: 127.0.0.1, port: $center_port, name: kovo-bench-ipdisable, password: bench-pass, version: 1, req_timeout: 5}
zelsdk: {name: kovo-bench, key: unused, addr: "$internal_addr", nacos_namespaceid: bench, nacos_ip: 127.0.0.1, nacos_port: $nacos_port}
YAML
bench_start_service "$kovoserver" "$cfgcenter" "$conf" "$fake_cores" "$server_cores"
server_pid=${pids[-1]}

echo "MariaDB and Redis on cores $db_cores, kovoserver on $server_cores, fakevarnholt on" \
  "$varnholt_cores, the other fakes on $fake_cores, load generator on $load_cores;" \
  "$rounds rounds of $seconds s"
BENCH_SERVER_PID=$server_pid taskset -c "$load_cores" "$bench" --port "$port" --seconds "$seconds" --rounds "$rounds" \
  --server-cpus "$server_cores" --nacos-port "$nacos_port" --nacos-namespace bench
# Idle connections on the service's own internal port: the threads and resident bytes that
# connections which send nothing add to kovoserver (IDLE_CONNS of them, 1,000 by default).
taskset -c "$load_cores" python3 - "$server_pid" "$internal_addr" "${IDLE_CONNS:-1000}" <<'PY'
import socket, sys, time
pid, addr, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
host, port = addr.rsplit(":", 1)
def status():
    fields = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])
threads, rss = status()
conns = [socket.create_connection((host, int(port))) for _ in range(n)]
time.sleep(2)  # every connection accepted and idle
more_threads, more_rss = (a - b for a, b in zip(status(), (threads, rss)))
print(f"idle internal connections: {n}: {more_threads} threads more, "
      f"{more_rss * 1024 // n} bytes each")
PY
errors=$(grep -c '"level":"error"' "$work/kovoserver.out" || true)
echo "kovoserver error lines: $errors"
[ "$errors" = 0 ] || grep '"level":"error"' "$work/kovoserver.out" | head -5
