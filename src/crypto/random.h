#pragma once
// Random numbers: keystroke timing into the random pool, the cipher-based generator
// keyed from the seed file, session keys, and the timed console line input.

#include <cstddef>
#include <cstdint>

namespace qex {

struct cfb_context;

extern std::uint16_t trueRandBits;

std::uint16_t timer_noise();
unsigned key_event(std::uint16_t key_code);
void request_true_bits(unsigned count);
void collect_keystrokes(unsigned count);
void consume_true_bits(unsigned count);
std::uint8_t true_rand_byte();
void pool_add(const std::uint8_t* bytes, std::size_t count);
void pool_get(std::uint8_t* buffer, std::size_t count);
std::uint8_t pool_get_byte();
void pool_stir();
void random_flush();
void cipher_rng_init(const std::uint8_t key[16], const std::uint8_t seed[8]);
std::uint8_t cipher_rng_byte();
[[nodiscard]] int seed_file_open(cfb_context* c);
int seed_file_init(cfb_context* c);
std::uint8_t strong_rand_byte();
[[nodiscard]] int seed_file_write(const char* name, cfb_context* c, long count);
void seed_file_save(cfb_context* c);
int make_session_key(std::uint8_t buffer[24], int first_index);
// Reads a line of at most max_len characters into buffer (which holds max_len + 1),
// timing each key for the pool; returns the number of characters read.
int read_keyboard_line(char* buffer, int max_len, bool echo);
void sleep_seconds(unsigned count);

}  // namespace qex
