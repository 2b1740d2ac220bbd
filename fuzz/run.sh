#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]: builds the fuzz targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-fuzz) and runs each for
# SECONDS, all at once (JOBS=n runs at most n at a time). New inputs the fuzzer keeps go
# to build-fuzz/corpus/TARGET, beside the seeds of fuzz/corpus/TARGET, which it only
# reads; an input that finds a fault is written to build-fuzz/findings/TARGET/. The log
# of each run is build-fuzz/logs/TARGET.log; at the end one line per target gives its
# executions and what it found.
set -euo pipefail
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
cd "$(dirname "$0")/.."
top=$PWD
all=(incoming inner armor config language ring keyadd keycheck keygroup)
targets=("${@:-${all[@]}}")
jobs=${JOBS:-${#targets[@]}}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEX_FUZZ=ON -DQEX_BUILD_TESTS=OFF -DQEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j6 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
run_one() {
  local t=$1
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$top/fuzz/$t.dict")
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # Absolute paths: the targets work in a directory of their own.
  "$top/$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$top/$build/findings/$t/" \
    "${dict[@]}" "$top/$build/corpus/$t" "$top/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || true
}
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(ls "$build/findings/$t" 2>/dev/null | wc -l)
  printf '%-10s %12s executions  %d finding(s)\n' "$t" "${runs:-?}" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit "$status"
