/*
 * Finds random primes and builds RSA key pairs from them, on integers held as 16-bit units, least
 * significant first. random_prime fills a start value from the current byte source, and
 * next_probable_prime walks up from it, sieving with a compile-time table of small primes before
 * the costly exponentiation test. rsa_make_key_pair sets the working precision first, because the
 * lengths used below come from working_units(), then draws p and q, derives the exponents and
 * tries the key on a probe block. The byte source is one pointer shared by these functions, so a
 * source other than the pool must be installed before generation starts.
 */
#include "crypto/primes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/raii.h"
#include "crypto/random.h"
#include "crypto/rsa.h"

namespace qex {

namespace {

constexpr std::array<std::uint16_t, SMALL_PRIME_COUNT + 1> make_small_primes() {
  std::array<std::uint16_t, SMALL_PRIME_COUNT + 1> table{};
  std::size_t count = 0;
  for (unsigned v = 2; v < 8192; ++v) {
    bool prime = true;
    for (unsigned d = 2; d * d <= v; ++d) {
      if (v % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) {
      table[count++] = static_cast<std::uint16_t>(v);
    }
  }
  // The zero after the last prime ends the table; it takes the extra element in the array size.
  table[count] = 0;
  return table;
}

// The pool as it is, with nothing collected: the key generation of the program installs
// the keystroke-fed source of the console layer.
const prime_random_source pool_source{[](unsigned) {}, [](unsigned) {}, pool_get_byte,
                                      random_flush,    [] {},           nullptr};
const prime_random_source* source = &pool_source;

// The multiplicative inverse of 4 modulo each odd small prime, for the sieve.
constexpr std::array<std::uint16_t, SMALL_PRIME_COUNT> make_inverses_of_4(
    const std::array<std::uint16_t, SMALL_PRIME_COUNT + 1>& primes) {
  // Entry 0 stays zero because 4 has no inverse modulo 2.
  std::array<std::uint16_t, SMALL_PRIME_COUNT> inv{};
  for (std::size_t i = 1; i < SMALL_PRIME_COUNT; ++i) {
    unsigned s = primes[i];
    // 4 x ((s + 1) / 2)^2 = (s + 1)^2 = 1 mod s
    unsigned h = (s + 1) / 2;
    // For s = 7, h is 4 and 16 mod 7 is 2; indeed 4 x 2 = 8 = 1 mod 7.
    inv[i] = static_cast<std::uint16_t>((h * h) % s);
  }
  return inv;
}

void put_progress(char mark) {
  if (source->progress != nullptr) {
    source->progress(mark);
  }
}

}  // namespace

constexpr std::array<std::uint16_t, SMALL_PRIME_COUNT + 1> small_primes_table = make_small_primes();
const std::array<std::uint16_t, SMALL_PRIME_COUNT + 1> small_primes = small_primes_table;

namespace {
constexpr std::array<std::uint16_t, SMALL_PRIME_COUNT> inverse_of_4 =
    make_inverses_of_4(small_primes_table);
// 8191 is the largest prime below 8192, so finding it in the last slot proves SMALL_PRIME_COUNT is
// exact: a larger count would leave a zero here.
static_assert(small_primes_table[SMALL_PRIME_COUNT - 1] == 8191);
}  // namespace

// Null brings back the pool. Only the pointer is kept, so the source must outlive its use. Its
// progress and discard_keys may be null; the other callbacks are called unchecked.
void set_prime_random_source(const prime_random_source* s) {
  source = s != nullptr ? s : &pool_source;
}

void random_bits(unit* x, int bits) {
  big_init(x, 0);
  if (bits <= 0) {
    return;
  }
  // Capped at the working precision, so x cannot be overrun. A count of 20 fills one whole unit,
  // then draws two more bytes and keeps their low 4 bits.
  const std::size_t count = std::min(static_cast<std::size_t>(bits), 16 * working_units());
  std::size_t i = 0;
  for (; i < count / 16; ++i) {
    unsigned hi = source->byte();
    unsigned lo = source->byte();
    x[i] = static_cast<unit>((hi << 8) | lo);
  }
  if (count % 16 != 0) {
    unsigned hi = source->byte();
    unsigned lo = source->byte();
    x[i] = static_cast<unit>(((hi << 8) | lo) & ((1u << (count % 16)) - 1));
  }
}

// Fermat's test to the bases 2, 3, 5 and 7: b^(x-1) mod x must be 1 for each. x has to exceed 7,
// as a prime equal to a base would fail; next_probable_prime answers such small values from its
// table. An error from big_mod_exp counts as not prime.
bool probable_prime_test(const unit* x) {
  wiped<big_integer> e;
  wiped<big_integer> b;
  wiped<big_integer> r;
  big_copy(e->data(), x);
  (void)big_dec(e->data());
  for (std::size_t i = 0; i < 4; ++i) {
    if (source->discard_keys != nullptr) {
      source->discard_keys();
    }
    big_init(b->data(), small_primes[i]);
    if (big_mod_exp(r->data(), b->data(), e->data(), x) != 0 || big_unit_length(r->data()) != 1 ||
        (*r)[0] != 1) {
      return false;
    }
    put_progress('*');
  }
  return true;
}

// Finds a probable prime strictly above x, congruent to 3 mod 4 unless it comes from the small
// table. x is written only on success.
int next_probable_prime(unit* x) {
  precision_guard guard;
  wiped<big_integer> c;  // the search runs on a copy: it may need more units than x has
  std::memcpy(c->data(), x, working_units() * sizeof(unit));
  (void)big_inc(c->data());
  // Values up to 8191 must be answered here, since the sieve would strike out a small prime as a
  // multiple of itself. For x = 13, v is 14 and the result 17.
  if (big_unit_length(c->data()) <= 1) {
    const unit v = (*c)[0];
    for (std::size_t i = 0; i < SMALL_PRIME_COUNT; ++i) {
      if (small_primes[i] >= v) {
        big_init(x, small_primes[i]);
        return 0;
      }
    }
  }
  (*c)[0] |= 3;
  // Leaves at least four spare bits above the number, unless max_units caps it, so adding an
  // offset does not wrap: 512 bits get 33 units.
  guard.set(std::min((big_bit_length(c->data()) + 19) / 16, max_units));

  // Offsets o = 4j, j = 0 .. last; a sieve over j marks the candidates x0 + o that a
  // small prime divides, the same test as (x0 mod s + o) mod s = 0 for each s.
  const std::size_t last = working_units() * 128 / 4;
  struct sieve_state {
    std::uint16_t remainder[SMALL_PRIME_COUNT];
    bool composite[max_units * 128 / 4 + 1];
  };
  wiped<sieve_state> st;
  // Starts at 3: the candidates are odd, so 2 divides none of them.
  for (std::size_t i = 1; i < SMALL_PRIME_COUNT; ++i) {
    const unsigned s = small_primes[i];
    const unsigned rem =
        static_cast<unsigned>(big_short_mod(c->data(), static_cast<std::uint16_t>(s)));
    st->remainder[i] = static_cast<std::uint16_t>(rem);
    // 4j = -rem (mod s)  <=>  j = (s - rem) x 4^-1 (mod s)
    std::size_t j = ((s - rem) % s) * std::size_t{inverse_of_4[i]} % s;
    // With s = 7 and rem = 3, j starts at 4 x 2 mod 7 = 1: offset 4 makes the remainder 7. The
    // next hit, j = 8, adds 32 and gives 35.
    for (; j <= last; j += s) {
      st->composite[j] = true;
    }
  }

  bool tested = false;
  int result = PRIME_NO_SIEVE_SURVIVOR;
  wiped<big_integer> candidate;
  wiped<big_integer> offset;
  for (std::size_t j = 0; j <= last; ++j) {
    if (st->composite[j]) {
      continue;
    }
    big_copy(candidate->data(), c->data());
    big_init(offset->data(), static_cast<std::uint16_t>(4 * j));
    (*offset)[1] = static_cast<unit>((4 * j) >> 16);  // offsets pass 65535 at full precision
    (void)big_add(candidate->data(), offset->data(), false);
    if (big_unit_length(candidate->data()) > guard.saved()) {
      break;  // no longer fits the caller's integer, nor will any later candidate
    }
    put_progress('.');
    tested = true;
    if (probable_prime_test(candidate->data())) {
      result = 0;
      break;
    }
  }
  put_progress(' ');
  if (result != 0) {
    return tested ? PRIME_NONE_PASSED : PRIME_NO_SIEVE_SURVIVOR;
  }
  // The raised precision is still in force, so the copy is limited to the units the caller's
  // integer has.
  std::memcpy(x, candidate->data(), guard.saved() * sizeof(unit));
  return 0;
}

// The two top bits of the start value are set, so each factor is at least 3/4 of its power of two
// and a product of two keeps its full length (9/16 is above 1/2). The search goes upward and can
// still carry into one more bit.
int random_prime(unit* x, int bits) {
  bits = std::clamp(bits, 2, static_cast<int>(16 * working_units()));
  random_bits(x, bits - 2);
  const std::size_t top = static_cast<std::size_t>(bits - 1);
  x[top / 16] = static_cast<unit>(x[top / 16] | (1u << (top % 16)));
  // Indexed separately because the two bits may lie in different units: for 17 bits they are bit 0
  // of unit 1 and bit 15 of unit 0.
  const std::size_t next = top - 1;
  x[next / 16] = static_cast<unit>(x[next / 16] | (1u << (next % 16)));
  return next_probable_prime(x);
}

// Puts p and q in ascending order in the caller's own arrays, then computes d = e^-1 mod lcm(p-1,
// q-1), u = p^-1 mod q and n = pq. For p = 5 and q = 7, phi is 24, the gcd 2 and lambda 12.
void derive_rsa_exponents(unit* n, unit* e, unit* d, unit* u, unit* p, unit* q, int exponent_bits) {
  if (big_compare(p, q) >= 0) {
    std::swap_ranges(p, p + working_units(), q);
  }
  struct derive_state {
    big_integer p1, q1, phi, g, lambda, rem, t;
  };
  wiped<derive_state> s;
  big_copy(s->p1.data(), p);
  (void)big_dec(s->p1.data());
  big_copy(s->q1.data(), q);
  (void)big_dec(s->q1.data());
  big_mul(s->phi.data(), s->p1.data(), s->q1.data());
  big_gcd(s->g.data(), s->p1.data(), s->q1.data());
  (void)big_udiv(s->rem.data(), s->lambda.data(), s->phi.data(), s->g.data());

  const std::size_t phi_bits = big_bit_length(s->phi.data());
  std::size_t b = exponent_bits > 0 ? static_cast<std::size_t>(exponent_bits) : 0;
  // Keeps the starting e shorter than phi. Then 0 selects 5 bits, so e starts at 17, and 1 is
  // raised to 2, since a one-bit e would be 1 and encrypt nothing.
  if (phi_bits >= 1 && b >= phi_bits - 1) {
    b = phi_bits - 1;
  }
  if (b == 0) {
    b = 5;
  } else if (b < 3) {
    b = 2;
  }
  big_init(e, 0);
  e[(b - 1) / 16] = static_cast<unit>(1u << ((b - 1) % 16));
  e[0] = static_cast<unit>(e[0] | 1);
  wiped<big_integer> two;
  big_init(two->data(), 2);
  // phi is even, so only odd e can be coprime to it; steps of 2 keep e odd. If 17 shares a factor
  // with phi, 19 is tried next.
  for (;;) {
    big_gcd(s->t.data(), e, s->phi.data());
    if (big_unit_length(s->t.data()) == 1 && s->t[0] == 1) {
      break;
    }
    (void)big_add(e, two->data(), false);
  }
  big_inverse(d, e, s->lambda.data());
  big_inverse(u, p, q);
  big_mul(n, p, q);
}

int rsa_make_key_pair(unit* n, unit* e, unit* d, unit* p, unit* q, unit* u, int bits,
                      int exponent_bits) {
  if (bits < 32) {
    bits = 32;
  }
  if (bits > 8223) {
    bits = 8223;
  }
  // One unit more than the whole units in bits, so there is always a spare bit: 1024 bits work in
  // 65 units.
  precision_guard::set_for_caller(static_cast<std::size_t>(bits + 16) / 16);
  source->collect(static_cast<unsigned>(bits) + 32);

  source->consume(static_cast<unsigned>(bits / 2));
  int status = random_prime(p, bits / 2);
  if (status != 0) {
    return status;
  }
  // q gets the bits p left over, which makes up for an odd size or a p that carried into an extra
  // bit.
  const int sq = bits - static_cast<int>(big_bit_length(p));
  source->consume(static_cast<unsigned>(sq));
  wiped<big_integer> diff;
  for (;;) {
    status = random_prime(q, sq);
    if (status != 0) {
      return status;
    }
    if (big_compare(p, q) >= 0) {
      std::swap_ranges(p, p + working_units(), q);
    }
    big_copy(diff->data(), q);
    (void)big_sub(diff->data(), p, false);
    // Redraws q unless the difference is at most 7 bits shorter than q, as close factors can be
    // found by searching near the square root of n. For a 512-bit q it needs 505 bits; equal
    // primes give zero and are rejected too.
    if (big_bit_length(diff->data()) + 7 >= big_bit_length(q)) {
      break;
    }
  }
  derive_rsa_exponents(n, e, d, u, p, q, exponent_bits);
  source->flush();

  std::uint8_t probe[16];
  for (int i = 0; i < 16; ++i) {
    probe[i] = static_cast<std::uint8_t>(3 * i + 7);
  }
  wiped<big_integer> sig;
  // Signing uses d, p, q and u, recovery only e and n, so a mismatch between the two halves shows
  // up here. The key arrays are already filled by now, so the caller must go by the status.
  status = rsa_sign_block(sig->data(), probe, sizeof probe, e, d, p, q, u, n);
  if (status != 0) {
    return status;
  }
  std::uint8_t back[2 * max_units];
  status = rsa_recover_block(back, sig->data(), e, n);
  if (status < 0) {
    return status;
  }
  // A non-negative status is the recovered length, which must match the probe before the bytes are
  // compared.
  if (status != 16 || std::memcmp(back, probe, sizeof probe) != 0) {
    return KEY_SELF_TEST_FAILED;
  }
  return 0;
}

}  // namespace qex
