#!/usr/bin/env bash
# Resident memory of kovoserver after hostile platform frames (see hostile_rss.js), on a plain
# Release build with its own MariaDB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target kovoserver tools_cfgcenter fake_sls tools_fakeplatform -j3 \
  >/dev/null
eval "$("$root/scripts/test-services" start)"
trap '"$root/scripts/test-services" stop >/dev/null || true' EXIT
find_bin() { find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n1; }
TZ=Asia/Shanghai NODE_PATH=$root/tests/interop/node_modules node "$root/bench/platform/hostile_rss.js" \
  "$(find_bin kovoserver)" "$(find_bin cfgcenter)" "$(find_bin fake_sls)" "$(find_bin fakeplatform)"
