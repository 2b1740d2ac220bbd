#pragma once
// -kg: a new RSA key pair for the user. Asks for the modulus size, the user ID (with its
// usage options) and the pass phrase, generates the pair from true random bits, puts
// the secret key first on the secret ring and the public key first on the public ring
// (the old rings kept as ".bak"), and lets the new key certify its own user ID.

#include <string>

#include "crypto/mpi.h"
#include "crypto/primes.h"

namespace qex {

// Modulus sizes of the menu's choices 1, 2 and 3; any other number is a bit count,
// clamped to MIN_KEY_BITS..MAX_KEY_BITS.
inline constexpr int MENU_KEY_BITS[3] = {1024, 1535, 2048};
inline constexpr int MIN_KEY_BITS = 384;
inline constexpr int MAX_KEY_BITS = 8192;

// The modulus size for a typed or given size text: its leading decimal digits (none: 0,
// which cancels), 1 to 3 for the menu's sizes, other numbers clamped.
[[nodiscard]] int key_size_choice(const std::string& size_text);

// How many times a key pair is started afresh when a prime search ends in a range
// without a prime (PRIME_NO_SIEVE_SURVIVOR, PRIME_NONE_PASSED).
inline constexpr int KEYGEN_ATTEMPTS = 8;

using key_pair_maker = int (*)(unit* n, unit* e, unit* d, unit* p, unit* q, unit* u, int bits,
                               int exponent_bits);

// A key pair from make (rsa_make_key_pair), made again from new random bits while a
// search ends in a range without a prime: one such range says nothing about the next.
// Before each new attempt, again_bits more true bits are requested (those that the
// caller still needs after the pair is made). The last result of make.
[[nodiscard]] int make_key_pair(unit* n, unit* e, unit* d, unit* p, unit* q, unit* u, int bits,
                                int exponent_bits, unsigned again_bits,
                                key_pair_maker make = rsa_make_key_pair);

// size_text, exponent_text: the command line's numbers (empty: the size is asked, the
// exponent takes its default). userid: the user ID to give the key (empty: asked). 0 once
// both rings hold the new key; -1 on failure or cancellation (after a message, except
// for a cancelled size or user ID), the rings then as they were.
[[nodiscard]] int generate_key_pair_command(const std::string& size_text,
                                            const std::string& exponent_text,
                                            const std::string& userid);

}  // namespace qex
