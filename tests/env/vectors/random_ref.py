#!/usr/bin/env python3
"""Independent reference for the random pool's stir, the cipher-based generator and the
seed file, written from their description (not from the C++ sources).

The MD5 compression function is written out here from RFC 1321 and checked against
hashlib; IDEA and CFB come from idea_ref.py.

  python3 random_ref.py          rewrites random.vec
"""
import hashlib
import math
import os
import struct

import idea_ref

HERE = os.path.dirname(os.path.abspath(__file__))
M32 = 0xFFFFFFFF

T = [int(abs(math.sin(i + 1)) * 2 ** 32) & M32 for i in range(64)]
S = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def md5_transform(state, block):
    """One compression: state (4 words) and block (16 words) -> new state."""
    a, b, c, d = state
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | (~d & M32)), (7 * i) % 16
        f = (a + (f & M32) + T[i] + block[g]) & M32
        a, d, c = d, c, b
        b = (b + rotl(f, S[i])) & M32
    return [(x + y) & M32 for x, y in zip(state, [a, b, c, d])]


def md5(data: bytes) -> bytes:
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", 8 * len(data))
    st = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for off in range(0, len(msg), 64):
        st = md5_transform(st, list(struct.unpack("<16I", msg[off:off + 64])))
    return struct.pack("<4I", *st)


class Pool:
    SIZE = 1536

    def __init__(self):
        self.pool = bytearray(self.SIZE)
        self.key = [0] * 16
        self.add_pos = 0
        self.get_pos = self.SIZE

    def stir(self):
        words = list(struct.unpack("<384I", bytes(self.pool)))  # least significant first
        chain = words[-4:]
        for _ in range(2):
            for g in range(0, 384, 4):
                chain = md5_transform(chain, self.key)
                words[g:g + 4] = [w ^ c for w, c in zip(words[g:g + 4], chain)]
                chain = words[g:g + 4]
            self.key = words[:16]
        self.pool = bytearray(struct.pack(">384I", *words))  # most significant first
        self.add_pos, self.get_pos = 0, 64

    def add(self, data: bytes):
        data = bytearray(data)
        while len(data) > self.SIZE - self.add_pos:
            room = self.SIZE - self.add_pos
            for i in range(room):
                self.pool[self.add_pos + i] ^= data[i]
            data = data[room:]
            self.stir()
        for i, b in enumerate(data):
            self.pool[self.add_pos + i] ^= b
        self.add_pos += len(data)
        self.get_pos = self.SIZE

    def get(self, n):
        out = bytearray()
        for _ in range(n):
            if self.get_pos >= self.SIZE:
                self.stir()
            out.append(self.pool[self.get_pos])
            self.get_pos += 1
        return bytes(out)


class Generator:
    def __init__(self, pool, key, seed):
        self.pool, self.z, self.seed = pool, idea_ref.subkeys(key), bytes(seed)
        self.out, self.left = b"", 0

    def byte(self):
        if self.left == 0:
            t = self.pool.get(8)
            self.out = idea_ref.idea(bytes(s ^ x for s, x in zip(self.seed, t)), self.z)
            self.seed = idea_ref.idea(bytes(o ^ x for o, x in zip(self.out, t)), self.z)
            self.left = 8
        self.left -= 1
        return self.out[self.left]


def pattern(a, b, n):
    return bytes((a * i + b) % 256 for i in range(n))


def main():
    for m in (b"", b"abc", bytes(range(200))):
        assert md5(m) == hashlib.md5(m).digest()

    lines = ["# Random pool and generator outputs computed by random_ref.py.",
             "# Pattern = a,b,n stands for the n bytes (a * i + b) mod 256."]

    # Stir: after adding a pattern to a fresh pool, the next 1536 output bytes (the
    # first 1472 after one stir, then 64 after a second).
    # Adding more than the pool holds stirs on the way; one byte still means a stir.
    for a, b, n, out in ((7, 3, 1536, 1536), (5, 1, 4000, 200), (9, 2, 1, 100)):
        p = Pool()
        p.add(pattern(a, b, n))
        lines += ["", "Case = stir", "Pool = %d,%d,%d" % (a, b, n),
                  "Out = " + p.get(out).hex().upper()]

    # Generator keyed directly, drawing on a pool that holds a pattern.
    key, seed = pattern(11, 1, 16), pattern(5, 200, 8)
    p = Pool()
    p.add(pattern(3, 9, 700))
    g = Generator(p, key, seed)
    lines += ["", "Case = generator", "Pool = 3,9,700", "Key = " + key.hex().upper(),
              "Seed = " + seed.hex().upper(),
              "Out = " + bytes(g.byte() for _ in range(40)).hex().upper()]

    # A seed file read by a fresh run, plainly and through CFB under a key; 40 generator
    # bytes after it.
    for cfb_key in ("", "000102030405060708090A0B0C0D0E0F"):
        data = pattern(13, 5, 1560)
        if cfb_key:
            data = idea_ref.cfb_encrypt_pieces(bytes.fromhex(cfb_key), data, [len(data)])
        p = Pool()
        p.add(data[24:])
        g = Generator(p, data[:16], data[16:24])
        lines += ["", "Case = seedfile", "File = 13,5,1560", "CfbKey = " + cfb_key,
                  "Out = " + bytes(g.byte() for _ in range(40)).hex().upper()]

    with open(os.path.join(HERE, "random.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
