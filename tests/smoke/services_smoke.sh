#!/usr/bin/env bash
set -euo pipefail
case "$1" in
  mysql)
    : "${KOVO_TEST_MYSQL:?run under scripts/test (KOVO_TEST_MYSQL is not set)}"
    userpass=${KOVO_TEST_MYSQL%@*}
    hostport=${KOVO_TEST_MYSQL#*@}
    out=$(MYSQL_PWD=${userpass#*:} mariadb -h "${hostport%:*}" -P "${hostport##*:}" -u "${userpass%%:*}" \
      -N -e "SELECT @@lower_case_table_names, @@character_set_server")
    [ "$out" = "$(printf '1\tutf8mb4')" ] || { echo "unexpected server settings: $out"; exit 1; }
    ;;
  redis)
    : "${KOVO_TEST_REDIS:?run under scripts/test (KOVO_TEST_REDIS is not set)}"
    out=$(redis-cli -h "${KOVO_TEST_REDIS%:*}" -p "${KOVO_TEST_REDIS##*:}" ping)
    [ "$out" = PONG ] || { echo "redis answered: $out"; exit 1; }
    ;;
esac
