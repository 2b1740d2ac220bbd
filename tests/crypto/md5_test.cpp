/*
 * Checks MD5 in three layers: messages fed in pieces, the bare block transform, and digests taken
 * from stdio streams and named files. Messages are decoded from hex, computed by formula or drawn
 * at random, and the digests are held against vector files, constants or libgcrypt. digest_split
 * is first checked against the published vectors and then supplies the expected values for most
 * stream and file tests. A context passes through init, updates and final; the stream and file
 * functions do the init themselves and leave md5_final to the caller.
 */
#include "crypto/md5.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "support/pending_break.h"
#include "support/vec_file.h"

namespace qex {
namespace {

using test::read_vec;
using bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "6162" gives 61 62 and an empty string an empty message. An odd
// last digit is dropped, and stoul throws where no digit can be read.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lower case matters, since digests are compared as text. The buffer holds two digits and the
// terminating zero.
std::string to_hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Digest of msg fed in pieces of the given size (0: all at once).
std::string digest_split(const bytes& msg, std::size_t piece) {
  md5_context ctx;
  md5_init(ctx);
  if (piece == 0) {
    md5_update(ctx, msg.data(), msg.size());
  } else {
    // The last piece is cut to what is left: 80 bytes in pieces of 64 go in as 64 and 16. An empty
    // message makes no update call here, but one of length 0 in the branch above.
    for (std::size_t off = 0; off < msg.size(); off += piece) {
      md5_update(ctx, msg.data() + off, std::min(piece, msg.size() - off));
    }
  }
  std::uint8_t d[16];
  md5_final(d, ctx);
  return to_hex(d, 16);
}

// The parameter is the piece size handed to digest_split.
class Md5Rfc : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Md5Rfc, SuiteGivesPublishedDigestsInAnySplit) {
  const auto records = read_vec("md5.vec");
  // Without the count a shortened vector file would pass on fewer cases.
  ASSERT_EQ(records.size(), 7u);
  for (const auto& r : records) {
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(digest_split(from_hex(r[0].second), GetParam()), r[1].second) << r[0].second;
  }
}

// 63, 64 and 65 lie around the block size, 1 fills the buffer byte by byte, and 1024 covers many
// blocks in one call.
INSTANTIATE_TEST_SUITE_P(Splits, Md5Rfc, ::testing::Values(0, 1, 63, 64, 65, 1024));

// The bytes run 7, 138, 13 and so on, repeating after 256. The digests in md5_lengths.vec belong
// to this very formula, so a change here would invalidate them.
bytes pattern(std::size_t n) {
  bytes m(n);
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = static_cast<std::uint8_t>((i * 131 + 7) % 256);
  }
  return m;
}

// Every length around the 55/56-byte padding boundary and the block boundaries, whole
// and in random pieces.
TEST(Md5, LengthsAroundBoundariesMatchIndependentDigests) {
  const auto records = read_vec("md5_lengths.vec");
  ASSERT_GT(records.size(), 130u);
  // A new seed on each run widens the coverage; it is printed so that a failure can be repeated.
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const auto& r : records) {
    const bytes msg = pattern(std::stoul(r[0].second));
    EXPECT_EQ(digest_split(msg, 0), r[1].second) << "length " << msg.size();

    md5_context ctx;
    md5_init(ctx);
    for (std::size_t off = 0; off < msg.size();) {
      // Up to 139 bytes, more than two blocks, and at times none, which must leave the digest
      // unchanged.
      const std::size_t n = std::min<std::size_t>(rng() % 140, msg.size() - off);
      md5_update(ctx, msg.data() + off, n);
      off += n;
    }
    std::uint8_t d[16];
    md5_final(d, ctx);
    EXPECT_EQ(to_hex(d, 16), r[1].second) << "length " << msg.size() << " seed " << seed;
  }
}

TEST(Md5, TransformIsTheBareCompressionOfWords) {
  // "abc" padded by hand into one block: the compression of the initial state gives the
  // digest's words.
  std::uint32_t block[16] = {};
  // Words are read lowest byte first: 61 62 63 are the letters and 80 is the padding mark right
  // after them.
  block[0] = 0x80636261u;
  // The message length in bits, 3 * 8, in the low word of the 64-bit count; the high word,
  // block[15], stays zero.
  block[14] = 24;
  md5_context init;
  md5_init(init);
  std::uint32_t state[4];
  std::memcpy(state, init.state, sizeof state);
  md5_transform(state, block);
  std::uint8_t d[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The digest is the state written lowest byte first, so its opening bytes 90 01 50 98 come
      // from the word 0x98500190.
      d[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
    }
  }
  EXPECT_EQ(to_hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  md5_context ctx;
  md5_init(ctx);
  // Setting the count directly spares feeding 512 MiB. One block adds 512 bits: 0xfffffe00 + 0x200
  // is 2^32, so the low word becomes 0 and the high word 1. A multiple of 512 also means no
  // partial block is pending.
  ctx.bits[0] = 0xfffffe00u;  // a whole number of blocks so far
  const bytes block = pattern(64);
  md5_update(ctx, block.data(), block.size());
  EXPECT_EQ(ctx.bits[0], 0u);
  EXPECT_EQ(ctx.bits[1], 1u);
}

TEST(Md5, FinishingWipesTheContextAndNullDigestKeepsItOpen) {
  md5_context ctx;
  md5_init(ctx);
  // With a null digest the call only adds its bytes, here 2 * 8 = 16 bits, and the next call goes
  // on from there to the digest of "abc".
  md5_update_and_finish(ctx, "ab", 2, nullptr);
  EXPECT_EQ(ctx.bits[0], 16u);
  std::uint8_t d[16];
  md5_update_and_finish(ctx, "c", 1, d);
  EXPECT_EQ(to_hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  const md5_context zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// Owns a temporary file filled with data and rewound, so reading starts at the first byte.
struct temp_stream {
  file_ptr f{std::tmpfile()};
  explicit temp_stream(const bytes& data) {
    std::fwrite(data.data(), 1, data.size(), f.get());
    std::rewind(f.get());
  }
};

TEST(Md5, StreamPrefixLimits) {
  const bytes data = pattern(5000);
  struct row {
    std::uint32_t limit;
    std::size_t digested;
  };
  // The second number is what should be digested: the limit, or the whole stream when it is
  // shorter, as with 100000 against 5000. Running out early is not an error, since the status is
  // still 0.
  for (const row r : {row{0, 0}, row{1, 1}, row{1024, 1024}, row{1500, 1500}, row{2048, 2048},
                      row{5000, 5000}, row{100000, 5000}}) {
    temp_stream s(data);
    md5_context ctx;
    EXPECT_EQ(md5_of_stream_prefix(ctx, s.f.get(), r.limit), 0);
    std::uint8_t d[16];
    md5_final(d, ctx);
    EXPECT_EQ(to_hex(d, 16),
              digest_split(bytes(data.begin(), data.begin() + static_cast<long>(r.digested)), 0))
        << "limit " << r.limit;
  }
}

// Prefixes past 64 KiB (and past the 16 bits a count might have been kept in), from a
// position inside the stream, against an independent digest of exactly those bytes.
TEST(Md5, StreamPrefixBeyond64KiBCoversExactlyThePrefix) {
  gcry_check_version(nullptr);
  // Not periodic: a digest of the right length from the wrong place must differ.
  std::mt19937 rng(std::random_device{}());
  bytes data(200003);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(rng());
  }
  // 200003 - 17 is 199986, so the largest limit ends exactly at the end of the stream.
  const long start = 17;
  for (const std::uint32_t limit : {65535u, 65536u, 65537u, 70001u, 131072u, 131073u, 199986u}) {
    temp_stream s(data);
    std::fseek(s.f.get(), start, SEEK_SET);
    md5_context ctx;
    EXPECT_EQ(md5_of_stream_prefix(ctx, s.f.get(), limit), 0);
    std::uint8_t d[16];
    md5_final(d, ctx);
    std::uint8_t want[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, want, data.data() + start, limit);
    EXPECT_EQ(to_hex(d, 16), to_hex(want, 16)) << "limit " << limit;
  }
}

TEST(Md5, StreamDigestStartsAtTheCurrentPosition) {
  const bytes data = pattern(3000);
  temp_stream s(data);
  // The first 100 bytes are skipped and must not enter the digest, which covers the other 2900.
  std::fseek(s.f.get(), 100, SEEK_SET);
  md5_context ctx;
  md5_of_stream(ctx, s.f.get());
  std::uint8_t d[16];
  md5_final(d, ctx);
  EXPECT_EQ(to_hex(d, 16), digest_split(bytes(data.begin() + 100, data.end()), 0));
}

TEST(Md5, FileDigestAndMissingFile) {
  // A name of its own: tests run in parallel, and other runs may share /tmp.
  char unique[] = "/tmp/qexmd5XXXXXX";
  // mkstemp writes the chosen letters over the X's, so the name has to be a writable array. It
  // also creates the file; just the name is needed afterwards.
  const int fd = ::mkstemp(unique);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string name = unique;
  const bytes data = pattern(2500);
  {
    // The inner block closes the file, which flushes it before md5_of_file opens it by name.
    file_ptr f(std::fopen(name.c_str(), "wb"));
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f.get());
  }
  md5_context ctx;
  ASSERT_EQ(md5_of_file(ctx, name.c_str()), 0);
  std::uint8_t d[16];
  md5_final(d, ctx);
  EXPECT_EQ(to_hex(d, 16), digest_split(data, 0));
  std::remove(name.c_str());

  // A missing file is a status for the caller to report: nothing is printed here.
  file_ptr messages(std::tmpfile());
  std::FILE* saved = run.message_stream;
  run.message_stream = messages.get();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  md5_context untouched;
  // The fill makes any write to the context visible: a failed open must leave it as it was.
  std::memset(&untouched, 0x5a, sizeof untouched);
  const int status = md5_of_file(untouched, name.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Restored before the checks, so that later messages do not go to the temporary file.
  run.message_stream = saved;
  EXPECT_EQ(status, MD5_FILE_UNREADABLE);
  md5_context pattern_ctx;
  std::memset(&pattern_ctx, 0x5a, sizeof pattern_ctx);
  EXPECT_EQ(std::memcmp(&untouched, &pattern_ctx, sizeof untouched), 0);
  EXPECT_EQ(std::ftell(messages.get()), 0L);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// The digests of a signed file read it whole: the user's break ends them between pieces.
TEST(Md5, StreamDigestsStopAtABreakRequest) {
  file_ptr f(std::tmpfile());
  ASSERT_NE(f, nullptr);
  const bytes data = pattern(3 * 65536);
  std::fwrite(data.data(), 1, data.size(), f.get());
  const std::function<void()> digests[] = {
      [&] {
        std::rewind(f.get());
        md5_context ctx;
        md5_of_stream(ctx, f.get());
      },
      [&] {
        // Both digests share one file, so each rewinds it first. The limit is the full size,
        // leaving the break as what ends the reading early.
        std::rewind(f.get());
        md5_context ctx;
        (void)md5_of_stream_prefix(ctx, f.get(), static_cast<std::uint32_t>(data.size()));
      },
  };
  for (std::size_t i = 0; i < std::size(digests); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(test::with_break_pending(digests[i]), test::BREAK_ENDED_IT);
  }
}

}  // namespace
}  // namespace qex
