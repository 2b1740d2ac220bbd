#pragma once
// A reproducible stand-in for the keystroke-fed random pool: key generation draws its
// "true" bytes from a seeded generator, so that tests and benchmarks can make the same
// keys again. Never used by the program.

#include <cstdint>

#include "crypto/primes.h"

namespace qex::test {

class fixed_pool {
 public:
  explicit fixed_pool(std::uint64_t seed) { reseed(seed); }
  fixed_pool(const fixed_pool&) = delete;
  fixed_pool& operator=(const fixed_pool&) = delete;
  ~fixed_pool() { set_prime_random_source(nullptr); }

  static void reseed(std::uint64_t seed) {
    state() = seed;
    static const prime_random_source source{[](unsigned) {}, [](unsigned) {}, next_byte,
                                            [] {},           nullptr,         nullptr};
    set_prime_random_source(&source);
  }

  static std::uint8_t next_byte() {
    // splitmix64, one byte per call
    std::uint64_t z = (state() += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint8_t>(z ^ (z >> 31));
  }

 private:
  static std::uint64_t& state() {
    static std::uint64_t s = 0;
    return s;
  }
};

}  // namespace qex::test
