// The prime search and key pairs: search results against Python's (vectors/mpi_primes.vec),
// the progress marks, the -13 and -14 outcomes, and the properties of generated keys
// made from a fixed pool.

#include "crypto/primes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpi_test_util.h"
#include "crypto/rsa.h"
#include "support/fixed_pool.h"

namespace qex {
namespace {

using test::hex;
using test::to_hex;

std::vector<std::vector<std::string>> prime_vectors(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(QEX_TEST_DATA_DIR "/vectors/mpi_primes.vec");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) {
      f.push_back(x);
    }
    if (!f.empty() && f[0] == kind) {
      out.push_back(f);
    }
  }
  return out;
}

// A pool that gives the bytes 1, 2, 3, ... and records how it is drawn on and the
// progress marks it is given.
struct recording_pool {
  static inline std::string calls;
  static inline unsigned discards = 0;
  static inline std::string marks;
  static inline std::uint8_t next = 0;
  static inline bool from_fixed = false;

  explicit recording_pool(bool fixed = false) {
    calls.clear();
    discards = 0;
    marks.clear();
    next = 0;
    from_fixed = fixed;
    static const prime_random_source source{
        [](unsigned bits) { calls += "collect " + std::to_string(bits) + ";"; },
        [](unsigned bits) { calls += "consume " + std::to_string(bits) + ";"; },
        [] { return from_fixed ? test::fixed_pool::next_byte() : ++next; },
        [] { calls += "flush;"; },
        [] { ++discards; },
        [](char mark) { marks += mark; }};
    set_prime_random_source(&source);
  }
  recording_pool(const recording_pool&) = delete;
  recording_pool& operator=(const recording_pool&) = delete;
  ~recording_pool() { set_prime_random_source(nullptr); }
};

class Primes : public testing::Test {
 protected:
  precision_guard precision{max_units};  // each test starts at full precision
};

TEST_F(Primes, SmallPrimeTable) {
  EXPECT_EQ(small_primes[0], 2);
  EXPECT_EQ(small_primes[3], 7);
  EXPECT_EQ(small_primes[SMALL_PRIME_COUNT - 1], 8191);
  EXPECT_EQ(small_primes[SMALL_PRIME_COUNT], 0);
  for (std::size_t i = 1; i < SMALL_PRIME_COUNT; ++i) {
    ASSERT_LT(small_primes[i - 1], small_primes[i]);
  }
}

TEST_F(Primes, SearchFindsTheFirstPrimeFromTheStart) {
  const auto cases = prime_vectors("next_prime");
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    big_integer x = hex(c[1]);
    precision.set((big_bit_length(x.data()) + 16) / 16);
    const std::size_t units = working_units();
    const recording_pool pool;
    ASSERT_EQ(next_probable_prime(x.data()), 0);
    const std::string& marks = recording_pool::marks;
    EXPECT_EQ(to_hex(x), c[2]);
    EXPECT_EQ(working_units(), units);
    // One "." per sieve survivor, "*" per base passed; the prime's ".****" and a space end it.
    ASSERT_GE(marks.size(), 6u);
    EXPECT_EQ(marks.substr(marks.size() - 6), ".**** ");
    EXPECT_EQ(marks.find_first_not_of(".*"), marks.size() - 1);
    precision.set(max_units);
  }
}

TEST_F(Primes, SearchOutcomesWithoutAPrime) {
  struct {
    const char* kind;
    int code;
    const char* marks;  // what the progress output may hold
  } cases[] = {{"no_survivor", PRIME_NO_SIEVE_SURVIVOR, " "},
               {"none_passed", PRIME_NONE_PASSED, ".* "}};
  for (const auto& c : cases) {
    const auto v = prime_vectors(c.kind);
    ASSERT_EQ(v.size(), 1u);
    big_integer x = hex(v[0][1]);
    precision.set(2);
    const recording_pool pool;
    EXPECT_EQ(next_probable_prime(x.data()), c.code) << c.kind;
    const std::string& marks = recording_pool::marks;
    EXPECT_EQ(marks.find_first_not_of(c.marks), std::string::npos) << marks;
    EXPECT_EQ(marks.back(), ' ');
    EXPECT_EQ(working_units(), 2u);
    EXPECT_EQ(to_hex(x), v[0][1]);  // untouched
  }
}

// 2^32 - 5 is the last prime below 2^32; from there the next candidates need a third
// unit, which a 2-unit integer cannot hold: the search must not hand back a truncated
// value as its prime.
TEST_F(Primes, SearchStaysWithinThePrecision) {
  struct {
    std::size_t units;
    int code;
    const char* result;
  } cases[] = {{2, PRIME_NO_SIEVE_SURVIVOR, "fffffffb"}, {3, 0, "10000000f"}};
  for (const auto& c : cases) {
    precision.set(c.units);
    big_integer x = test::guarded();
    x[0] = 0xFFFB;
    x[1] = 0xFFFF;
    EXPECT_EQ(next_probable_prime(x.data()), c.code) << c.units;
    EXPECT_EQ(to_hex(x), c.result) << c.units;
    EXPECT_TRUE(test::guard_intact(x));
    EXPECT_EQ(working_units(), c.units);
  }
}

TEST_F(Primes, SmallValuesGiveTheNextSmallPrime) {
  struct {
    unit start, prime;
  } cases[] = {{0, 2}, {1, 2}, {2, 3}, {100, 101}, {8179, 8191}, {8190, 8191}};
  precision.set(4);
  for (const auto& c : cases) {
    big_integer x{};
    x[0] = c.start;
    ASSERT_EQ(next_probable_prime(x.data()), 0);
    EXPECT_EQ(x[0], c.prime) << c.start;
    EXPECT_EQ(big_unit_length(x.data()), 1u);
  }
}

TEST_F(Primes, FermatTestSeparatesPrimesFromComposites) {
  precision.set(8);
  const recording_pool pool;
  EXPECT_TRUE(probable_prime_test(hex("ffffffffffffffffffffffffffffff61").data()));  // 2^128 - 159
  EXPECT_FALSE(probable_prime_test(hex("ffffffffffffffffffffffffffffffff").data()));
  EXPECT_FALSE(probable_prime_test(hex("fffffffb00000019").data()));  // (2^32 - 5)^2
  EXPECT_EQ(recording_pool::marks, "****");
}

// The marks go to the source's hook alone: the default source has none, and the search
// writes nothing to the standard streams itself.
TEST_F(Primes, TheSearchItselfPrintsNothing) {
  precision.set(3);
  big_integer x = hex("fffffffb");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(next_probable_prime(x.data()), 0);
  EXPECT_TRUE(probable_prime_test(x.data()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(to_hex(x), "10000000f");
}

TEST_F(Primes, DerivedExponents) {
  // 20 bits are cut to 11, one below phi's 12; 1025, 1027 and 1029 share a factor with phi.
  struct {
    int exponent_bits;
    unit e, d;
  } cases[] = {{0, 17, 413}, {1, 7, 223}, {2, 7, 223}, {5, 17, 413}, {20, 1031, 491}};
  precision.set(2);
  for (const auto& c : cases) {
    big_integer p = hex("3d"), q = hex("35"), n{}, e{}, d{}, u{};  // p > q: exchanged
    derive_rsa_exponents(n.data(), e.data(), d.data(), u.data(), p.data(), q.data(),
                         c.exponent_bits);
    EXPECT_EQ(to_hex(p), "35");
    EXPECT_EQ(to_hex(q), "3d");
    EXPECT_EQ(n[0], 3233);
    EXPECT_EQ(e[0], c.e) << c.exponent_bits;
    EXPECT_EQ(d[0], c.d) << c.exponent_bits;
    EXPECT_EQ(u[0], 38);
  }
}

TEST_F(Primes, RandomBitsTakeTwoBytesPerUnitHighByteFirst) {
  recording_pool pool(false);
  precision.set(4);
  big_integer x = test::guarded();
  x.fill(0x7777);
  random_bits(x.data(), 40);  // bytes 1..6; the last unit keeps its low 8 bits
  EXPECT_EQ(to_hex(x),
            "60304"
            "0102");
  EXPECT_EQ(x[4], 0x7777);  // above the precision: untouched
  // More bits than the precision holds stop at the precision.
  precision.set(2);
  x = test::guarded();
  random_bits(x.data(), 100);
  EXPECT_TRUE(test::guard_intact(x));
  EXPECT_EQ(to_hex(x), "90a0708");
  x = test::guarded();
  const int r = random_prime(x.data(), 100);
  EXPECT_TRUE(test::guard_intact(x));
  if (r == 0) {
    EXPECT_EQ(big_bit_length(x.data()), 32u);
  }
}

TEST_F(Primes, KeysAtTheKeyboardAreDroppedBeforeEachFermatBase) {
  recording_pool pool(false);
  precision.set(8);
  EXPECT_TRUE(probable_prime_test(hex("ffffffffffffffffffffffffffffff61").data()));
  EXPECT_EQ(recording_pool::discards, 4u);
  EXPECT_FALSE(probable_prime_test(hex("ffffffffffffffffffffffffffffffff").data()));
  EXPECT_EQ(recording_pool::discards, 5u);
}

// The pool is filled for the modulus and 32 bits more, each prime's bits are accounted
// for once (a new q after the distance rule takes none), and the pool is stirred at
// the end; keys are dropped before every Fermat base the search tries.
TEST_F(Primes, KeyGenerationDrawsOnThePoolAsTold) {
  struct {
    int bits;
    std::uint64_t seed;
    unsigned searches;  // with this seed the first q of the 1024-bit key is too close to p
  } cases[] = {{1024, 8038, 3}, {1023, 8023, 2}};
  for (const auto& [bits, seed, searches] : cases) {
    std::printf("fixed pool seed %llu\n", static_cast<unsigned long long>(seed));
    test::fixed_pool::reseed(seed);
    recording_pool pool(true);  // draws its bytes from the reseeded fixed pool
    big_integer n{}, e{}, d{}, p{}, q{}, u{};
    ASSERT_EQ(
        rsa_make_key_pair(n.data(), e.data(), d.data(), p.data(), q.data(), u.data(), bits, 0), 0);
    const std::string& marks = recording_pool::marks;
    const std::string half = std::to_string(bits / 2);
    const std::string rest = std::to_string(bits - bits / 2);
    EXPECT_EQ(recording_pool::calls, "collect " + std::to_string(bits + 32) + ";consume " + half +
                                         ";consume " + rest + ";flush;");
    // Each candidate tried costs one drop per base reached: a passed base prints "*", a
    // failed one ends the candidate, and every search that succeeded printed one " ".
    const auto count = [&](char ch) {
      return static_cast<unsigned>(std::count(marks.begin(), marks.end(), ch));
    };
    EXPECT_EQ(recording_pool::discards, count('*') + count('.') - count(' '));
    EXPECT_EQ(count(' '), searches);
  }
}

struct key_case {
  int requested;
  std::size_t p_bits, q_bits;
};

class KeyPairs : public testing::TestWithParam<key_case> {};

TEST_P(KeyPairs, HaveTheirSizesAndRelations) {
  const key_case c = GetParam();
  const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(c.requested);
  std::printf("fixed pool seed %llu\n", static_cast<unsigned long long>(seed));
  test::fixed_pool pool(seed);
  const precision_guard precision;
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  ASSERT_EQ(
      rsa_make_key_pair(n.data(), e.data(), d.data(), p.data(), q.data(), u.data(), c.requested, 0),
      0);
  EXPECT_EQ(working_units(), static_cast<std::size_t>(c.requested + 16) / 16);
  EXPECT_EQ(big_bit_length(n.data()), static_cast<std::size_t>(c.requested));
  EXPECT_EQ(big_bit_length(p.data()), c.p_bits);
  EXPECT_EQ(big_bit_length(q.data()), c.q_bits);
  for (const big_integer* prime : {&p, &q}) {
    const std::size_t top = big_bit_length(prime->data()) - 1;
    EXPECT_EQ((*prime)[0] & 3, 3);
    EXPECT_NE((*prime)[(top - 1) / 16] & (1u << ((top - 1) % 16)), 0u);  // second top bit
  }
  EXPECT_LT(big_compare(p.data(), q.data()), 0);
  big_integer t = q;
  (void)big_sub(t.data(), p.data(), false);
  EXPECT_GE(big_bit_length(t.data()) + 7, big_bit_length(q.data()));
  // e = 17 unless 17 divides (p - 1)(q - 1); then the next odd number coprime to it.
  if (big_short_mod(p.data(), 17) == 1 || big_short_mod(q.data(), 17) == 1) {
    EXPECT_EQ(to_hex(e), "13");
  } else {
    EXPECT_EQ(to_hex(e), "11");
  }
  big_integer pq{}, up{}, one = hex("1");
  big_mul(pq.data(), p.data(), q.data());
  EXPECT_EQ(big_compare(pq.data(), n.data()), 0);
  ASSERT_EQ(big_mod_mul(up.data(), u.data(), p.data(), q.data()), 0);
  EXPECT_EQ(big_compare(up.data(), one.data()), 0);
  // m^(ed) = m for a few m: d inverts e.
  for (unit m0 : {2, 3, 12345}) {
    big_integer m{}, c1{}, m1{};
    m[0] = m0;
    ASSERT_EQ(big_mod_exp(c1.data(), m.data(), e.data(), n.data()), 0);
    ASSERT_EQ(big_mod_exp(m1.data(), c1.data(), d.data(), n.data()), 0);
    EXPECT_EQ(big_compare(m1.data(), m.data()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyPairs,
                         testing::Values(key_case{1024, 512, 512}, key_case{1023, 511, 512},
                                         key_case{517, 258, 259}, key_case{384, 192, 192}));

TEST(KeyPairsClamp, ShortRequestsMakeA32BitModulusThatCannotSign) {
  test::fixed_pool pool(77);
  const precision_guard precision;
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  EXPECT_EQ(rsa_make_key_pair(n.data(), e.data(), d.data(), p.data(), q.data(), u.data(), 10, 0),
            RSA_DATA_TOO_LONG);
  EXPECT_EQ(big_bit_length(n.data()), 32u);
  EXPECT_EQ(working_units(), 3u);
}

}  // namespace
}  // namespace qex
