#!/usr/bin/env python3
"""Writes mpi.vec: known answers for the integer package, computed with Python's own
integers (an independent implementation). Run from anywhere; the output lands beside
this script. Deterministic: the same seed gives the same file.

Line format (hex values without prefix, "0" for zero; wu = working units):
  add wu a b carry_in sum carry_out
  sub wu a b borrow_in difference borrow_out
  mul wu a b product            (truncated to the working precision)
  udiv wu a b quotient remainder   (b = 0: quotient and remainder "-", code -1)
  mod wu a b remainder
  gcd wu a b g
  inverse wu a m inv
  mod_exp wu base exp mod result code
  external wu value bytes       (bytes = the external form)
  external_short wu bytes       (reading gives -1)
"""
import os
import random

SEED = 20261222
MAX_UNITS = 514
rng = random.Random(SEED)
lines = []


def h(v):
    return format(v, "x")


def wu_for(bits):
    return max(1, (bits + 15) // 16)


def rand_bits(bits):
    """A value of exactly `bits` bits (top bit set), or 0 for bits = 0."""
    if bits == 0:
        return 0
    return rng.getrandbits(bits) | (1 << (bits - 1))


# Sizes from 1 to 8224 bits: every unit boundary and its neighbours near the bottom,
# a spread in the middle, the precision limit at the top.
SIZES = sorted(set(
    [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129,
     255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096,
     4097, 8191, 8192, 8208, 8223, 8224]
    + [rng.randint(1, 8224) for _ in range(6)]))


def emit(*fields):
    lines.append(" ".join(str(f) for f in fields))


def add_sub():
    for bits in SIZES:
        wu = wu_for(bits)
        mask = (1 << (16 * wu)) - 1
        for _ in range(2):
            a, b, c = rand_bits(bits), rng.getrandbits(bits), rng.getrandbits(1)
            s = a + b + c
            emit("add", wu, h(a), h(b), c, h(s & mask), s >> (16 * wu))
            d = a - b - c
            emit("sub", wu, h(a), h(b), c, h(d & mask), 1 if d < 0 else 0)
            d = b - a - c
            emit("sub", wu, h(b), h(a), c, h(d & mask), 1 if d < 0 else 0)
    # A carry (borrow) rippling across k unit boundaries, k = 1 .. 513.
    for k in list(range(1, 34)) + list(range(34, MAX_UNITS, 41)) + [MAX_UNITS - 1]:
        wu = min(MAX_UNITS, k + 1)
        mask = (1 << (16 * wu)) - 1
        a = (1 << (16 * k)) - 1
        emit("add", wu, h(a), 1, 0, h((a + 1) & mask), (a + 1) >> (16 * wu))
        emit("add", wu, h(a), 0, 1, h((a + 1) & mask), (a + 1) >> (16 * wu))
        b = 1 << (16 * k)
        emit("sub", wu, h(b), 1, 0, h((b - 1) & mask), 0)
    # At the limit: the all-ones value, carrying out of the top.
    top = (1 << (16 * MAX_UNITS)) - 1
    emit("add", MAX_UNITS, h(top), 1, 0, "0", 1)
    emit("add", MAX_UNITS, h(top), h(top), 1, h(top), 1)
    emit("sub", MAX_UNITS, "0", 1, 0, h(top), 1)
    emit("sub", MAX_UNITS, "0", 0, 1, h(top), 1)


def mul():
    for bits in SIZES:
        for split in (2, 1):
            ab = max(1, bits // split)
            bb = max(1, bits - ab) if split == 2 else bits
            wu = wu_for(ab + bb) if split == 2 else wu_for(bits)
            wu = min(wu, MAX_UNITS)
            a, b = rand_bits(ab), rand_bits(bb)
            emit("mul", wu, h(a), h(b), h((a * b) % (1 << (16 * wu))))
    top = (1 << (16 * MAX_UNITS)) - 1
    emit("mul", MAX_UNITS, h(top), h(top), h((top * top) % (1 << (16 * MAX_UNITS))))
    emit("mul", 1, "ffff", "ffff", h(0xffff * 0xffff % 0x10000))
    emit("mul", 2, "ffff", "ffff", h(0xffff * 0xffff))


def div():
    for bits in SIZES:
        wu = wu_for(bits)
        for bb in sorted(set([1, 17, 65, max(1, bits // 2), bits - 1])):
            if bb < 1 or bb > bits:
                continue
            a, b = rand_bits(bits), rand_bits(bb)
            emit("udiv", wu, h(a), h(b), h(a // b), h(a % b))
            if bb in (17, bits - 1):
                emit("mod", wu, h(a), h(b), h(a % b))
        a = rand_bits(bits)
        emit("udiv", wu, h(a), h(a), 1, 0)
        emit("udiv", wu, "0", h(a), 0, 0)
        emit("udiv", wu, h(a), 0, "-", "-")
    # Divisors whose top limbs make the quotient estimate too large (top bits all ones,
    # then zeros) and dividends just below multiples of the divisor.
    for wu in (8, 33, 130, MAX_UNITS):
        bits = 16 * wu
        for _ in range(3):
            bb = rng.randint(65, bits - 1)
            b = ((1 << bb) - 1) ^ rng.getrandbits(max(0, bb - 70))
            q = rng.getrandbits(bits - bb)
            a = q * b - 1 if q > 0 else b - 1
            emit("udiv", wu, h(a), h(b), h(a // b), h(a % b))
        top = (1 << bits) - 1
        emit("udiv", wu, h(top), h((1 << (bits - 1)) + 1), h(top // ((1 << (bits - 1)) + 1)),
             h(top % ((1 << (bits - 1)) + 1)))


def gcd_inverse():
    import math
    for bits in SIZES:
        if bits < 2:
            continue
        wu = wu_for(bits)
        g = rand_bits(max(1, bits // 4))
        a = rand_bits(bits - bits // 4) * g
        b = rand_bits(bits // 2) * g
        if a.bit_length() > 16 * wu or b.bit_length() > 16 * wu:
            wu = min(MAX_UNITS, wu_for(max(a.bit_length(), b.bit_length())))
        if a.bit_length() <= 16 * wu and b.bit_length() <= 16 * wu:
            emit("gcd", wu, h(a), h(b), h(math.gcd(a, b)))
        m = rand_bits(bits)
        while True:
            x = rng.getrandbits(bits) % m
            if math.gcd(x, m) == 1:
                break
        emit("inverse", wu, h(x), h(m), h(pow(x, -1, m)))
    emit("gcd", 4, "0", "1234", "1234")
    emit("gcd", 4, "1234", "0", "1234")
    emit("inverse", 1, h(17), h(3120), h(2753))
    # At the limit: the modulus's top bit is the top bit of the precision, where a
    # two's-complement coefficient would have no room for its sign.
    for wu in (4, 64, MAX_UNITS):
        m = rand_bits(16 * wu) | 1
        x = rand_bits(16 * wu - 3)
        while math.gcd(x, m) != 1:
            x += 1
        emit("inverse", wu, h(x), h(m), h(pow(x, -1, m)))


def mod_exp():
    for bits in SIZES:
        wu = wu_for(bits)
        for odd in (True, False):
            if bits < 2 and not odd:
                continue
            m = rand_bits(bits)
            m = m | 1 if odd else m & ~1
            if m < 2:
                continue  # no exponent is below a modulus of 1
            ebits = bits if bits <= 2100 else rng.choice([17, 64, 1000])
            e = rng.getrandbits(ebits) % m
            if e == 0:
                e = 1
            b = rng.getrandbits(bits) % m
            emit("mod_exp", wu, h(b), h(e), h(m), h(pow(b, e, m)), 0)
    # A full-size exponent at the limit, odd and even moduli.
    for odd in (True, False):
        wu = MAX_UNITS
        m = rand_bits(16 * wu)
        m = m | 1 if odd else m & ~1
        e = rand_bits(2000 if odd else 600)
        b = rng.getrandbits(16 * wu) % m
        emit("mod_exp", wu, h(b), h(e), h(m), h(pow(b, e, m)), 0)
    # Argument checks, in their order; the result is 1 on every failure.
    emit("mod_exp", 4, "0", "0", "65", 1, -1)
    emit("mod_exp", 4, "5", "0", "65", 1, 0)
    emit("mod_exp", 4, "5", "3", "0", 1, -2)
    emit("mod_exp", 4, "65", "3", "65", 1, -3)
    emit("mod_exp", 4, "5", "65", "65", 1, -4)
    emit("mod_exp", 4, "0", "3", "65", 0, 0)
    emit("mod_exp", 4, "1", "64", "65", 1, 0)


def external():
    def ext(v):
        k = (v.bit_length() + 7) // 8
        return v.bit_length().to_bytes(2, "big").hex() + (v.to_bytes(k, "big").hex() if k else "")

    for v in (0, 1, 256, 255, 0xffff, 0x10000):
        emit("external", 2, h(v), ext(v))
    for bits in SIZES:
        wu = wu_for(bits)
        v = rand_bits(bits)
        emit("external", wu, h(v), ext(v))
    # One unit too many for the precision.
    emit("external_short", 1, ext(0x10000))
    emit("external_short", MAX_UNITS - 1, ext(rand_bits(16 * MAX_UNITS - 15)))
    emit("external_short", MAX_UNITS, "2021" + "ff" * 1029)


add_sub()
mul()
div()
gcd_inverse()
mod_exp()
external()

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "mpi.vec"), "w") as f:
    f.write("# Generated by mpi_gen.py (seed %d) with Python integers. Do not edit.\n" % SEED)
    f.write("\n".join(lines) + "\n")
