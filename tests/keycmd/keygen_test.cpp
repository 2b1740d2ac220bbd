// Key generation: the modulus size chosen by an answer or a command-line number, and a
// key pair started afresh when a prime search meets a range without a prime.

#include "keycmd/keygen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.h"

namespace qex {
namespace {

struct size_case {
  std::string typed;
  int bits;
};

class KeySizeChoice : public ::testing::TestWithParam<size_case> {};

TEST_P(KeySizeChoice, MenuNumbersAndClampedBitCounts) {
  EXPECT_EQ(key_size_choice(GetParam().typed), GetParam().bits) << '"' << GetParam().typed << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Answers, KeySizeChoice,
    ::testing::Values(size_case{"1", 1024}, size_case{"2", 1535}, size_case{"3", 2048},
                      size_case{"4", 384}, size_case{"100", 384}, size_case{"383", 384},
                      size_case{"384", 384}, size_case{"385", 385}, size_case{"1024", 1024},
                      size_case{"1024x", 1024}, size_case{"8192", 8192}, size_case{"8193", 8192},
                      size_case{"9999", 8192}, size_case{"99999", 8192}, size_case{"02", 1535},
                      // Nothing, no leading digit, or 0: the size question is cancelled.
                      size_case{"", 0}, size_case{"0", 0}, size_case{"00", 0}, size_case{"x1", 0},
                      size_case{" 1", 0}, size_case{"-5", 0}));

// The results a stand-in for the key pair generator gives, one per call.
std::vector<int> g_script;
std::size_t g_calls = 0;

int scripted_maker(unit*, unit*, unit*, unit*, unit*, unit*, int, int) {
  const int status = g_calls < g_script.size() ? g_script[g_calls] : 0;
  ++g_calls;
  return status;
}

struct attempt_case {
  std::vector<int> results;
  std::size_t calls;
  int result;
};

class KeyPairAttempts : public ::testing::TestWithParam<attempt_case> {};

TEST_P(KeyPairAttempts, ARangeWithoutAPrimeStartsThePairAgainWithNewBits) {
  const attempt_case& c = GetParam();
  random_reset();
  g_script = c.results;
  g_calls = 0;
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  EXPECT_EQ(make_key_pair(n.data(), e.data(), d.data(), p.data(), q.data(), u.data(), 1024, 0, 192,
                          scripted_maker),
            c.result);
  EXPECT_EQ(g_calls, c.calls);
  // Each new attempt asks again for the bits still needed after the pair.
  EXPECT_EQ(pending_true_bits(), 192 * (c.calls - 1));
  random_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Results, KeyPairAttempts,
    ::testing::Values(attempt_case{{0}, 1, 0}, attempt_case{{PRIME_NONE_PASSED, 0}, 2, 0},
                      attempt_case{{PRIME_NO_SIEVE_SURVIVOR, PRIME_NONE_PASSED, 0}, 3, 0},
                      attempt_case{std::vector<int>(KEYGEN_ATTEMPTS, PRIME_NONE_PASSED),
                                   static_cast<std::size_t>(KEYGEN_ATTEMPTS), PRIME_NONE_PASSED},
                      // A key that fails its self-test, or an RSA failure, is not tried again.
                      attempt_case{{KEY_SELF_TEST_FAILED, 0}, 1, KEY_SELF_TEST_FAILED},
                      attempt_case{{PRIME_NONE_PASSED, -4, 0}, 2, -4}));

}  // namespace
}  // namespace qex
