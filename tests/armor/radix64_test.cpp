// CRC-24 and radix-64 kernels against vectors computed independently (vectors/make_vectors.py).

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "armor/radix64.h"
#include "crypto/crc24.h"

namespace qex {
namespace {

// Checks crc24_update and the radix-64 line functions against known answers and, for the checksum,
// against a slow bit-by-bit reference. read_vec turns the In and Out lines of a vector file into
// vec_case records, with from_hex decoding the input bytes. The tests read the Out text as a hex
// number for the checksum and as the encoded line for radix-64. Hand-written lines then show what
// the decoder must accept and refuse.
struct vec_case {
  std::vector<std::uint8_t> in;
  std::string out;
};

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> v;
  // The bound i + 1 leaves out an odd last digit, and an empty string gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    v.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return v;
}

// An Out line belongs to the latest In line, and is ignored if there is none. A file that cannot
// be opened gives an empty list, which the callers catch by requiring at least 10 cases.
std::vector<vec_case> read_vec(const std::string& name) {
  std::ifstream f(std::string(QEX_TEST_DATA_DIR) + "/vectors/" + name);
  std::vector<vec_case> cases;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("In = ", 0) == 0) {
      cases.push_back({from_hex(line.substr(5)), {}});
    } else if (line.rfind("Out = ", 0) == 0 && !cases.empty()) {
      cases.back().out = line.substr(6);
    } else if (line.rfind("Out =", 0) == 0 && !cases.empty()) {
      cases.back().out.clear();
    }
  }
  return cases;
}

TEST(Crc24, KnownAnswersWholeAndInRandomSplits) {
  const auto cases = read_vec("crc24.vec");
  ASSERT_GE(cases.size(), 10u);
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const auto& c : cases) {
    const auto want = static_cast<std::uint32_t>(std::stoul(c.out, nullptr, 16));
    EXPECT_EQ(crc24_update(c.in.data(), c.in.size(), CRC24_INIT), want) << c.out;
    // Fed in pieces, the running checksum must come out the same.
    std::uint32_t crc = CRC24_INIT;
    std::size_t pos = 0;
    while (pos < c.in.size()) {
      // A piece has 0 to 19 bytes, so this also checks that an empty update leaves the checksum
      // unchanged.
      const std::size_t n = std::min<std::size_t>(c.in.size() - pos, rng() % 20);
      crc = crc24_update(c.in.data() + pos, n, crc);
      pos += n;
    }
    EXPECT_EQ(crc, want) << c.out;
  }
}

// Bit at a time, as the generator is defined: the reference for every length and every
// starting value, so each path of the fast update (tables, folding, tails) is covered.
std::uint32_t crc24_bitwise(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  for (std::size_t i = 0; i < n; ++i) {
    // The byte enters at the top 8 of the 24 bits. A bit shifted out to position 24 is cleared and
    // the generator applied in one XOR: 0x800000 becomes 0x1000000, then CRC24_POLY.
    crc ^= static_cast<std::uint32_t>(p[i]) << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if ((crc & 0x1000000) != 0) {
        crc ^= 0x1000000 | CRC24_POLY;
      }
    }
  }
  return crc & 0xFFFFFF;
}

TEST(Crc24, EveryLengthAndStartMatchesTheBitwiseDefinition) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(rng());
  }
  for (std::size_t n = 0; n <= 700; ++n) {
    // At most 15 + 700 = 715 bytes in, well inside the 5000 of data.
    const std::size_t offset = rng() % 16;  // unaligned starts too
    const std::uint32_t start = n % 3 == 0 ? CRC24_INIT : rng() & 0xFFFFFF;
    ASSERT_EQ(crc24_update(data.data() + offset, n, start),
              crc24_bitwise(data.data() + offset, n, start))
        << "length " << n << " start " << start;
  }
  EXPECT_EQ(crc24_update(data.data(), data.size(), CRC24_INIT),
            crc24_bitwise(data.data(), data.size(), CRC24_INIT));
}

TEST(Crc24, TableFollowsTheByteRule) {
  EXPECT_EQ(crc24_table[0], 0u);
  // Byte 1 enters at bit 16 and reaches bit 24 only on the eighth shift, which leaves just the
  // generator.
  EXPECT_EQ(crc24_table[1], CRC24_POLY);
  const std::uint8_t one = 0x5A;
  const std::uint32_t by_table =
      ((CRC24_INIT << 8) ^ crc24_table[((CRC24_INIT >> 16) & 0xFF) ^ one]) & 0xFFFFFF;
  EXPECT_EQ(crc24_update(&one, 1, CRC24_INIT), by_table);
}

TEST(Radix64, EncodesAndDecodesKnownAnswers) {
  const auto cases = read_vec("radix64.vec");
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    // Each started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8. A
    // position the encoder leaves unwritten keeps its '?' and fails the comparison.
    std::string text(4 * ((c.in.size() + 2) / 3), '?');
    ASSERT_EQ(encode_armor_line(c.in.data(), c.in.size(), text.data()), text.size());
    EXPECT_EQ(text, c.out);
    std::vector<std::uint8_t> back(c.in.size() + 3);
    ASSERT_EQ(decode_armor_line(c.out, back.data()), static_cast<int>(c.in.size())) << c.out;
    back.resize(c.in.size());
    EXPECT_EQ(back, c.in) << c.out;
  }
}

TEST(Radix64, EmptyDataChecksumLine) {
  // With no data the checksum stays at CRC24_INIT, so its three bytes, high first, are what gets
  // encoded.
  const std::uint8_t crc[3] = {CRC24_INIT >> 16, (CRC24_INIT >> 8) & 0xFF, CRC24_INIT & 0xFF};
  char out[4];
  encode_group(crc, 3, out);
  EXPECT_EQ(std::string(out, 4), "twTO");
}

struct decode_case {
  const char* text;
  int result;  // -1: rejected
};

class Radix64Decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(Radix64Decode, AcceptsOnlyWellFormedLines) {
  std::uint8_t out[64];
  EXPECT_EQ(decode_armor_line(GetParam().text, out), GetParam().result) << GetParam().text;
}

// An accepted line gives its decoded byte count: Zm9vYg== is 3 + 1 = 4. The =3D forms are = as
// quoted-printable writes it. Before padding, the unused low bits of the last character must be
// zero: g is 32, binary 100000, so Zg== passes, while h is 33 and Zh== is refused.
INSTANTIATE_TEST_SUITE_P(Lines, Radix64Decode,
                         ::testing::Values(decode_case{"Zm9v", 3}, decode_case{"Zg==", 1},
                                           decode_case{"Zm8=", 2}, decode_case{"Zg=3D=3D", 1},
                                           decode_case{"Zm8=3D", 2}, decode_case{"Zm9vYg==", 4},
                                           decode_case{"", 0},
                                           decode_case{"Zh==", -1},        // padding bits not zero
                                           decode_case{"Zm9=", -1},        // padding bits not zero
                                           decode_case{"Zg==Zm9v", -1},    // data after the padding
                                           decode_case{"Zg=", -1},         // short padding
                                           decode_case{"Zg=3D", -1},       // short quoted padding
                                           decode_case{"Zm8=3", -1},       // broken quoted padding
                                           decode_case{"Zm9", -1},         // three characters
                                           decode_case{"Z", -1},           // one character
                                           decode_case{"Zm9v Zm9v", -1},   // a space inside
                                           decode_case{"Zm-v", -1},        // outside the alphabet
                                           decode_case{"Zm\xc3\xa9", -1},  // 8-bit characters
                                           decode_case{"=m9v", -1}, decode_case{"Z===", -1}));

}  // namespace
}  // namespace qex
