#include "message/compressed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace qex {
namespace {

struct signature_case {
  std::vector<std::uint8_t> head;
  int index;
};

TEST(CompressedSignature, TableOrderAndTheByteTwoMarks) {
  const std::vector<signature_case> cases = {
      {{'P', 'K', 3, 4}, 0},
      {{'P', 'K', 3, 5}, -1},
      {{'Z', 'O', 'O', ' '}, 1},
      {{'G', 'I', 'F', '8', '9', 'a'}, 2},
      {{0xea, 0x60}, 3},
      {{'R', 'a', 'r', '!'}, 4},
      {{'H', 'P', 'A', 'K'}, 5},
      {{0x1f, 0x8b, 8}, 6},
      {{0x1f, 0x9d}, 7},
      {{0x1a, 0x0b}, 8},
      {{0x1a, 'H', 'P', '%'}, 9},
      {{0, 0, '-', 'l', 'h', '5', '-'}, 10},
      {{0, 0, '-', 'l', 'z', '4', '-'}, 11},
      {{0, 0, '-', 'l', 'h', '1', '-'}, 11},
      {{0, 0, '-', 'l', 'x', '4', '-'}, -1},
      {{0, 0, '-', 'l', 'z', '4', '+'}, -1},
      {{'h', 'e', 'l', 'l', 'o'}, -1},
      {{}, -1},  // a short file: zeros in the missing places
  };
  for (const auto& c : cases) {
    std::uint8_t head[COMPRESSED_HEAD_SIZE] = {};
    std::memcpy(head, c.head.data(), c.head.size());
    EXPECT_EQ(compressed_signature(head), c.index) << "case " << (&c - cases.data());
  }
  EXPECT_STREQ(compressed_format_at(6).name, "gzip");
  EXPECT_STREQ(compressed_format_at(6).extension, ".gz");
  EXPECT_STREQ(compressed_format_at(10).extension, ".lha");
  EXPECT_STREQ(compressed_format_at(11).name, "Lharc");
  EXPECT_STREQ(compressed_format_at(0).extension, ".zip");
}

TEST(CompressedSignature, CompressibilityOfFiles) {
  EXPECT_TRUE(is_compressible("/nonexistent/qex-file"));
  char name[] = "/tmp/qexcmpXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "PK\x03\x04rest", 8), 8);
  close(fd);
  EXPECT_FALSE(is_compressible(name));
  std::remove(name);
}

}  // namespace
}  // namespace qex
