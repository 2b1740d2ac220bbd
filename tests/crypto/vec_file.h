#pragma once
// Helpers of the cipher and random-number tests: vector files of "Name = value" records,
// hexadecimal, and the seed and scale of the randomized tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qex::test {

using byte_vector = std::vector<std::uint8_t>;
using vec_record = std::map<std::string, std::string>;

inline byte_vector from_hex(const std::string& s) {
  byte_vector out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Records of "Name = value" lines in tests/<folder>/vectors/<name>, separated by blank or
// comment lines.
inline std::vector<vec_record> read_vec(const std::string& name) {
  std::ifstream in(std::string(QEX_TEST_DATA_DIR) + "/vectors/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<vec_record> out;
  vec_record cur;
  std::string line;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) {
      if (!cur.empty()) {
        out.push_back(cur);
        cur.clear();
      }
      continue;
    }
    cur[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  if (!cur.empty()) {
    out.push_back(cur);
  }
  return out;
}

// The seed of a randomized test: QEX_TEST_SEED, else a fresh one; printed either way.
inline unsigned test_seed() {
  const char* s = std::getenv("QEX_TEST_SEED");
  const unsigned seed = s != nullptr ? static_cast<unsigned>(std::strtoul(s, nullptr, 10))
                                     : std::random_device{}();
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
