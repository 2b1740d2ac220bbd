#!/usr/bin/env bash
# How the time of one run grows with the size of its input, for the loops over a file's
# blocks, parts, lines and packets: each input at two or three sizes, in CPU seconds
# (user + system, /usr/bin/time) of one whole run. The time should grow like the size:
# twice the size, about twice the time.
#
#   bench/growth.sh [QEX_BINARY]      default build/src/qex; inputs under a scratch home
#
# CPU seconds depend less on the machine's load than the time on the clock, which is
# shown as well.
set -euo pipefail
qex=$(realpath "${1:-build/src/qex}")
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cd "$home"
export QEXPATH=$home TZ=UTC
b=(+batchmode +force)
printf '512\nMe <me@example.org>\nmy pass\nmy pass\n' | "$qex" -kg >/dev/null 2>&1
cpu() {
  /usr/bin/time -f "%U %S %e" "$@" >/dev/null 2>time.txt || true
  tail -1 time.txt | awk '{printf "%.2f s CPU (%.2f s on the clock)", $1 + $2, $3}'
}

printf 'x\n' > t
"$qex" -a t -o t.asc "${b[@]}" >/dev/null 2>&1
for n in 4000 8000 16000; do
  python3 -c "b = open('t.asc').read(); open('m.asc', 'w').write(b * $n)"
  echo "tiny armored blocks one after another, $n: $(cpu "$qex" m.asc -o out "${b[@]}")"
done

head -c 20000000 /dev/urandom > data
for lines in 8418 4209; do
  rm -f p.*
  "$qex" -a data -o p.asc +armorlines=$lines "${b[@]}" >/dev/null 2>&1
  parts=(p.*)
  echo "20 MB in ${#parts[@]} parts: $(cpu "$qex" "${parts[0]}" -o out "${b[@]}")"
done

for n in 200000 400000; do
  python3 -c "
import random
r = random.Random(1)
with open('text', 'w') as f:
    for i in range($n):
        f.write('line %d %s\n' % (i, ''.join(r.choice('abcdefgh ') for _ in range(30))))"
  "$qex" -sta text -u me -z "my pass" -o clear.asc "${b[@]}" >/dev/null 2>&1
  echo "clear-signed text of $n lines: $(cpu "$qex" clear.asc -o out "${b[@]}")"
  "$qex" -ea text me +armorlines=0 -o enc.asc "${b[@]}" >/dev/null 2>&1
  echo "the same encrypted, in one armored part: $(cpu "$qex" enc.asc -z 'my pass' -o out "${b[@]}")"
done

for n in 5000000 10000000; do
  python3 -c "
s = open('clear.asc').read()
sig = s[s.index('-----BEGIN QEX SIGNATURE'):]
open('line.asc', 'w').write('-----BEGIN QEX SIGNED MESSAGE-----\n\n' + 'a' * $n + '\n' + sig)"
  echo "clear-signed text of one line of $n bytes: $(cpu "$qex" line.asc -o out "${b[@]}")"
done

"$qex" -e t me -o one.qex "${b[@]}" >/dev/null 2>&1
for n in 20000 40000; do
  python3 - "$n" <<'PY'
import sys
n = int(sys.argv[1])
b = open('one.qex', 'rb').read()
first = 2 + b[1]
packet, rest = b[:first], b[first:]
out = bytearray()
for i in range(n):
    p = bytearray(packet)
    p[3:11] = i.to_bytes(8, 'big')  # another recipient's key ID
    out += p
open('many.qex', 'wb').write(out + packet + rest)
PY
  echo "session key packets for $n other keys first: $(cpu "$qex" many.qex -z 'my pass' -o out "${b[@]}")"
done

for n in 25000 50000 100000; do
  python3 -c "
with open('language.txt', 'w') as f:
    for i in range($n):
        f.write('\"m%d\"\nde: \"t%d\"\n\n' % (i, i))"
  rm -f language.idx
  printf 'LANGUAGE = de\n' > qex.ini
  echo "language file of $n entries, index made: $(cpu "$qex" -h)"
done
rm -f language.txt language.idx qex.ini

for n in 20000 40000; do
  python3 "$here/make_ring.py" "$n" "$home/ring$n" >/dev/null
  echo "ring of $n keys listed with certifications: $(QEXPATH=$home/ring$n cpu "$qex" -kvv "${b[@]}")"
done
