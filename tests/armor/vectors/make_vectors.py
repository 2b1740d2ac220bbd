#!/usr/bin/env python3
"""Writes crc24.vec and radix64.vec from an independent computation (bit-by-bit CRC-24
and Python's base64 module). Run from this folder: python3 make_vectors.py"""
import base64
import random


def crc24(data: bytes) -> int:
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


rng = random.Random(20261222)
inputs = [b"", b"1", b"123456789", b"a" * 7, b"a" * 8, b"a" * 9,
          bytes(range(256)), bytes(rng.randrange(256) for _ in range(1000))]
inputs += [bytes(rng.randrange(256) for _ in range(n)) for n in (15, 16, 17, 47, 48, 49, 63, 64, 65)]

with open("crc24.vec", "w") as f:
    f.write("# In = hex bytes, Out = CRC-24 as 6 hex digits\n")
    for data in inputs:
        f.write(f"In = {data.hex()}\nOut = {crc24(data):06X}\n\n")

b64_inputs = [b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar", b"\x00", b"\xff\xff\xff"]
b64_inputs += [bytes(rng.randrange(256) for _ in range(n)) for n in (1, 2, 3, 4, 5, 46, 47, 48)]
with open("radix64.vec", "w") as f:
    f.write("# In = hex bytes, Out = radix-64 text (one line, '=' padded)\n")
    for data in b64_inputs:
        f.write(f"In = {data.hex()}\nOut = {base64.b64encode(data).decode()}\n\n")
