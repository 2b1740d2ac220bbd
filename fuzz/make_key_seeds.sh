#!/usr/bin/env bash
# Makes the seed corpora of the key-side fuzz targets (keyadd, keycheck, keygroup) with
# the program itself: fuzz/make_key_seeds.sh QEX_BINARY. It starts from the fixed key of
# the fuzz home (fuzz/home, pass phrase "fuzz pass"), makes two more keys, and changes
# the rings as a user would: certifications, a revoked certification, a second user ID,
# a key compromise certificate, a disabled key. The answers are piped in.
set -euo pipefail
qex=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEXPATH=$work TZ=UTC
unset QEXPASS QEXPASSFD TMP
cd "$work"
cp "$here/home/pubring.qex" "$here/home/secring.qex" .
# Each step must work: a seed that did not come out as meant is worth nothing.
q() { "$qex" "$@" >/dev/null 2>&1; }
answer() {
  local answers=$1
  shift
  printf "$answers" | "$qex" "$@" >/dev/null 2>&1
}
keyadd="$here/corpus/keyadd"
keycheck="$here/corpus/keycheck"
keygroup="$here/corpus/keygroup"
mkdir -p "$keyadd" "$keycheck" "$keygroup"

answer '384\nOther <other@example.org>\nother pass\nother pass\n' -kg
answer '384\nThird <third@example.org> (SIGN EXPIRE:2099-01-01)\nthird pass\nthird pass\n' -kg
# Fuzz certifies Other (level 2) and Third (level 3); Other certifies Fuzz.
answer 'y\n2\nfuzz pass\n' -ks other -u fuzz
answer 'y\n3\nfuzz pass\n' -ks third -u fuzz
answer 'y\n1\nother pass\n' -ks fuzz -u other
cp pubring.qex "$keycheck/certified.qex"
cp pubring.qex "$keygroup/certified.qex"
q -kx '*' "$keyadd/certified.qex" +batchmode
q -kx other "$keyadd/other.qex" +batchmode
q -kxa other other +batchmode
q -kx fuzz "$keyadd/fuzzsec.qex" secring.qex +batchmode
q -kxa fuzz fuzzsec secring.qex +batchmode
cp other.asc fuzzsec.asc "$keyadd/"
cat other.asc fuzzsec.asc > "$keyadd/two_blocks.asc"
cp secring.qex "$keygroup/secring.qex"

# A second user ID for Fuzz (self-certified), then Fuzz takes back its certification of
# Other, Third's owner revokes Third, and Other is disabled.
answer 'fuzz pass\ny\nFuzz Two <fuzz2@example.org>\nn\nn\n' -ke fuzz
answer 'y\nfuzz pass\n' -kds other -u fuzz
answer 'y\nthird pass\n' -kd third
answer 'n\ny\n' -kd other
cp pubring.qex "$keycheck/changed.qex"
cp pubring.qex "$keygroup/changed.qex"
q -kx '*' "$keyadd/changed.qex" +batchmode
q -kxa '*' all +batchmode
cp all.asc "$keyadd/changed.asc"

# The same ring with one certification spoilt (its last byte turned), for the check that
# removes bad certifications.
python3 - pubring.qex "$keycheck/bad_certification.qex" <<'PY'
import sys
ring = bytearray(open(sys.argv[1], "rb").read())
at, spoilt = 0, False
while at < len(ring):
    tag = ring[at]
    n = 1 << (tag & 3)
    length = int.from_bytes(ring[at + 1:at + 1 + n], "big")
    end = at + 1 + n + length
    if (tag >> 2) & 0x1f == 2 and not spoilt:
        ring[end - 1] ^= 0x01
        spoilt = True
    at = end
open(sys.argv[2], "wb").write(bytes(ring))
PY
