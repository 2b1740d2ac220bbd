#!/usr/bin/env python3
"""Writes a public ring of N keys for timing the key listing and trust maintenance
(qex -kv, qex -km) from outside, and a secret ring with the first key, the user's own.

Every key has one user ID and five certifications by keys before it, each followed by
its trust packet; the certifications carry the checked bit, so that the trust passes
trace chains through the whole ring (their signatures are not real: these commands never
verify them). The moduli are random 512-bit numbers.

    python3 bench/make_ring.py 10000 /tmp/ring10k      # pubring.qex, secring.qex there
    QEXPATH=/tmp/ring10k qex -kv +batchmode > /dev/null
"""
import os
import random
import struct
import sys

CERTS_PER_KEY = 5
CREATED = 700000000


def mpi(value):
    bits = value.bit_length()
    return struct.pack(">H", bits) + value.to_bytes((bits + 7) // 8, "big")


def packet(tag, body):
    if tag & 3 == 0:
        return bytes([tag, len(body)]) + body
    return bytes([tag]) + struct.pack(">H", len(body)) + body


def trust(byte):
    return bytes([0xB0, 1, byte])


def key_body(n):
    return bytes([3]) + struct.pack(">IH", CREATED, 0) + bytes([1]) + mpi(n) + mpi(17)


def secret_key(n):
    secret = b"".join(mpi(v) for v in (3, 5, 7, 11))
    checksum = sum(secret) & 0xFFFF
    body = key_body(n) + bytes([0]) + secret + struct.pack(">H", checksum)
    return packet(0x95, body)


def certification(signer_id):
    body = bytes([3, 5, 0x10]) + struct.pack(">I", CREATED + 86400) + signer_id
    body += bytes([1, 1, 0xAB, 0xCD]) + mpi(0x7F)
    return packet(0x89, body)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_ring.py KEYS DIRECTORY")
    count = int(sys.argv[1])
    directory = sys.argv[2]
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(count)
    moduli = [rng.getrandbits(512) | (1 << 511) | 1 for _ in range(count)]
    ids = [(n & ((1 << 64) - 1)).to_bytes(8, "big") for n in moduli]
    out = bytearray()
    for i, n in enumerate(moduli):
        own = i == 0
        owner = 0x87 if own else rng.choice((0x06, 0x05, 0x02))
        out += packet(0x99, key_body(n)) + trust(owner)
        out += packet(0xB4, f"User {i} <user{i}@example.org>".encode()) + trust(3 if own else 0)
        if i > 0:
            for _ in range(CERTS_PER_KEY):
                out += certification(ids[rng.randrange(i)]) + trust(0x40)
    with open(os.path.join(directory, "pubring.qex"), "wb") as f:
        f.write(out)
    with open(os.path.join(directory, "secring.qex"), "wb") as f:
        f.write(secret_key(moduli[0]) + packet(0xB4, b"User 0 <user0@example.org>"))


if __name__ == "__main__":
    main()
