/*
 * Checks that overwriting a stream leaves exactly the filler bytes recorded in overwrite.vec, and
 * how wiping treats an empty and a missing file. A record gives a length, the first 16 bytes, the
 * 16 bytes at offset 8192 and the MD5 of the whole result.
 */
#include "env/wipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/raii.h"
#include "crypto/md5.h"
#include "scratch_dir.h"
#include "support/harness.h"
#include "support/vec_file.h"

namespace qex {
namespace {

using test::read_file;
using test::read_vec;
using test::write_file;

class Wiping : public test::scratch_dir_test {};

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(Wiping, OverwriteStreamWritesTheGeneratedFiller) {
  const auto records = read_vec("overwrite.vec");
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    const std::size_t len = std::stoul(r[0].second);
    write_file("victim", std::string(len, 's'));
    {
      // The block ends before the file is read back, so that the stream is closed and its buffered
      // bytes are written.
      file_ptr f(std::fopen("victim", "r+b"));
      EXPECT_EQ(overwrite_stream(f.get()), 0);
      EXPECT_EQ(std::ftell(f.get()), static_cast<long>(len));
    }
    const std::string d = read_file("victim");
    ASSERT_EQ(d.size(), len);
    EXPECT_EQ(hex(d.substr(0, 16)), r[1].second) << len;
    // substr throws when the offset is past the end, so short files compare an empty string.
    EXPECT_EQ(hex(d.size() > 8192 ? d.substr(8192, 16) : ""), r[2].second) << len;
    md5_context ctx;
    md5_init(ctx);
    md5_update(ctx, d.data(), d.size());
    std::uint8_t digest[16];
    md5_final(digest, ctx);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 16)), r[3].second) << len;
  }
  write_file("empty", "");
  EXPECT_EQ(wipe_file("empty"), 0);
  EXPECT_EQ(read_file("empty"), "");
  EXPECT_EQ(wipe_file("missing"), -1);
}

}  // namespace
}  // namespace qex
