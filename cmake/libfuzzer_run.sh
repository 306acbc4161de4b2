#!/usr/bin/env bash
# Builds a libFuzzer target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a fixed number of seconds with a fixed seed, starting from a copy of a seed
# corpus, so that its cost does not grow with the corpus or with the machine's speed.
# The build is incremental: each source is compiled on its own with a dependency file, so a
# change to any source or header it includes rebuilds what it touches.
#
#   libfuzzer_run.sh OUT_DIR NAME SECONDS SEEDS_DIR [FUZZER_OPTION...] -- SOURCE... [-lLIB...]
#
# Sources are paths; -l arguments are linked. Fuzzer options (-max_len=..., -timeout=...) are
# passed to the target after -max_total_time=SECONDS -seed=1. KOVO_FUZZ_SECONDS overrides
# SECONDS (a longer run at will). Exits with the target's status.
set -euo pipefail
if [ $# -lt 6 ]; then
  echo "usage: $0 OUT_DIR NAME SECONDS SEEDS_DIR [FUZZER_OPTION...] -- SOURCE... [-lLIB...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
name=$2
seconds=${KOVO_FUZZ_SECONDS:-$3}
seeds=$4
shift 4
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
sources=()
libs=()
for arg in "$@"; do
  case $arg in
    -l*) libs+=("$arg") ;;
    *) sources+=("$(realpath "$arg")") ;;
  esac
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "$0: no sources given" >&2
  exit 2
fi

# clang 16 is the first Debian clang that compiles libstdc++ 12's std::expected.
cxx=${KOVO_FUZZ_CXX:-$(command -v clang++-16 || true)}
if [ -z "$cxx" ]; then
  echo "$0: clang++-16 not found" >&2
  exit 2
fi
ninja=$(command -v ninja || command -v ninja-build || true)
if [ -z "$ninja" ]; then
  echo "$0: ninja not found" >&2
  exit 2
fi

mkdir -p "$out"
# libstdc++ 12 offers std::expected only to compilers announcing C++20 concepts in full.
flags="-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g"
flags+=" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
{
  echo "cxx = $cxx"
  echo "flags = $flags -I$root"
  echo "rule cc"
  echo "  command = \$cxx \$flags -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = \$cxx \$flags \$in -o \$out ${libs[*]}"
  objects=()
  for src in "${sources[@]}"; do
    rel=${src#"$root"/}
    obj="obj/${rel//\//_}.o"
    objects+=("$obj")
    echo "build $obj: cc $src"
  done
  echo "build $name: link ${objects[*]}"
} >"$out/build.ninja.tmp"
if ! cmp -s "$out/build.ninja.tmp" "$out/build.ninja"; then
  mv "$out/build.ninja.tmp" "$out/build.ninja"
else
  rm "$out/build.ninja.tmp"
fi
"$ninja" -C "$out" -j "${KOVO_FUZZ_JOBS:-3}" "$name"

corpus=$out/corpus
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$seeds"/* "$corpus"/
log=$out/$name.log
set +e
# What it finds is written beside its log, not into the working directory.
"$out/$name" -max_total_time="$seconds" -seed=1 -print_final_stats=1 -artifact_prefix="$out/" \
  "${options[@]}" "$corpus" \
  >"$log" 2>&1
status=$?
set -e
# The whole report when something was found, else its last lines.
if [ "$status" -ne 0 ]; then cat "$log"; else tail -n 20 "$log"; fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "$name: ${runs:-?} runs in $seconds s from seed 1, exit status $status"
exit "$status"
