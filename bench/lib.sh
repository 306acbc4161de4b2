# shellcheck shell=bash
# Sourced by the benchmarks' run.sh. bench_run_pinned BIN LABEL [ARGS...] starts a MariaDB and a
# Redis of the benchmark's own (stopped on exit), pins both servers to the first half of the
# benchmark's cores (bench_cores; $bench_db_cores when set) and runs the program on the other half
# ($bench_prog_cores when set): the first of ARGS when given, else BIN, with the rest of ARGS.
# LABEL names the program in the line that says which cores run what.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The cores a benchmark may use: BENCH_CORES when it is one core list ("0,1", "4-7"), else the
# cores this shell may run on (the caller's CPU affinity, as taskset -c sets it). Sets the array
# bench_core_list, one core a member.
bench_cores() {
  local spec=${BENCH_CORES:-}
  if [ -z "$spec" ] || [[ "$spec" == *" "* ]]; then
    spec=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  fi
  bench_core_list=()
  local part lo hi c parts
  IFS=, read -r -a parts <<<"$spec"
  for part in "${parts[@]}"; do
    lo=${part%-*}
    hi=${part#*-}
    for ((c = lo; c <= hi; c++)); do bench_core_list+=("$c"); done
  done
}

# bench_cores_split W1 W2 ...: cuts the benchmark's cores (bench_cores) into one list a weight,
# in order, each about its weight's share and at least one core; with fewer cores than lists,
# neighbouring lists share a core. Sets the array bench_part (comma lists, as taskset -c takes).
bench_cores_split() {
  bench_cores
  local n=${#bench_core_list[@]} k=$# total=0 w i at=0 size left
  for w in "$@"; do total=$((total + w)); done
  bench_part=()
  if [ "$n" -lt "$k" ]; then
    for ((i = 0; i < k; i++)); do bench_part+=("${bench_core_list[$((i * n / k))]}"); done
    return
  fi
  local weights=("$@")
  left=$n
  for ((i = 0; i < k; i++)); do
    if [ "$i" -eq $((k - 1)) ]; then
      size=$left
    else
      size=$((n * weights[i] / total))
      [ "$size" -ge 1 ] || size=1
      # Leave at least one core for each list still to come.
      [ "$size" -le $((left - (k - 1 - i))) ] || size=$((left - (k - 1 - i)))
    fi
    bench_part+=("$(IFS=,; echo "${bench_core_list[*]:at:size}")")
    at=$((at + size))
    left=$((left - size))
  done
}

bench_run_pinned() {
  local default_bin=$1 label=$2
  shift 2
  local bin=${1:-$default_bin}
  shift || true
  local server_cores client_cores
  bench_cores_split 1 1
  server_cores=${bench_db_cores:-${bench_part[0]}}
  client_cores=${bench_prog_cores:-${bench_part[1]}}
  # An instance of its own, never one named by the caller's environment (the stop removes it).
  unset KOVO_TEST_SERVICES_DIR KOVO_TEST_MYSQL KOVO_TEST_REDIS
  eval "$("$bench_root/scripts/test-services" start)"
  trap '"$bench_root/scripts/test-services" stop' EXIT
  taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
  taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/redis.proc")" >/dev/null
  echo "servers on cores $server_cores, $label on cores $client_cores"
  taskset -c "$client_cores" "$bin" "$@"
}

# The runs that start the real service with its peers share these. bench_stack_start NAME CORES
# makes the work directory $work (/tmp/kovo-bench-NAME-XXXXXX) and the array $pids for the
# processes the run starts, starts a MariaDB and a Redis of the run's own pinned to CORES, and on
# exit kills what $pids holds, stops the two servers and removes $work.
bench_stack_start() {
  work=$(mktemp -d "/tmp/kovo-bench-$1-XXXXXX")
  pids=()
  trap bench_stack_stop EXIT
  unset KOVO_TEST_SERVICES_DIR KOVO_TEST_MYSQL KOVO_TEST_REDIS
  eval "$("$bench_root/scripts/test-services" start)"
  taskset -a -pc "$2" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
  taskset -a -pc "$2" "$(cat "$KOVO_TEST_SERVICES_DIR/redis.proc")" >/dev/null
}

bench_stack_stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$bench_root/scripts/test-services" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}

# bench_wait_line FILE PATTERN: waits (at most 30 s) until FILE has a line matching PATTERN;
# shows the file and fails when none comes.
bench_wait_line() {
  for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  cat "$1" >&2
  return 1
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_wait_listening PORT LOG: waits (at most 60 s) until 127.0.0.1:PORT accepts; shows the end
# of LOG and fails when it does not.
# bench_need FILE...: each is an executable of the build, else the run stops and says so.
bench_need() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
  done
}

bench_wait_listening() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  tail -20 "$2" >&2
  return 1
}

# bench_start_service KOVOSERVER CFGCENTER CONF_DIR FAKE_CORES SERVER_CORES: the configuration
# center serving CONF_DIR on FAKE_CORES and kovoserver configured from it on SERVER_CORES, in
# $work/run; waits until the service listens and sets $port.
bench_start_service() {
  taskset -c "$4" "$2" -dir "$3" -port 0 -hold 1000 >"$work/cfgcenter.out" 2>&1 &
  pids+=($!)
  bench_wait_line "$work/cfgcenter.out" ' on 127\.0\.0\.1:'
  local center_at
  center_at=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/cfgcenter.out" | head -1)
  port=$(bench_free_port)
  mkdir -p "$work/run"
  (cd "$work/run" && TZ=Asia/Shanghai cfgcenter_appid=kovo-bench cfgcenter_ip="$center_at" \
    cfgcenter_namespaces=apps.yaml,props.yaml,server.yaml cfgcenter_tagname=yaml \
    exec taskset -c "$5" "$1" -port "$port") >"$work/kovoserver.out" 2>&1 &
  pids+=($!)
  bench_wait_listening "$port" "$work/kovoserver.out"
}
