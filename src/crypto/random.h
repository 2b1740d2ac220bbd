#pragma once
// Random numbers: keystroke timing into the random pool, the cipher-based generator
// keyed from the seed file, session keys, and the timed console line input.
//
// Layers: keystroke intervals and clock samples go into a 1536-byte pool mixed with the
// MD5 compression function, with an estimate of their worth in true random bits; an
// IDEA-based generator (in the manner of ANSI X9.17) keyed from the seed file takes pool
// bytes at every block; the seed file is renewed after every session key so that the
// next run needs no keystrokes. The system's random source is mixed into the pool at
// start-up (random_start), which adds strength without changing any count or prompt.

#include <cstddef>
#include <cstdint>

namespace qex {

struct cfb_context;

inline constexpr std::size_t RANDPOOLSIZE = 1536;
inline constexpr unsigned MAX_TRUE_BITS = 12288;  // the pool's worth, 8 bits a byte
inline constexpr long RANDSEED_SIZE = 24 + 1536;  // generator key, seed block, pool bytes

// Start-up: bytes from the system's random source and one timing sample into the pool.
void random_start();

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

// Makes sure the pool holds count (plus any requested) true bits, asking the user to
// type at the console until it does. Without a terminal, or when the input ends, the run
// ends as interrupted; Ctrl-C ends it as the user's break.
void collect_keystrokes(unsigned count);

// Uses up count bits; the caller has collected them first.
void consume_true_bits(unsigned count);

// A pool byte, after a pending collection.
[[nodiscard]] std::uint8_t true_rand_byte();

void pool_add(const std::uint8_t* bytes, std::size_t count);
void pool_get(std::uint8_t* buffer, std::size_t count);
[[nodiscard]] std::uint8_t pool_get_byte();
void pool_stir();

// A timing sample, then four stirs (after key generation).
void random_flush();

void cipher_rng_init(const std::uint8_t key[16], const std::uint8_t seed[8]);
// Next generator byte; a generator not keyed in this run is keyed first (strong_rand_byte).
[[nodiscard]] std::uint8_t cipher_rng_byte();

// Keys the generator from the seed file (settings.randseed), its bytes passed through c
// when given; the rest of the file goes into the pool. 0 after a full read (or when the
// generator is keyed already); -1 when the file cannot be opened or holds fewer than 24
// bytes (bytes it lacks count as zeros, and the caller is to key it another way).
[[nodiscard]] int seed_file_open(cfb_context* c);
// Keys the generator from 24 pool bytes (through c when given). 0.
int seed_file_init(cfb_context* c);

// One generator byte. A generator not yet keyed is keyed from the seed file, or else
// from the pool, without asking the user.
[[nodiscard]] std::uint8_t strong_rand_byte();

// Writes count generator bytes (through c when given) to the named file, created with
// mode 0600. 0, or -1 when it cannot be opened, a write falls short or closing fails.
[[nodiscard]] int seed_file_write(const char* name, cfb_context* c, long count);

// Renews the seed file when the generator is keyed: under c after a session key, plainly
// at exit unless this run already saved it under a key. Failures are ignored.
void seed_file_save(cfb_context* c);

// seed_digest: the MD5 digest of the start of the file being encrypted, or of what was
// signed. It keys the seed file's encryption for the next session key, which zeroes it.
// seed_digest_stored() stays true for the rest of the run once one was stored, so that
// encryption after signing keeps the signing digest.
void set_seed_digest(const std::uint8_t digest[16]);
[[nodiscard]] bool seed_digest_stored();

// Fills buffer[first_index..23] with session key material: bytes 0-15 the IDEA key,
// 16-23 the random prefix bytes. Falls back to keystrokes ("Preparing random session
// key...") when the seed file is missing or short; renews the seed file. Returns 16.
int make_session_key(std::uint8_t buffer[24], int first_index);

// Reads a line of at most max_len characters into buffer (which holds max_len + 1),
// echoing on the error console when echo is set, timing each key for the pool.
// Backspace and delete drop the last character (the bell when there is none); the
// max_len-th character ends the line with "\a*". Ctrl-C ends the run as the user's
// break; the end of the input ends the line. Returns the number of characters read; the
// buffer ends with a zero byte.
int read_keyboard_line(char* buffer, int max_len, bool echo);

// Returns when count seconds have passed.
void sleep_seconds(unsigned count);

// Back to the state of a fresh run (empty pool, no bits, unkeyed generator). For tests.
void random_reset() noexcept;

}  // namespace qex
