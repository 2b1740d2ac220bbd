/*
 * Covers the recognition of already compressed files by their first bytes, and the packets that
 * squish_file writes and decompress_packet expands. Recognition yields an index into a format
 * table, where the order matters because the first fitting entry decides. Failures come in two
 * layers: the codec reports on stderr, the packet code on the message stream, and stage_exit_code
 * turns a failure into the exit code of the run. The packet tests work with files in a scratch
 * directory and compare whole contents.
 */
#include "message/compressed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/raii.h"
#include "support/scratch.h"

#include <unistd.h>

namespace qex {
namespace {

// The leading bytes of a file, possibly fewer than COMPRESSED_HEAD_SIZE, and the table index
// expected for them, or -1 for none.
struct signature_case {
  std::vector<std::uint8_t> head;
  int index;
};

TEST(CompressedSignature, TableOrderAndTheByteTwoMarks) {
  // The marks of the form -lh5- start at byte 2, after two bytes that are not compared. Index 10
  // takes -lh5- and index 11 the other accepted ones, such as -lz4- and -lh1-; the closing dash is
  // required, so -lz4+ is refused. The byte 0x1a alone decides nothing: 0x0b after it gives 8, and
  // HP% gives 9.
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
    // Cleared for each case, so no bytes of the previous one remain behind a short head.
    std::uint8_t head[COMPRESSED_HEAD_SIZE] = {};
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.head.empty()) {
      std::memcpy(head, c.head.data(), c.head.size());
    }
    EXPECT_EQ(compressed_signature(head), c.index) << "case " << (&c - cases.data());
  }
  // Ties the indices above to names and extensions, so reordering the table without adapting the
  // callers' expectations fails here.
  EXPECT_STREQ(compressed_format_at(6).name, "gzip");
  EXPECT_STREQ(compressed_format_at(6).extension, ".gz");
  EXPECT_STREQ(compressed_format_at(10).extension, ".lha");
  EXPECT_STREQ(compressed_format_at(11).name, "Lharc");
  EXPECT_STREQ(compressed_format_at(0).extension, ".zip");
}

// The codec only reports what went wrong; the packet code says it and gives the failure
// the exit code it ends the run with.
TEST(CompressedPacket, CodecFailuresCarryTheirExitCodes) {
  file_ptr in(std::tmpfile());
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), in.get()), data.size());
  file_ptr out(std::fopen("/dev/null", "rb"));  // every write fails
  // Without a buffer each write reaches the descriptor at once and fails there, instead of being
  // accepted and failing at a later flush.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_compressed_packet(in.get(), out.get()), COMPRESSION_CODEC_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nCompression/decompression error\n");

  // Codes that name a specific cause override the stage's own exit code given as second argument:
  // a lack of memory ends as OUT_OF_MEMORY even in the encryption stage. The plain -1 carries no
  // cause, so the stage's code is returned.
  EXPECT_EQ(stage_exit_code(COMPRESSION_CODEC_FAILED, exit_code::PK_ENCRYPT_FAILED),
            exit_code::COMPRESS_FAILED);
  EXPECT_EQ(stage_exit_code(COMPRESSION_NO_MEMORY, exit_code::PK_ENCRYPT_FAILED),
            exit_code::OUT_OF_MEMORY);
  EXPECT_EQ(stage_exit_code(DECOMPRESSION_WRITE_FAILED, exit_code::DECOMPRESS_FAILED),
            exit_code::FILE_USE);
  EXPECT_EQ(stage_exit_code(-1, exit_code::PK_ENCRYPT_FAILED), exit_code::PK_ENCRYPT_FAILED);
}

TEST(CompressedSignature, CompressibilityOfFiles) {
  // A file that cannot be opened counts as compressible.
  EXPECT_TRUE(is_compressible("/nonexistent/qex-file"));
  char name[] = "/tmp/qexcmpXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Eight bytes: the four of the zip mark and four more that play no part in the match.
  ASSERT_EQ(write(fd, "PK\x03\x04rest", 8), 8);
  close(fd);
  EXPECT_FALSE(is_compressible(name));
  std::remove(name);
}

}  // namespace
}  // namespace qex

namespace qex {
namespace {

using test::bytes;
using test::read_bytes;
using test::to_bytes;
using test::write_bytes;

class CompressedPacketTest : public test::scratch_test {};

TEST_F(CompressedPacketTest, SquishedPacketsExpandToTheInput) {
  bytes data;
  for (int i = 0; i < 5000; ++i) {
    // The number repeats after 97 lines, which gives the compressor long matches and makes the
    // bound of a quarter of the input easy to meet.
    const std::string line = "line " + std::to_string(i % 97) + " of the letter\r\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  write_bytes(path("in"), data);
  ASSERT_EQ(squish_file(path("in").c_str(), path("z").c_str()), 0);
  const bytes packet = read_bytes(path("z"));
  ASSERT_GT(packet.size(), 2u);
  // 0xa3 is type 8 with length form 3, so the packet has no length field and runs to the end of
  // the file; the next byte names the algorithm.
  EXPECT_EQ(packet[0], 0xa3);
  EXPECT_EQ(packet[1], 0x01);
  EXPECT_LT(packet.size(), data.size() / 4);
  // Success is 1 here but 0 for squish_file, so the two results must not be tested the same way.
  ASSERT_EQ(decompress_packet(path("z").c_str(), path("out").c_str()), 1);
  EXPECT_EQ(read_bytes(path("out")), data);
}

TEST_F(CompressedPacketTest, EmptyInputGivesTheBareHeaderWhichDoesNotExpand) {
  write_bytes(path("in"), {});
  ASSERT_EQ(squish_file(path("in").c_str(), path("z").c_str()), 0);
  // No compressed block follows the two header bytes, so expanding the packet runs out of input at
  // once and counts as damage.
  EXPECT_EQ(read_bytes(path("z")), (bytes{0xa3, 0x01}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(decompress_packet(path("z").c_str(), path("out").c_str()), -1);
  // Both layers speak: the codec names the cause on stderr, and the packet code prints its general
  // message on the message stream.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected end"), std::string::npos);
  EXPECT_NE(messages().find("Decompression error.  Probable corrupted input."), std::string::npos);
}

TEST_F(CompressedPacketTest, RefusesWrongTagsAlgorithmsAndDamage) {
  write_bytes(path("in"), to_bytes(std::string(3000, 'q') + "tail"));
  ASSERT_EQ(squish_file(path("in").c_str(), path("z").c_str()), 0);
  const bytes good = read_bytes(path("z"));

  struct bad_case {
    const char* what;
    bytes packet;
    const char* message;
  };
  // Each damaged packet is a copy of the good one with a single change, so the message can be
  // traced to that change.
  bytes algorithm2 = good;
  algorithm2[1] = 2;
  // One missing byte at the end is enough; a stream that stops before its end is refused even
  // though most of it expands.
  bytes cut(good.begin(), good.end() - 1);
  bytes broken = good;
  broken[2] ^= 0xff;  // block type bits of the first block
  bytes not_tag = good;
  not_tag[0] = 0xa6;
  const std::vector<bad_case> cases = {
      {"algorithm 2", algorithm2, "Unrecognized compression algorithm."},
      {"truncated", cut, "Decompression error.  Probable corrupted input."},
      {"corrupt", broken, "Decompression error.  Probable corrupted input."},
      {"other tag", not_tag, "Bad or missing CTB_COMPRESSED byte."},
      {"empty", {}, "Bad or missing CTB_COMPRESSED byte."},
      {"no algorithm", {0xa3}, "Unrecognized compression algorithm."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path("bad"), c.packet);
    // Discards the text left by the previous case, so that the search below cannot find an older
    // message.
    messages();
    testing::internal::CaptureStderr();
    EXPECT_EQ(decompress_packet(path("bad").c_str(), path("out").c_str()), -1);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_NE(messages().find(c.message), std::string::npos);
  }
  // A missing input is reported by each function in its own words and gives -1 in both.
  EXPECT_EQ(squish_file(path("missing").c_str(), path("z2").c_str()), -1);
  EXPECT_NE(messages().find("Can't open file"), std::string::npos);
  EXPECT_EQ(decompress_packet(path("missing").c_str(), path("out").c_str()), -1);
  EXPECT_NE(messages().find("Can't open compressed file"), std::string::npos);
}

}  // namespace
}  // namespace qex
