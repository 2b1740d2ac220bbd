#!/usr/bin/env bash
# The project's whole-process benchmark: builds the Release program and the benchmark
# tools, makes deterministic inputs and keys once (under bench/work, not in git), times
# every operation as a whole process (medians of several runs, after one untimed warm-up
# run that also gives the peak RSS through /usr/bin/time -f %M), measures the machine's
# limits in the same run, and prints one table of results and one of goals as ratios.
#
#   bench/run.sh                    1 KiB, 1, 64 and 256 MiB; 3 timed runs each
#   RUNS=5 SIZES="64" bench/run.sh  other run counts and sizes (MiB)
#   JOBS=6                          parallel build jobs (default 6)
#   BASELINE=/path/to/other/qex     also times another build of the program, run by run
#                                   beside ours, and prints the speed-up
#   bench/run.sh --report           prints the tables of the last run again
#
# Take figures when the machine is otherwise quiet (see `uptime`): the script prints the
# load average at its start and end. Figures are whole processes, so they include the
# start of the program, reading and writing the files, and the page cache as it stands.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$here/work
results=$work/results.txt
limits=$work/limits.txt
build=$work/build
RUNS=${RUNS:-3}
SIZES=${SIZES:-"1 64 256"}
JOBS=${JOBS:-6}
PASS="bench pass phrase"

say() { printf '%s\n' "$*" >&2; }

# --- report ------------------------------------------------------------------------------
# Prints the tables of the last run (bench/run.sh --report prints them again).
report() {
cat "$work/run-info.txt"
local with_base
with_base=$(awk '$7 > 0 { print 1; exit }' "$results")
printf '\n%-24s %-11s %10s %9s %9s %6s' operation size seconds MB/s "RSS MiB" cores
[ -z "$with_base" ] || printf ' %10s %8s' "baseline s" speed-up
printf '\n'
awk -v with_base="$with_base" '{
  printf "%-24s %-11s %10.4f %9.1f %9.1f %6s", $1, $2, $3, $4, $5, $6
  if (with_base) printf " %10.4f %7.2fx", $7, $7 / $3
  printf "\n" }' "$results"
printf '\nlimits on this machine (one core)\n'
awk '{ printf "  %-32s %s\n", $1, $2 }' "$limits"

local big
big=$(awk '/^read_write_random_/ { sub(/^read_write_random_/, "", $1); sub(/M_s$/, "", $1); print $1 }' "$limits")
python3 - "$results" "$limits" "$big" "$(nproc)" <<'EOF'
import sys
results, limits, big, cores = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
r = {}
for line in open(results):
    name, size, sec, mbps, rss, used, _ = line.split()
    r[(name, size)] = (float(sec), float(mbps), float(rss), float(used))
lim = {k: float(v) for k, v in (l.split() for l in open(limits))}
rows = []
def goal(text, ratio, target, better_high=True):
    ok = ratio >= target if better_high else ratio <= target
    rows.append((text, ratio, ("≥ " if better_high else "≤ ") + f"{target:g}", "met" if ok else "MISSED"))
need = 4.0 if cores >= 8 else 1.7
sizes = sorted({s for (_, s) in r if s.endswith("M") and s.split("-")[1] != "1M"},
               key=lambda s: (s.split("-")[0], int(s.split("-")[1][:-1])))
for size in sizes:
    kind = size.split("-")[0]
    if kind == "text":
        for op in ("-c", "-e", "-s"):
            if (op, size) in r:
                goal(f"{op} {size} / zlib level 5 alone", r[(op, size)][1] / lim["zlib_deflate_text_MBps"], need)
    inflate, cfb, md5 = lim[f"zlib_inflate_{kind}_MBps"], lim["qex_cfb_decrypt_MBps"], lim["qex_md5_MBps"]
    # The kernels each way back needs (text and random alike are compressed when
    # compression is on: random data as stored blocks).
    for op, kernels in (("-c-decrypt", (inflate, cfb)), ("-e-decrypt", (inflate, cfb)),
                        ("-es-open", (inflate, cfb, md5)), ("-c-nocompress-decrypt", (cfb,)),
                        ("-s-check", (inflate, md5)), ("-sb-check", (md5,))):
        if (op, size) in r:
            goal(f"{op} {size}: time / slowest kernel's", min(kernels) / r[(op, size)][1], 1.3, False)
    if size == f"random-{big}M" and ("-c-nocompress", size) in r:
        mb = r[("-c-nocompress", size)][1] * r[("-c-nocompress", size)][0]
        bound = mb / lim["qex_cfb_encrypt_MBps"] + lim[f"read_write_random_{big}M_s"]
        goal(f"-c COMPRESS off {size}: time / (CFB kernel + read + write)", r[("-c-nocompress", size)][0] / bound, 1.0, False)
    if size.endswith("-64M"):
        for op in ("-a", "-da"):
            if (op, size) in r:
                goal(f"{op} {size} MB/s / 500", r[(op, size)][1] / 500, 1.0)
floor = lim["nothing_start_s"] + lim["qex_rsa2048_private_s"]
for op in ("-sb-2048", "-sb-check-2048", "-e-2048", "-e-decrypt-2048"):
    if (op, "1K") in r:
        goal(f"{op} 1 KiB / (static start + 2048-bit private op)", r[(op, "1K")][0] / floor, 1.5, False)
worst = max(r.items(), key=lambda kv: kv[1][2])
goal(f"peak RSS MiB, largest: {worst[0][0]} {worst[0][1]}", worst[1][2], 32, False)
print("\ngoals (ratios measured in this run)")
for text, ratio, target, verdict in rows:
    print(f"  {text:62} {ratio:7.2f}  {target:>6}  {verdict}")
EOF
}

if [ "${1:-}" = "--report" ]; then
  report
  exit 0
fi

# --- build -------------------------------------------------------------------------------
mkdir -p "$work"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEX_BUILD_TESTS=OFF \
      -DQEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$JOBS" --target qex qex_bench qex_timeit qex_make_input \
      qex_zlib_kernel qex_nothing >/dev/null
QEX=$build/src/qex
TIMEIT=$build/bench/qex_timeit
export TZ=UTC LC_ALL=C
unset QEXPASS QEXPASSFD PAGER

# --- inputs, keys, the big ring (made once, kept) ----------------------------------------
in=$work/in
mkdir -p "$in"
make_input() {  # kind size file
  [ -s "$3" ] || "$build/bench/qex_make_input" "$1" "$2" "$3"
}
make_input text 1K "$in/text-1K"
make_input random 1K "$in/random-1K"
for s in $SIZES; do
  make_input text "${s}M" "$in/text-${s}M"
  make_input random "${s}M" "$in/random-${s}M"
done

home=$work/home
if [ ! -s "$home/secring.qex" ]; then
  say "making the 2048-bit and 4096-bit benchmark keys in $home"
  mkdir -p "$home"
  : >"$home/qex.ini"
  for bits in 2048 4096; do
    printf '%s\nbench%s <bench%s@example.org>\n%s\n%s\n' "$bits" "$bits" "$bits" "$PASS" "$PASS" |
      QEXPATH=$home "$QEX" -kg >/dev/null 2>&1
  done
fi
ring10k=$work/ring10k
if [ ! -s "$ring10k/pubring.qex" ]; then
  python3 "$here/make_ring.py" 10000 "$ring10k" >/dev/null
  : >"$ring10k/qex.ini"
fi
export QEXPATH=$home

out=$work/out
rm -rf "$out"
mkdir -p "$out"
: >"$results"

# --- measuring ---------------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure NAME SIZE BYTES EXPECTED_EXIT OUTPUT -- command...
# Runs the command once untimed (peak RSS), then RUNS times timed; OUTPUT is removed
# before every run. With BASELINE, the same command with that program in place of ours
# runs after each of ours. Appends "name size seconds MB/s rss_MiB cores baseline_seconds"
# to the results.
measure() {
  local name=$1 size=$2 bytes=$3 expect=$4 output=$5
  shift 6
  local ours=("$@") theirs=() times=() cores=() base_times=() line wall user sys code rss
  if [ -n "${BASELINE:-}" ]; then
    for word in "$@"; do
      if [ "$word" = "$QEX" ]; then theirs+=("$BASELINE"); else theirs+=("$word"); fi
    done
  fi
  rm -f "$output"
  /usr/bin/time -f %M -o "$out/rss" "${ours[@]}" </dev/null >/dev/null 2>"$out/err" || true
  rss=$(tail -n 1 "$out/rss")
  if [ -n "${BASELINE:-}" ]; then
    rm -f "$output"
    "${theirs[@]}" </dev/null >/dev/null 2>&1 || true
  fi
  for ((r = 0; r < RUNS; r++)); do
    rm -f "$output"
    line=$("$TIMEIT" -e "$out/err" -- "${ours[@]}")
    read -r wall user sys _ code <<<"$line"
    if [ "$code" != "$expect" ]; then
      say "$name $size: exit code $code (expected $expect):"
      sed 's/^/    /' "$out/err" >&2
      exit 1
    fi
    times+=("$wall")
    cores+=("$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { printf "%.2f", (u + s) / w }')")
    if [ -n "${BASELINE:-}" ]; then
      rm -f "$output"
      line=$("$TIMEIT" -e "$out/err" -- "${theirs[@]}")
      read -r wall _ _ _ code <<<"$line"
      [ "$code" = "$expect" ] || { say "$name $size: the baseline's exit code is $code"; exit 1; }
      base_times+=("$wall")
    fi
  done
  wall=$(printf '%s\n' "${times[@]}" | median)
  local c base=0
  c=$(printf '%s\n' "${cores[@]}" | median)
  if [ -n "${BASELINE:-}" ]; then
    base=$(printf '%s\n' "${base_times[@]}" | median)
  fi
  awk -v n="$name" -v s="$size" -v b="$bytes" -v w="$wall" -v r="$rss" -v c="$c" -v bw="$base" 'BEGIN {
    printf "%s %s %.6f %.1f %.1f %s %.6f\n", n, s, w, b / w / 1e6, r / 1024, c, bw }' >>"$results"
  say "  $(tail -n 1 "$results")"
}

roundtrip() {  # original decrypted
  cmp -s "$1" "$2" || { say "round trip of $1 failed"; exit 1; }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "load before: $load_before"

# The operations on one input: kind (text or random), size label, file.
operations() {
  local kind=$1 size=$2 file=$3 bytes
  bytes=$(stat -c %s "$file")
  local o=$out/$kind-$size
  measure "-c" "$kind-$size" "$bytes" 0 "$o.c.qex" -- \
    "$QEX" -c "$file" -o "$o.c.qex" -z "$PASS" +force
  measure "-c-decrypt" "$kind-$size" "$bytes" 0 "$o.c.out" -- \
    "$QEX" "$o.c.qex" -o "$o.c.out" -z "$PASS" +force
  roundtrip "$file" "$o.c.out"
  measure "-c-nocompress" "$kind-$size" "$bytes" 0 "$o.cn.qex" -- \
    "$QEX" -c "$file" -o "$o.cn.qex" -z "$PASS" +force +compress=off
  measure "-c-nocompress-decrypt" "$kind-$size" "$bytes" 0 "$o.cn.out" -- \
    "$QEX" "$o.cn.qex" -o "$o.cn.out" -z "$PASS" +force
  roundtrip "$file" "$o.cn.out"
  measure "-e" "$kind-$size" "$bytes" 0 "$o.e.qex" -- \
    "$QEX" -e "$file" bench2048 -o "$o.e.qex" +force
  measure "-e-decrypt" "$kind-$size" "$bytes" 0 "$o.e.out" -- \
    "$QEX" "$o.e.qex" -o "$o.e.out" -z "$PASS" +force
  roundtrip "$file" "$o.e.out"
  measure "-s" "$kind-$size" "$bytes" 0 "$o.s.qex" -- \
    "$QEX" -s "$file" -u bench2048 -o "$o.s.qex" -z "$PASS" +force
  measure "-s-check" "$kind-$size" "$bytes" 0 "$o.s.out" -- \
    "$QEX" "$o.s.qex" -o "$o.s.out" +force
  roundtrip "$file" "$o.s.out"
  measure "-sb" "$kind-$size" "$bytes" 0 "$o.sig" -- \
    "$QEX" -sb "$file" -u bench2048 -o "$o.sig" -z "$PASS" +force
  measure "-sb-check" "$kind-$size" "$bytes" 0 "$o.none" -- \
    "$QEX" "$o.sig" "$file" +force
  measure "-a" "$kind-$size" "$bytes" 0 "$o.asc" -- \
    "$QEX" -a "$file" -o "$o.asc" +force +compress=off +armorlines=0
  measure "-da" "$kind-$size" "$bytes" 0 "$o.dearm" -- \
    "$QEX" -da "$o.asc" -o "$o.dearm" +force
  measure "-es" "$kind-$size" "$bytes" 0 "$o.es.qex" -- \
    "$QEX" -es "$file" bench2048 -u bench2048 -o "$o.es.qex" -z "$PASS" +force
  measure "-es-open" "$kind-$size" "$bytes" 0 "$o.es.out" -- \
    "$QEX" "$o.es.qex" -o "$o.es.out" -z "$PASS" +force
  roundtrip "$file" "$o.es.out"
  rm -f "$o".*
}

say "small operations, 1 KiB"
small=$in/random-1K
o=$out/small
for bits in 2048 4096; do
  measure "-sb-$bits" "1K" 1024 0 "$o.sig" -- \
    "$QEX" -sb "$small" -u "bench$bits" -o "$o.sig" -z "$PASS" +force
  measure "-sb-check-$bits" "1K" 1024 0 "$o.none" -- "$QEX" "$o.sig" "$small" +force
  measure "-e-$bits" "1K" 1024 0 "$o.qex" -- \
    "$QEX" -e "$small" "bench$bits" -o "$o.qex" +force
  measure "-e-decrypt-$bits" "1K" 1024 0 "$o.out" -- \
    "$QEX" "$o.qex" -o "$o.out" -z "$PASS" +force
  roundtrip "$small" "$o.out"
done
measure "-kv-10000-keys" "ring" "$(stat -c %s "$ring10k/pubring.qex")" 0 "$o.none" -- \
  env QEXPATH="$ring10k" "$QEX" -kv +batchmode

for s in $SIZES; do
  for kind in text random; do
    say "$kind, $s MiB"
    operations "$kind" "${s}M" "$in/$kind-${s}M"
  done
done

# --- the machine's limits, in the same run ----------------------------------------------
say "limits"
: >"$limits"
floor=$(for i in $(seq 51); do "$TIMEIT" -- "$build/bench/qex_nothing" | cut -d' ' -f1; done | median)
echo "nothing_start_s $floor" >>"$limits"
md5_ossl=$(openssl speed -mr -seconds 1 md5 2>/dev/null | awk -F: '/^\+F:/ { print $NF / 1e6 }')
echo "openssl_md5_MBps $md5_ossl" >>"$limits"
openssl speed -mr -seconds 1 rsa2048 rsa4096 2>/dev/null |
  awk -F: '/^\+F2:/ { printf "openssl_rsa%s_sign_s %.6f\nopenssl_rsa%s_verify_s %.6f\n", $3, 1 / $4, $3, 1 / $5 }' >>"$limits"
bench_csv=$("$build/bench/qex_bench" --benchmark_format=csv \
  --benchmark_filter='^BM_IdeaCfbEncrypt$|^BM_IdeaCfbDecrypt/kernel:2$|^BM_md5/16384$|^BM_rsa_private/(2048|4096)$|^BM_ArmorEncodeWithCrc$|^BM_ArmorDecodeWithCrc$' \
  2>/dev/null)
# name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
kernel() {  # benchmark name, field: 3 time or 6 bytes/s
  printf '%s\n' "$bench_csv" | awk -F, -v n="\"$1\"" -v f="$2" '$1 == n { print $f }'
}
unit_s() { case $1 in ns) echo 1e-9 ;; us) echo 1e-6 ;; ms) echo 1e-3 ;; *) echo 1 ;; esac; }
for b in 2048 4096; do
  t=$(kernel "BM_rsa_private/$b" 3)
  u=$(kernel "BM_rsa_private/$b" 5)
  echo "qex_rsa${b}_private_s $(awk -v t="$t" -v u="$(unit_s "$u")" 'BEGIN { printf "%.6f", t * u }')" >>"$limits"
done
echo "qex_cfb_encrypt_MBps $(awk -v b="$(kernel BM_IdeaCfbEncrypt 6)" 'BEGIN { print b / 1e6 }')" >>"$limits"
echo "qex_cfb_decrypt_MBps $(awk -v b="$(kernel BM_IdeaCfbDecrypt/kernel:2 6)" 'BEGIN { print b / 1e6 }')" >>"$limits"
echo "qex_md5_MBps $(awk -v b="$(kernel BM_md5/16384 6)" 'BEGIN { print b / 1e6 }')" >>"$limits"
echo "qex_armor_encode_MBps $(awk -v b="$(kernel BM_ArmorEncodeWithCrc 6)" 'BEGIN { print b / 1e6 }')" >>"$limits"
echo "qex_armor_decode_MBps $(awk -v b="$(kernel BM_ArmorDecodeWithCrc 6)" 'BEGIN { print b / 1e6 }')" >>"$limits"
big=$(for s in $SIZES; do echo "$s"; done | sort -n | tail -n 1)
for kind in text random; do
  read -r d i _ _ <<<"$("$build/bench/qex_zlib_kernel" "$in/$kind-${big}M" 3)"
  echo "zlib_deflate_${kind}_MBps $d" >>"$limits"
  echo "zlib_inflate_${kind}_MBps $i" >>"$limits"
done
copy=$(for r in $(seq "$RUNS"); do
  "$TIMEIT" -o "$out/copy" -- cat "$in/random-${big}M" | cut -d' ' -f1
  rm -f "$out/copy"
done | median)
echo "read_write_random_${big}M_s $copy" >>"$limits"
say "load after: $(uptime)"

{
  printf '\nqex benchmark, %s, %s cores (%s), commit %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    "$(nproc)" "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)" \
    "$(git -C "$root" rev-parse --short HEAD)"
  printf 'medians of %s runs; peak RSS from /usr/bin/time -f %%M\n' "$RUNS"
  printf 'load average at the start: %s, at the end: %s\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "${BASELINE:-}" ]; then
    printf 'baseline: %s, run after each of ours (speed-up = its time / ours)\n' "$BASELINE"
  fi
} >"$work/run-info.txt"
report
