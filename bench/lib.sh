# shellcheck shell=bash
# Sourced by the benchmarks' run.sh. bench_run_pinned BIN LABEL [ARGS...] starts a MariaDB and a
# Redis of the benchmark's own (stopped on exit), pins both servers to the lower half of the cores
# and runs the program to the upper half: the first of ARGS when given, else BIN, with the rest of
# ARGS. LABEL names the program in the line that says which cores run what.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_run_pinned() {
  local default_bin=$1 label=$2
  shift 2
  local bin=${1:-$default_bin}
  shift || true
  local n half server_cores client_cores
  n=$(nproc)
  half=$((n / 2))
  server_cores="0-$((half - 1))"
  client_cores="$half-$((n - 1))"
  # An instance of its own, never one named by the caller's environment (the stop removes it).
  unset KOVO_TEST_SERVICES_DIR KOVO_TEST_MYSQL KOVO_TEST_REDIS
  eval "$("$bench_root/scripts/test-services" start)"
  trap '"$bench_root/scripts/test-services" stop' EXIT
  taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")" >/dev/null
  taskset -a -pc "$server_cores" "$(cat "$KOVO_TEST_SERVICES_DIR/redis.proc")" >/dev/null
  echo "servers on cores $server_cores, $label on cores $client_cores"
  taskset -c "$client_cores" "$bin" "$@"
}
