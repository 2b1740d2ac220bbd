#!/usr/bin/env bash
# fuzz/replay.sh: builds the fuzz targets (in build-fuzz-replay) and runs every input of
# their corpora once, seeds and the inputs of faults found and mended alike; no fuzzing.
# Fails when any input makes a target fail.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz-replay}
[[ $build == /* ]] || build=$PWD/$build
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEX_FUZZ=ON -DQEX_BUILD_TESTS=OFF -DQEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in incoming inner armor config language ring keyadd keycheck keygroup; do
  # Absolute paths: the targets work in a directory of their own.
  inputs=("$PWD"/fuzz/corpus/"$t"/*)
  if ! "$build/fuzz/fuzz_$t" -timeout=20 "${inputs[@]}" >"$build/replay-$t.log" 2>&1; then
    cat "$build/replay-$t.log"
    echo "fuzz corpus replay failed: $t"
    exit 1
  fi
  echo "$t: ${#inputs[@]} inputs replayed"
done
