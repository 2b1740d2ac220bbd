#pragma once
// Helpers of the cipher and random-number tests: fields of known-answer records,
// hexadecimal, and the seed and scale of the randomized tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/vec_file.h"

namespace qex::test {

using byte_vector = std::vector<std::uint8_t>;

inline byte_vector from_hex(const std::string& s) {
  byte_vector out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The value of the named field of a record; a missing field fails the test.
inline std::string field(const vec_record& r, const std::string& name) {
  for (const auto& [k, v] : r) {
    if (k == name) {
      return v;
    }
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

// The seed of a randomized test: QEX_TEST_SEED, else a fresh one; printed either way.
inline unsigned test_seed() {
  const char* s = std::getenv("QEX_TEST_SEED");
  const unsigned seed =
      s != nullptr ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
  std::printf("random seed %u (set QEX_TEST_SEED to repeat)\n", seed);
  return seed;
}

// How many times the usual rounds a randomized test runs (QEX_TEST_SCALE, default 1).
inline int test_scale() {
  const char* s = std::getenv("QEX_TEST_SCALE");
  return s != nullptr ? std::max(1, std::atoi(s)) : 1;
}

inline byte_vector random_bytes(std::mt19937& rng, std::size_t n) {
  byte_vector out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

}  // namespace qex::test
