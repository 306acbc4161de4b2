#!/usr/bin/env bash
# Runs the method benchmarks against the real kovoserver of a Release build, on a MariaDB and a
# Redis of their own, with the fake configuration center and the fake platform; when the service
# cases are picked (HasBadWord, IPInfoJSON, WriteKafka: ONLY empty or naming one of them) also a
# 10,000-word dictionary and the sample IP database (tools/fakefiles) served on 127.0.0.1 and
# tools/fakekafka as the broker. Cores (BENCH_CORES as one list, else the caller's affinity; on
# 8): MariaDB and Redis 0-1, kovoserver 2-3, the fakes 4, the load generator 5-7, the same shares
# on more; on two, MariaDB, Redis and kovoserver the first, the fakes and the load the second;
# BENCH_CORES as four lists sets the layout (see below). Build first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF
#   cmake --build build/release --target kovoserver tools_cfgcenter tools_fakeplatform fake_sls \
#     tools_fakekafka tools_fakefiles bench_methods
#
#   bench/methods/run.sh [BUILD_DIR (build/release)] [SECONDS (2)] [ROUNDS (3)] [ONLY]
#
# BENCH_NICE (0 by default, the usual priority) is given to every pinned process of the run
# (all their threads) when the user may raise priorities, say -10: on a machine busy with other
# work, a pinned peer cannot move off a crowded core, and each call of the service crosses several
# such peers while the floor of an RPC figure crosses none, so the ratios then partly measure the
# run-queue lengths of the pinned cores.
#
# The cases are the *_cases.cpp files beside this script; ONLY picks those whose name holds it
# ("OpDataX Kafka down" runs only when picked so).
# Users seeded here: 10001 (also online on the fake platform), 600200, 600001-600064, 600100,
# 600301-600364 and 600400 (brought online on the fake platform by the benchmark, over the fake's
# control port).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
seconds=${2:-2}
rounds=${3:-3}
only=${4:-}
kovoserver=$build/cmd/kovoserver/kovoserver
cfgcenter=$build/tools/cfgcenter/cfgcenter
fakeplatform=$build/tools/fakeplatform/fakeplatform
fake_sls=$build/tests/fakes/sls/fake_sls
fakekafka=$build/tools/fakekafka/fakekafka
fakefiles=$build/tools/fakefiles/fakefiles
bench=$build/bench/methods/bench_methods
# The service cases need the dictionary, the IP database and the broker; other picks run without
# them.
service=false
case "$only" in "" | *HasBadWord* | *IPInfoJSON* | *WriteKafka*) service=true ;; esac
case "HasBadWord IPInfoJSON WriteKafka" in *"$only"*) service=true ;; esac
# "OpDataX Kafka down" runs only when picked: the Kafka events on, the broker's process known to
# the benchmark (which takes it down and up), the producer's queue bound at 1000 messages.
kafkadown=false
case "$only" in *"Kafka down"*) kafkadown=true ;; esac
needed=("$kovoserver" "$cfgcenter" "$fakeplatform" "$fake_sls" "$bench")
[ "$service" = false ] || needed+=("$fakekafka" "$fakefiles")
[ "$kafkadown" = false ] || needed+=("$fakekafka")
bench_need "${needed[@]}"

prio=${BENCH_NICE:-0}
# Every thread of a running process, and threads it starts later, at the run's priority.
renice_all() {
  [ "$prio" = 0 ] && return 0
  local t
  for t in /proc/"$1"/task/*; do renice -n "$prio" -p "${t##*/}" >/dev/null 2>&1 || return 0; done
}

# BENCH_CORES="DB SERVER FAKES LOAD" (four core lists) sets the layout.
if [[ "${BENCH_CORES:-}" == *" "* ]]; then
  read -r db_cores server_cores fake_cores load_cores <<<"$BENCH_CORES"
else
  bench_cores_split 2 2 1 3
  db_cores=${bench_part[0]} server_cores=${bench_part[1]} fake_cores=${bench_part[2]}
  load_cores=${bench_part[3]}
fi

bench_stack_start methods "$db_cores"
renice_all "$(cat "$KOVO_TEST_SERVICES_DIR/mysql.proc")"
renice_all "$(cat "$KOVO_TEST_SERVICES_DIR/redis.proc")"

# KOVO_TEST_MYSQL: user:pass@host:port
mysql_user=${KOVO_TEST_MYSQL%%:*}
rest=${KOVO_TEST_MYSQL#*:}
mysql_pass=${rest%%@*}
hostport=${rest#*@}
mysql_host=${hostport%%:*}
mysql_port=${hostport##*:}
sql() { mariadb -h "$mysql_host" -P "$mysql_port" -u "$mysql_user" "-p$mysql_pass" --protocol=TCP "$@"; }
dbname=kovo_bench_methods
sql -e "DROP DATABASE IF EXISTS $dbname; CREATE DATABASE $dbname"
sql "$dbname" < "$root/tests/sql/schema.sql"
{
  echo "INSERT INTO tusertable (ID, NickName, Money) VALUES (10001, 'alice', 1000), (600200, 'cached', 5), (600100, 'hot', 0);"
  for i in $(seq 1 64); do echo "INSERT INTO tusertable (ID, NickName, Money) VALUES ($((600000 + i)), 'u$i', 0);"; done
  for i in $(seq 301 364) 400; do echo "INSERT INTO tusertable (ID, NickName, Money) VALUES ($((600000 + i)), 'o$i', 0);"; done
  echo "INSERT INTO tusertableex (UserID) SELECT ID FROM tusertable;"
} | sql "$dbname"
lock_db=6

if [ "$service" = true ]; then
  # The dictionary: 10,000 distinct words of 2 to 4 characters from U+4E00..U+4FFF.
  python3 - "$work/dict.txt" <<'PY'
import random, sys
random.seed(7)
words = {'一二'}  # the word the benchmark checks before it measures
while len(words) < 10000:
    words.add(''.join(chr(0x4E00 + random.randrange(0x200)) for _ in range(random.randint(2, 4))))
open(sys.argv[1], 'w', encoding='utf-8').write('\n'.join(sorted(words)) + '\n')
PY
  dict_port=$(bench_free_port)
  (cd "$work" && exec taskset -c "$fake_cores" python3 -m http.server "$dict_port" --bind 127.0.0.1) \
    >"$work/dict.out" 2>&1 &
  pids+=($!)
  bench_wait_listening "$dict_port" "$work/dict.out"
  # The sample IP database, served with its Content-MD5.
  mkdir -p "$work/ipdb"
  taskset -c "$fake_cores" "$fakefiles" --ipdb-cn "$work/ipdb/ipip.ipdb" --dir "$work/ipdb" \
    >"$work/files.out" 2>&1 &
  pids+=($!)
  bench_wait_line "$work/files.out" '^fakefiles listening on '
  files_url=$(sed -n 's/^fakefiles listening on \(.*\)$/\1/p' "$work/files.out")
  taskset -c "$fake_cores" "$fakekafka" -topics bench-topic >"$work/kafka.out" 2>&1 &
  pids+=($!)
  bench_wait_line "$work/kafka.out" '^ready$'
  kafka_at=$(sed -n 's/^bootstrap \(.*\)$/\1/p' "$work/kafka.out")
fi

kafka_pid=
if [ "$kafkadown" = true ]; then
  taskset -c "$fake_cores" "$fakekafka" -topics prop_query,prop >"$work/kafka.out" 2>&1 &
  kafka_pid=$!
  pids+=($!)
  bench_wait_line "$work/kafka.out" '^ready$'
  kafka_at=$(sed -n 's/^bootstrap \(.*\)$/\1/p' "$work/kafka.out")
fi

conf=$work/config
mkdir -p "$conf"
taskset -c "$fake_cores" "$fakeplatform" -center-port 0 -control-port 0 \
  >"$work/fakeplatform.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/fakeplatform.out" '^ready$'
center_port=$(sed -n 's/^center on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/fakeplatform.out")
gateway_port=$(sed -n 's/^gateway on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/fakeplatform.out")
control_port=$(sed -n 's/^control on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/fakeplatform.out")
[ -n "$center_port" ] && [ -n "$gateway_port" ] && [ -n "$control_port" ] ||
  { cat "$work/fakeplatform.out" >&2; exit 1; }

# The log service the service needs; the call log stays off.
taskset -c "$fake_cores" "$fake_sls" --key-id bench --key-secret bench --keep-records no \
  >"$work/sls.out" 2>&1 &
pids+=($!)
bench_wait_line "$work/sls.out" 'listening on '
sls_at=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/sls.out" | head -1)

cat >"$conf/apps.yaml" <<YAML
bench:
  name: Bench
  key: bench-app-key
  actions: [all]
  allow_data: [0]
  allow_proc: [all]
YAML
printf '14: money\n15: money\n16: money\n17: money\n19: money\n' >"$conf/props.yaml"
cat >"$conf/server.yaml" <<YAML
debug: false
port: "1"
http_manager_port: ""
enable_user_cache: true
main_db: {host: $mysql_host, port: "$mysql_port", dbname: $dbname, user: $mysql_user, pass: "$mysql_pass", charset: utf8mb4, max_idle: 64, max_conn: 64}
redis: {addr: "$KOVO_TEST_REDIS", database: $lock_db, pool_size: 64}
usercache: {addr: "$KOVO_TEST_REDIS", pool_size: 64}
save_call_log: false
sls: {name: kovo, endpoint: "$sls_at", access_key_id: bench, access_key_secret: bench}
platform_sdk: {ip: 127.0.0.1, port: $center_port, name: kovo-bench, password: bench-pass, version: 1, req_timeout: 5}
YAML
[ "$service" = false ] || cat >>"$conf/server.yaml" <<YAML
badword_dict_url: "http://127.0.0.1:$dict_port/dict.txt"
ipdata_url: "$files_url/ipip.ipdb"
kafka: {brokers: ["$kafka_at"]}
YAML
[ "$kafkadown" = false ] || cat >>"$conf/server.yaml" <<YAML
write_kafka: true
kafka: {brokers: ["$kafka_at"], queue_max_messages: 1000}
YAML
bench_start_service "$kovoserver" "$cfgcenter" "$conf" "$fake_cores" "$server_cores"
service_pid=${pids[-1]}

for p in "${pids[@]}"; do
  renice_all "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do renice_all "$c"; done
done
echo "MariaDB and Redis on cores $db_cores, kovoserver on $server_cores, fakes on $fake_cores," \
  "load generator on $load_cores; $rounds rounds of $seconds s; nice $prio"
nice_load=()
[ "$prio" = 0 ] || nice_load=(nice -n "$prio")
"${nice_load[@]}" taskset -c "$load_cores" "$bench" --port "$port" \
  --gateway-port "$gateway_port" --db "$dbname" --redis "$KOVO_TEST_REDIS" --lock-db "$lock_db" \
  --seconds "$seconds" --rounds "$rounds" --server-cpus "$server_cores" ${only:+--only "$only"} \
  --control-port "$control_port" --sls "$sls_at" --service-pid "$service_pid" \
  ${kafka_pid:+--kafka-pid "$kafka_pid" --service-log "$work/kovoserver.out"}
errors=$(grep -c '"level":"error"' "$work/kovoserver.out" || true)
echo "kovoserver error lines: $errors"
[ "$errors" = 0 ] || grep '"level":"error"' "$work/kovoserver.out" | head -5
