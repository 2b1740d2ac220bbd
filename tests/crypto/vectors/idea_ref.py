#!/usr/bin/env python3
"""Independent reference for the IDEA known answers and the CFB resynchronisation cases.

Written from the cipher's definition (Lai and Massey), not from the C++ sources: the key
schedule rotates the key as one 128-bit number, multiplication is done modulo 65537 with
Python integers, and the CFB stream is modelled as "each key-stream block is the cipher of
the last 8 cipher bytes written (8 zero bytes at the start); a resync starts a new block
at once".

  python3 idea_ref.py            checks idea.vec, rewrites cfb_resync.vec
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def subkeys(key: bytes):
    k = int.from_bytes(key, "big")
    out = []
    while len(out) < 52:
        for i in range(8):
            out.append((k >> (112 - 16 * i)) & 0xFFFF)
        k = ((k << 25) | (k >> 103)) & ((1 << 128) - 1)
    return out[:52]


def mul(a, b):
    a = a or 0x10000
    b = b or 0x10000
    return (a * b % 0x10001) & 0xFFFF


def idea(block: bytes, z) -> bytes:
    x = [int.from_bytes(block[i:i + 2], "big") for i in range(0, 8, 2)]
    for r in range(8):
        k = z[6 * r:6 * r + 6]
        a = mul(x[0], k[0])
        b = (x[1] + k[1]) & 0xFFFF
        c = (x[2] + k[2]) & 0xFFFF
        d = mul(x[3], k[3])
        e = mul(a ^ c, k[4])
        f = mul((e + (b ^ d)) & 0xFFFF, k[5])
        g = (e + f) & 0xFFFF
        x = [a ^ f, c ^ f, b ^ g, d ^ g]
    k = z[48:52]
    y = [mul(x[0], k[0]), (x[2] + k[1]) & 0xFFFF, (x[1] + k[2]) & 0xFFFF, mul(x[3], k[3])]
    return b"".join(w.to_bytes(2, "big") for w in y)


def cfb_encrypt_pieces(key: bytes, plain: bytes, pieces):
    """Encrypts the pieces one after another with a resync after each."""
    z = subkeys(key)
    history = bytearray(8)  # cipher bytes so far, after 8 zero bytes
    stream = b""
    used = 8
    out = bytearray()
    pos = 0
    for n in pieces:
        for p in plain[pos:pos + n]:
            if used == 8:
                stream = idea(bytes(history[-8:]), z)
                used = 0
            c = p ^ stream[used]
            used += 1
            history.append(c)
            out.append(c)
        pos += n
        used = 8  # resync: the next byte starts a fresh block
    assert pos == len(plain)
    return bytes(out)


def read_vec(name):
    records, cur = [], {}
    for line in open(os.path.join(HERE, name)):
        line = line.strip()
        if not line or line.startswith("#"):
            if cur:
                records.append(cur)
                cur = {}
            continue
        k, v = (s.strip() for s in line.split("=", 1))
        cur[k] = v
    if cur:
        records.append(cur)
    return records


def check_known_answers():
    for r in read_vec("idea.vec"):
        got = idea(bytes.fromhex(r["In"]), subkeys(bytes.fromhex(r["Key"]))).hex().upper()
        if got != r["Out"].upper():
            sys.exit("idea.vec: %s %s gives %s, file says %s" % (r["Key"], r["In"], got, r["Out"]))


CASES = [
    # (key, pieces) -- plain text bytes are (37 * i + 11) mod 256
    ("00010002000300040005000600070008", [10, 13, 5, 8, 20]),  # prefix, then odd pieces
    ("3A984E2000195DB32EE501C8C47CEA60", [0, 8, 16, 3]),       # resync at start and on boundaries
    ("0F1E2D3C4B5A69788796A5B4C3D2E1F0", [10, 2, 1, 7, 64, 9, 1]),
    ("00000000000000000000000000000000", [3, 3, 3, 3, 3, 3]),  # every subkey zero
]


def main():
    check_known_answers()
    lines = [
        "# CFB with a resync after each piece, computed by idea_ref.py from the cipher's",
        "# definition. Plain = (37 * i + 11) mod 256.",
    ]
    for key, pieces in CASES:
        plain = bytes((37 * i + 11) % 256 for i in range(sum(pieces)))
        cipher = cfb_encrypt_pieces(bytes.fromhex(key), plain, pieces)
        lines += ["", "Key = " + key, "Pieces = " + ",".join(map(str, pieces)),
                  "Plain = " + plain.hex().upper(), "Cipher = " + cipher.hex().upper()]
    with open(os.path.join(HERE, "cfb_resync.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
