#pragma once
// Key pairs and key rings for the message tests, made with the program's own key-pair
// generator and ring writer, from a seeded generator (the seed is printed once).
//
//   auto alice = qex::test::make_key(512, "Alice <alice@example.org>");
//   qex::test::append_public(home.file("pubring.qex"), alice);
//   qex::test::append_secret(home.file("secring.qex"), alice, "alice pass");
//
// Keys are made once per user ID and size in a process and then reused, so that suites
// that need many keys stay fast.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/idea_cfb.h"
#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/primes.h"
#include "keys/keyring.h"
#include "support/scratch.h"

namespace qex::test {

struct test_key {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  std::string userid;
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
};

inline std::mt19937_64& key_rng() {
  static std::mt19937_64 rng = [] {
    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("QEX_TEST_SEED"); s != nullptr && *s != '\0') {
      seed = std::strtoull(s, nullptr, 0);
    }
    std::cout << "test key seed (QEX_TEST_SEED): " << seed << "\n";
    return std::mt19937_64(seed);
  }();
  return rng;
}

inline const prime_random_source& test_random_source() {
  static const prime_random_source source = {
      [](unsigned) {},
      [](unsigned) {},
      []() { return static_cast<std::uint8_t>(key_rng()() & 0xff); },
      []() {},
      []() {},
      nullptr,
  };
  return source;
}

// A key pair of the given size (below 512 bits: made without the generator's self-test,
// for tests of the length limits) for userid, created a day ago unless a creation time is
// given. Pairs are cached by (bits, userid); the times are applied to the copy.
inline test_key make_key(int bits, const std::string& userid, std::uint32_t created = 0,
                         std::uint16_t validity = 0) {
  static std::map<std::pair<int, std::string>, test_key> cache;
  auto it = cache.find({bits, userid});
  if (it == cache.end()) {
    test_key k;
    precision_guard precision;  // generation leaves the precision as it found it
    set_prime_random_source(&test_random_source());
    // The prime search may give up on a range (-13, -14); it then starts afresh.
    int r = -1;
    for (int attempt = 0; attempt < 20 && r != 0; ++attempt) {
      if (bits >= 512) {
        r = rsa_make_key_pair(k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(),
                              k.u.data(), bits, 0);
        continue;
      }
      // Too short for the generator's signing self-test: two primes of half the size.
      precision.set(max_units);
      r = random_prime(k.p.data(), bits / 2);
      if (r == 0) {
        r = random_prime(k.q.data(), bits - bits / 2);
      }
      if (r == 0) {
        precision.set((static_cast<std::size_t>(bits) + 16) / 16);
        derive_rsa_exponents(k.n.data(), k.e.data(), k.d.data(), k.u.data(), k.p.data(), k.q.data(),
                             0);
      }
    }
    set_prime_random_source(nullptr);
    EXPECT_EQ(r, 0) << "key pair generation failed";
    k.userid = userid;
    it = cache.emplace(std::make_pair(bits, userid), k).first;
  }
  test_key k = it->second;
  k.created = created != 0 ? created : static_cast<std::uint32_t>(std::time(nullptr)) - 86400;
  k.validity = validity;
  return k;
}

// Whole files as text, on top of the byte helpers of scratch.h.
inline std::string read_string(const std::string& path) {
  const bytes b = read_bytes(path);
  return {b.begin(), b.end()};
}

inline void write_string(const std::string& path, const std::string& data) {
  write_bytes(path, to_bytes(data));
}

inline void append_string(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

inline bool file_exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Writes the key through the ring writer into a scratch file and appends that to ring.
inline void append_key(const std::string& ring, const test_key& k, bool secret,
                       const std::string& passphrase) {
  const std::string scratch = ring + ".key";
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  set_userid(userid, k.userid);
  // The length is taken at full precision: an earlier operation may have left a smaller one.
  precision_guard precision(max_units);
  precision.set((big_bit_length(k.n.data()) + 15) / 16);
  cfb_context cfb{};
  cfb_context* context = nullptr;
  if (secret && !passphrase.empty()) {
    md5_context md5;
    md5_init(md5);
    md5_update(md5, passphrase.data(), passphrase.size());
    std::uint8_t key[16];
    md5_final(key, md5);
    cfb_init(cfb, key);
    context = &cfb;
  }
  const int r =
      save_key_to_file(scratch, context, k.created, k.validity, userid, k.n.data(), k.e.data(),
                       secret ? k.d.data() : nullptr, secret ? k.p.data() : nullptr,
                       secret ? k.q.data() : nullptr, secret ? k.u.data() : nullptr);
  precision.set(max_units);
  ASSERT_EQ(r, 0) << "could not write key " << k.userid;
  append_string(ring, read_string(scratch));
  std::remove(scratch.c_str());
}

inline void append_public(const std::string& ring, const test_key& k) {
  append_key(ring, k, false, "");
}

inline void append_secret(const std::string& ring, const test_key& k,
                          const std::string& passphrase = "") {
  append_key(ring, k, true, passphrase);
}

// A random seed file, so that session keys need no keystrokes.
inline void write_seed_file(const std::string& path) {
  bytes seed(1560);
  for (auto& c : seed) {
    c = static_cast<std::uint8_t>(key_rng()() & 0xff);
  }
  write_bytes(path, seed);
}

}  // namespace qex::test
