#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets with the program itself: fuzz/make_seeds.sh
# QEX_BINARY. The fixed key of the fuzz home (fuzz/home: a 384-bit pair for
# "Fuzz <fuzz@example.org>", pass phrase "fuzz pass") is made only when it is missing,
# so that the seeds that are encrypted for it or signed by it stay valid.
set -euo pipefail
qex=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEXPATH=$work TZ=UTC
unset QEXPASS QEXPASSFD TMP
q() { "$qex" "$@" +batchmode +force >/dev/null 2>&1 || true; }
cd "$work"

if [ ! -f "$here/home/secring.qex" ]; then
  mkdir -p "$here/home"
  printf '384\nFuzz <fuzz@example.org>\nfuzz pass\nfuzz pass\n' | "$qex" -kg >/dev/null 2>&1
  cp pubring.qex secring.qex "$here/home/"
  rm -f pubring.bak
fi
cp "$here/home/pubring.qex" "$here/home/secring.qex" .
# A second key, certified by the fuzz key, for rings with certifications on them.
printf '384\nOther <other@example.org>\nother pass\nother pass\n' | "$qex" -kg >/dev/null 2>&1
"$qex" -ks other -u fuzz -z "fuzz pass" +batchmode +force >/dev/null 2>&1 <<<$'y\n1\n' || true

printf 'Dear Bob,\nhello.\n' > letter
head -c 500 /dev/urandom | base64 > long.txt
z=(-u fuzz -z "fuzz pass")

mkdir -p out
q -e letter fuzz -o out/enc.qex
q -es letter fuzz "${z[@]}" -o out/encsig.qex
q -s letter "${z[@]}" -o out/sig.qex
q -s +compress=off letter "${z[@]}" -o out/sig_plain.qex
q -st +compress=off letter "${z[@]}" -o out/sig_text.qex
q -sb letter "${z[@]}" -o out/letter.sig
q -c letter "${z[@]}" -o out/conv.qex
q -c +compress=off letter "${z[@]}" -o out/conv_plain.qex
q -em letter fuzz -o out/eyes.qex
q -ea letter fuzz -o out/enc.asc
q -esa letter fuzz "${z[@]}" -o out/encsig.asc
q -sta letter "${z[@]}" -o out/clear.asc
q -sta letter "${z[@]}" +charset=cp850 -o out/clear850.asc
q -ea long.txt fuzz +armorlines=4 -o out/parts.asc
cp pubring.qex out/keys.qex

# Taking an incoming file apart: messages as they arrive, binary and armored.
inc="$here/corpus/incoming"
mkdir -p "$inc"
for f in enc.qex encsig.qex sig.qex sig_text.qex letter.sig conv.qex eyes.qex enc.asc \
         encsig.asc clear.asc clear850.asc keys.qex; do
  cp "out/$f" "$inc/$f"
done
cat out/enc.asc out/clear.asc > "$inc/two_blocks.asc"

# The inner layers: a mode byte (bit 0: under the public key, else under the pass phrase;
# bit 1: compressed first) and the packets that the fuzzer's encryption wraps.
inner="$here/corpus/inner"
mkdir -p "$inner"
python3 - "$inner" out <<'PY'
import os, sys
dst, src = sys.argv[1], sys.argv[2]
def rd(n): return open(os.path.join(src, n), "rb").read()
def put(name, mode, data): open(os.path.join(dst, name), "wb").write(bytes([mode]) + data)
def packet_end(b):  # length of the first packet of b (header included)
    form = b[0] & 3
    n = {0: 1, 1: 2, 2: 4}[form]
    return 1 + n + int.from_bytes(b[1:1 + n], "big")
sig = rd("sig_plain.qex")
put("sig_literal_conv", 0, sig)
put("sig_literal_pk", 1, sig)
put("text_sig_pk_packed", 3, rd("sig_text.qex"))
put("literal_conv", 0, sig[packet_end(sig):])
put("compressed_pk", 1, rd("sig.qex"))
put("keys_conv", 0, rd("keys.qex"))
PY

# The armor reader: single blocks, clear-signed text, the parts of a multi-part message
# (joined by the line the target splits its input at), two blocks in one file.
arm="$here/corpus/armor"
mkdir -p "$arm"
cp out/enc.asc out/clear.asc out/clear850.asc out/encsig.asc "$arm/"
cp "$inc/two_blocks.asc" "$arm/"
{
  first=1
  for p in out/parts.a[0-9s][0-9]*; do
    [ $first -eq 1 ] || printf '%s\n' '~~~qex part file~~~'
    first=0
    cat "$p"
  done
} > "$arm/parts"

# Rings: as key generation, certification and a key file leave them.
ring="$here/corpus/ring"
mkdir -p "$ring"
cp pubring.qex "$ring/pubring_certified.qex"
cp secring.qex "$ring/secring.qex"
cp "$here/home/pubring.qex" "$ring/pubring.qex"

# Configuration files and settings.
conf="$here/corpus/config"
mkdir -p "$conf"
cat > "$conf/qex.ini" <<'INI'
# settings
Armor = on
Comp = off
LANGUAGE = de
MyName = "Fuzz <fuzz@example.org>"
armorlines = 0x30
TZFIX = -5
Verbose = 2
Cert_Depth = 12
Completes_Needed = 0
Comment = "a comment # not one"
CHARSET = cp850
TMP = /tmp/
INI
printf 'armor\r\nc = on\r\nARMORLINES=12x\r\nCOMMENT="open\r\n' > "$conf/errors_crlf.ini"
printf '%s\n' '+batchmode' '+force' '+armorlines=017' '+comment="quoted" tail' \
  '+verbose=0' '+legal_kludge=off' '+o' > "$conf/settings.txt"

# Language files: the example file of the tree (its German entries) and an index made
# from it by the program.
lang="$here/corpus/language"
mkdir -p "$lang"
head -c 6000 "$here/../lang/language.txt" > "$lang/language.txt"
# The index target reads its index beside this text.
cp "$lang/language.txt" "$here/home/language.txt"
cp "$lang/language.txt" language.txt
printf 'LANGUAGE = de\n' > qex.ini
"$qex" -h >/dev/null 2>&1 || true
if [ -f language.idx ]; then
  # The index target takes the index after a marker byte 1.
  { printf '\001'; cat language.idx; } > "$lang/index"
fi
