/*
 * Exercises the packet header functions by writing headers to temporary files, comparing the raw
 * bytes and reading the same bytes back. The tag predicates and the version check run over all 256
 * byte values, so no tag or version can change class unnoticed. The version and field checks
 * report on run.message_stream, which is shared state, so message_capture redirects it to a
 * temporary file for as long as the object lives. The last test covers reading the first bytes of
 * a file that is missing or shorter than the buffer.
 */
#include "keys/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/process_state.h"
#include "base/raii.h"

namespace qex {
namespace {

using bytes = std::vector<std::uint8_t>;

// Rewinds first, so the caller's position does not matter, but leaves the stream at its end;
// rewind again before reading from it.
bytes contents(std::FILE* f) {
  bytes out;
  std::rewind(f);
  // An int keeps the byte 0xff, which several expected headers contain, apart from EOF.
  int c;
  while ((c = std::getc(f)) != EOF) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

// Captures what a check prints on the message stream.
class message_capture {
 public:
  message_capture() : m_file(std::tmpfile()), m_saved(run.message_stream) {
    run.message_stream = m_file.get();
  }
  // The destructor body runs before m_file is destroyed, so the message stream is back in place
  // while the temporary file still exists.
  ~message_capture() { run.message_stream = m_saved; }
  // Returns everything printed since construction; nothing is cleared between calls.
  std::string text() {
    std::fflush(m_file.get());
    bytes b = contents(m_file.get());
    return {b.begin(), b.end()};
  }

 private:
  file_ptr m_file;
  std::FILE* m_saved;
};

struct header_case {
  int type;
  std::uint32_t length;
  bool long_form;
  bytes expected;
};

TEST(PacketHeader, WritesTheShortestFormAndReadsItBack) {
  // The lengths sit on both sides of each change of form: 255 and 256, 65535 and 65536. A tag is
  // 0x80, plus the type shifted left by 2, plus the form; type 11 with form 0 gives 0x80 + 0x2c =
  // 0xac. The long form takes four bytes even for length 0.
  const std::vector<header_case> cases = {
      {PKT_LITERAL, 255, false, {0xac, 0xff}},
      {PKT_LITERAL, 256, false, {0xad, 0x01, 0x00}},
      {PKT_LITERAL, 65535, false, {0xad, 0xff, 0xff}},
      {PKT_LITERAL, 65536, false, {0xae, 0x00, 0x01, 0x00, 0x00}},
      {PKT_CONVENTIONAL, 256, true, {0xa6, 0x00, 0x00, 0x01, 0x00}},
      {PKT_CONVENTIONAL, 0, true, {0xa6, 0, 0, 0, 0}},
      {PKT_SIGNATURE, 0, false, {0x88, 0x00}},
      {PKT_PUBLIC_KEY_ENCRYPTED, 0xffffffffu, false, {0x86, 0xff, 0xff, 0xff, 0xff}},
      {PKT_PUBLIC_KEY_ENCRYPTED, 0xfffffffeu, false, {0x86, 0xff, 0xff, 0xff, 0xfe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    file_ptr f(std::tmpfile());
    write_packet_header(f.get(), c.type, c.length, c.long_form);
    EXPECT_EQ(contents(f.get()), c.expected);
    EXPECT_EQ(packet_header_size(c.length, c.long_form), c.expected.size());

    std::rewind(f.get());
    const auto tag = static_cast<std::uint8_t>(std::getc(f.get()));
    EXPECT_EQ(tag_type(tag), c.type);
    // Starts at 1, a length that no case uses, so a reader that leaves it unset fails the
    // comparison below.
    std::uint32_t length = 1;
    // All-ones lengths are lengths, not error codes.
    EXPECT_EQ(read_packet_length(tag, f.get(), length), LENGTH_OK);
    EXPECT_EQ(length, c.length);
  }
}

TEST(PacketHeader, LengthFormThreeAndShortFields) {
  file_ptr f(std::tmpfile());
  std::fputs("\x01\x02", f.get());
  std::rewind(f.get());
  std::uint32_t length = 7;
  // Form 3 reads nothing: the body runs to the end of the file.
  EXPECT_EQ(read_packet_length(0xa3, f.get(), length), LENGTH_TO_END);
  EXPECT_EQ(std::ftell(f.get()), 0);
  EXPECT_EQ(read_packet_length(0xa7, f.get(), length), LENGTH_TO_END);
  // A 4-byte field with 2 bytes left.
  EXPECT_EQ(read_packet_length(0xa6, f.get(), length), LENGTH_SHORT);
  std::rewind(f.get());
  // Form 1 is a two-byte field with the high byte first, so 01 02 reads as 258.
  EXPECT_EQ(read_packet_length(0xa5, f.get(), length), LENGTH_OK);
  EXPECT_EQ(length, 0x0102u);
}

TEST(PacketTag, KnownTagsAreTheMessageAndKeyTypes) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const int type = (b >> 2) & 0x1f;
    const bool message_type = type == 1 || type == 2 || type == 5 || type == 6 || type == 8 ||
                              type == 9 || type == 10 || type == 11;
    // The high bit is required as well: 0x2c holds type 11 in its type bits but is below 0x80, so
    // it is no tag.
    EXPECT_EQ(is_known_tag(byte), b >= 0x80 && message_type) << b;
    EXPECT_EQ(is_tag(byte), b >= 0x80);
  }
  EXPECT_FALSE(is_known_tag(0xb4));  // user ID
  EXPECT_EQ(make_tag(PKT_COMPRESSED, LENGTH_NONE), 0xa3);
  EXPECT_EQ(length_form(0xa6), LENGTH_4);
}

TEST(PacketChecks, VersionBytesAndExactFields) {
  const std::string unsupported =
      "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n";
  for (int v = 0; v < 256; ++v) {
    // A new capture for each value, because text() accumulates.
    message_capture cap;
    const int rc = check_version_byte(static_cast<std::uint8_t>(v));
    EXPECT_EQ(rc, v == 2 || v == 3 ? 0 : 1) << v;
    EXPECT_EQ(cap.text(), rc == 0 ? "" : unsupported);
  }
  message_capture cap;
  EXPECT_EQ(check_exact(1, 1), 0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(check_exact(2, 1), 1);
  EXPECT_EQ(cap.text(), unsupported);
}

TEST(PacketChecks, ReadFileHead) {
  // Filled with nines so that the zeros expected after the three file bytes can only come from
  // read_file_head.
  std::uint8_t head[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(read_file_head("/nonexistent/qex-head", head, sizeof head), -1);
  char name[] = "/tmp/qexheadXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\xa6\x01\x02", 3), 3);
  close(fd);
  EXPECT_EQ(read_file_head(name, head, sizeof head), 3);
  EXPECT_EQ(bytes(head, head + 8), (bytes{0xa6, 1, 2, 0, 0, 0, 0, 0}));
  std::remove(name);
}

}  // namespace
}  // namespace qex
