#pragma once
// Probable primes from true random bits (a sieve over the small primes, then four Fermat
// tests) and RSA key pairs made from them, checked by signing and recovering a block.
// While primes are searched, the progress marks "." (a sieve survivor), "*" (a Fermat
// base passed) and " " (a search ended) go to the progress hook of the random source;
// nothing here prints.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/mpi.h"

namespace qex {

inline constexpr std::size_t SMALL_PRIME_COUNT = 1028;  // the primes below 8192
// The primes from 2 to 8191 in ascending order, ended by 0.
extern const std::array<std::uint16_t, SMALL_PRIME_COUNT + 1> small_primes;

inline constexpr int PRIME_NO_SIEVE_SURVIVOR = -13;
inline constexpr int PRIME_NONE_PASSED = -14;
inline constexpr int KEY_SELF_TEST_FAILED = -15;

// n, e, d, p, q, u of a new key pair with p < q, n = pq of exactly `bits` bits (clamped
// to 32..8223), u = p^-1 mod q. exponent_bits 0 gives e = 17 in the usual case. Leaves
// the working precision at (bits + 16) / 16 for the caller. 0; -13 or -14 from the prime
// search; -15 when the self-test signature does not recover; an RSA code when it cannot
// run.
[[nodiscard]] int rsa_make_key_pair(unit* n, unit* e, unit* d, unit* p, unit* q, unit* u, int bits,
                                    int exponent_bits);
// x := a probable prime of `bits` bits (at most the working precision) with its two top
// bits set. 0, -13 or -14.
[[nodiscard]] int random_prime(unit* x, int bits);
// x := `bits` true random bits (at most the working precision), higher bits 0.
void random_bits(unit* x, int bits);
// x := the first probable prime x0 + 4j, x0 = (x + 1) | 3, within 128 x the search
// precision ((bits + 19) / 16 units); or, when x + 1 fits one unit and is at most 8191,
// the first small prime >= x + 1. 0; -13 when no candidate in the range passed the
// sieve, -14 when some did but none passed the Fermat tests (x untouched then). The
// range also ends where the candidates no longer fit the working precision.
[[nodiscard]] int next_probable_prime(unit* x);
// True when x passes the Fermat test to the bases 2, 3, 5 and 7.
[[nodiscard]] bool probable_prime_test(const unit* x);
// n := pq, e := the smallest 2^(b-1) + 1, +2, ... coprime to (p-1)(q-1),
// d := e^-1 mod lcm(p-1, q-1), u := p^-1 mod q; p and q are exchanged first if p >= q.
void derive_rsa_exponents(unit* n, unit* e, unit* d, unit* u, unit* p, unit* q, int exponent_bits);

// Where key generation takes its randomness, how it treats the keyboard during the
// search and where its progress marks go. The default takes the pool as it is and shows
// no marks; the program gives the keystroke-fed source of its console
// (keystroke_prime_source), benchmarks and tests a fixed pool.
struct prime_random_source {
  void (*collect)(unsigned bits);  // make sure this many true bits are available
  void (*consume)(unsigned bits);  // account for bits about to be used
  std::uint8_t (*byte)();          // one true random byte
  void (*flush)();                 // stir the pool once a key is made
  void (*discard_keys)();          // drop keys waiting at the keyboard (or null)
  void (*progress)(char mark);     // show one progress mark (or null)
};
void set_prime_random_source(const prime_random_source* source);  // nullptr: the default

}  // namespace qex
