#!/usr/bin/env python3
"""Fixed RSA test keys and ring files for the key ring tests, computed independently of
the program with Python's integers. Run from this directory: python3 make_test_keys.py

keys.txt: one key per line, "name n e d p q u" in hex (u = p^-1 mod q).
fingerprints.txt: "name fingerprint" per key (MD5 of n's and e's value bytes).
alice_pub.qex, alice_sec_clear.qex: the exact files a key writer must produce for the
key "alice" with the user ID, time and validity below (version byte 3).
forms.qex: a ring whose certifications use the 1-, 2- and 4-byte length forms, a
key compromise certificate, a comment packet and a DOS end-of-file byte.
"""
import hashlib
import random

def is_prime(n, rng):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(32):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True

def prime(bits, rng, e):
    while True:
        c = rng.getrandbits(bits) | (1 << (bits - 1)) | (1 << (bits - 2)) | 1
        if is_prime(c, rng) and (c - 1) % e != 0:
            return c

def make_key(bits, rng, e=17, low_byte=None):
    while True:
        p = prime(bits // 2, rng, e)
        q = prime(bits - bits // 2, rng, e)
        if p == q:
            continue
        if p > q:
            p, q = q, p
        n = p * q
        if low_byte is not None and (n >> 56) & 0xFF != low_byte:
            continue
        d = pow(e, -1, (p - 1) * (q - 1))
        u = pow(p, -1, q)
        return dict(n=n, e=e, d=d, p=p, q=q, u=u)

def ext(x):
    b = x.bit_length()
    return b.to_bytes(2, 'big') + x.to_bytes((b + 7) // 8, 'big')

def key_body(k, time, validity, version=3):
    return bytes([version]) + time.to_bytes(4, 'big') + validity.to_bytes(2, 'big') + b'\x01' \
        + ext(k['n']) + ext(k['e'])

def packet2(tag, body):
    return bytes([tag]) + len(body).to_bytes(2, 'big') + body

def userid(text):
    t = text.encode()
    return bytes([0xB4, len(t)]) + t

def trust(t):
    return bytes([0xB0, 1, t])

def key_id(k):
    return (k['n'] & ((1 << 64) - 1)).to_bytes(8, 'big')

def sig_body(klass, time, signer):
    return bytes([3, 5, klass]) + time.to_bytes(4, 'big') + key_id(signer) + b'\x01\x01\xab\xcd' \
        + ext(0x1234)

def sig(form, body):
    if form == 0:
        return bytes([0x88, len(body)]) + body
    if form == 1:
        return bytes([0x89]) + len(body).to_bytes(2, 'big') + body
    return bytes([0x8A]) + len(body).to_bytes(4, 'big') + body

def main():
    rng = random.Random(20240601)
    keys = {}
    keys['alice'] = make_key(512, rng)
    keys['bob'] = make_key(512, rng)
    keys['carol'] = make_key(512, rng)
    # dave's key ID starts with the same byte as bob's (a shared hash bucket).
    keys['dave'] = make_key(512, rng, low_byte=(keys['bob']['n'] >> 56) & 0xFF)
    keys['tiny'] = make_key(48, rng, e=3)
    with open('keys.txt', 'w') as f:
        for name, k in keys.items():
            f.write(' '.join([name] + ['%x' % k[x] for x in ('n', 'e', 'd', 'p', 'q', 'u')]) + '\n')
    # Fingerprints: MD5 of the value bytes of n, then of e.
    with open('fingerprints.txt', 'w') as f:
        for name, k in keys.items():
            f.write('%s %s\n' % (name, hashlib.md5(ext(k['n'])[2:] + ext(k['e'])[2:]).hexdigest().upper()))

    a = keys['alice']
    time, validity, uid = 700000000, 30, 'Alice Example <alice@example.org>'
    with open('alice_pub.qex', 'wb') as f:
        f.write(packet2(0x99, key_body(a, time, validity)) + trust(0x87) + userid(uid) + trust(0x03))
    secret = ext(a['d']) + ext(a['p']) + ext(a['q']) + ext(a['u'])
    checksum = sum(secret) & 0xFFFF
    body = key_body(a, time, validity) + b'\x00' + secret + checksum.to_bytes(2, 'big')
    with open('alice_sec_clear.qex', 'wb') as f:
        f.write(packet2(0x95, body) + userid(uid))

    b, c = keys['bob'], keys['carol']
    ring = packet2(0x99, key_body(a, time, 0)) + trust(0x87) + userid(uid) + trust(0x03)
    ring += sig(0, sig_body(0x10, 0x11223344, b)) + trust(0x00)
    ring += sig(1, sig_body(0x13, 0x55667788, c)) + trust(0x00)
    ring += sig(2, sig_body(0x11, 0x0A0B0C0D, a)) + trust(0x00)
    ring += bytes([0xB8, 3]) + b'abc'
    ring += packet2(0x99, key_body(b, time, 0)) + trust(0x02)
    ring += sig(1, sig_body(0x20, 0x01020304, b))
    ring += userid('Bob Revoked <bob@example.org>') + trust(0x01)
    ring += b'\x1a'
    with open('forms.qex', 'wb') as f:
        f.write(ring)

if __name__ == '__main__':
    main()
