// Key generation: the modulus size chosen by an answer or a command-line number.

#include "keycmd/keygen.h"

#include <gtest/gtest.h>

#include <string>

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
                      size_case{"", 0}, size_case{"0", 0}, size_case{"00", 0},
                      size_case{"x1", 0}, size_case{" 1", 0}, size_case{"-5", 0}));

}  // namespace
}  // namespace qex
