#pragma once
// Random numbers: keystroke timing into the random pool and the cipher-based generator.
//
// Keystroke intervals and clock samples go into a 1536-byte pool mixed with the MD5
// compression function, with an estimate of their worth in true random bits; an
// IDEA-based generator (in the manner of ANSI X9.17) takes pool bytes at every block.
// The system's random source is mixed into the pool at start-up (random_start), which
// adds strength without changing any count or prompt. Collecting keystrokes and the
// seed file that keys the generator belong to the layers that own the console and the
// files.

#include <cstddef>
#include <cstdint>

namespace qex {

inline constexpr std::size_t RANDPOOLSIZE = 1536;
inline constexpr unsigned MAX_TRUE_BITS = 12288;  // the pool's worth, 8 bits a byte

// Start-up: bytes from the system's random source and one timing sample into the pool.
// False when the system's source gave fewer bytes than asked for (or none): the pool
// then has only the clocks, the seed file and the keystrokes, which the caller is to
// tell the user.
[[nodiscard]] bool random_start();

// Takes count bits (whole bytes, rounded up) from the system's random source into the
// pool and credits them as true bits, where no keystrokes can be timed. 0; -1 when the
// source gives fewer bytes (what came is mixed in, nothing is credited).
[[nodiscard]] int pool_add_system_bits(unsigned count);

// Fills buffer with bytes of the system's random source, for values that must be fresh
// in every operation and leave no trace: asks for no keystrokes, and neither keys the
// generator nor touches the seed file (which a run saves only when it keyed the
// generator). Where the system has no source, pool bytes stand in.
void fresh_random_bytes(std::uint8_t* buffer, std::size_t count);

// The estimated number of true random bits in the pool (0 to MAX_TRUE_BITS).
[[nodiscard]] unsigned true_rand_bits();

// Adds a clock sample, the time of day and a timer sample to the pool; returns the
// timer difference since the previous sample (modulo 65536).
std::uint16_t timer_noise();

// Accounts one key (its timing and code go into the pool); returns the bits it earned,
// 0 to 8: none for the third of three equal codes in a row.
unsigned key_event(std::uint16_t key_code);

// Asks for count more bits at the next collection.
void request_true_bits(unsigned count);
// The bits asked for by request_true_bits and not yet collected; taking them clears the
// request.
[[nodiscard]] unsigned pending_true_bits() noexcept;
[[nodiscard]] unsigned take_pending_true_bits() noexcept;

// Uses up count bits; the caller has collected them first.
void consume_true_bits(unsigned count);

void pool_add(const std::uint8_t* bytes, std::size_t count);
void pool_get(std::uint8_t* buffer, std::size_t count);
[[nodiscard]] std::uint8_t pool_get_byte();
void pool_stir();

// A timing sample, then four stirs (after key generation).
void random_flush();

void cipher_rng_init(const std::uint8_t key[16], const std::uint8_t seed[8]);
// True once the generator has been keyed in this run.
[[nodiscard]] bool cipher_rng_keyed() noexcept;
// Next generator byte. A generator not yet keyed is keyed first: by the installed keyer
// (the seed file at run time), else from the pool.
[[nodiscard]] std::uint8_t cipher_rng_byte();

// Keys the generator the first time a byte is wanted before anyone keyed it. nullptr:
// from the pool.
using generator_keyer = void (*)();
void set_generator_keyer(generator_keyer keyer) noexcept;

// One generator byte (cipher_rng_byte).
[[nodiscard]] std::uint8_t strong_rand_byte();

// Back to the state of a fresh run (empty pool, no bits, unkeyed generator). For tests.
void random_reset() noexcept;

}  // namespace qex
