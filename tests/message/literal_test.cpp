/*
 * Packs data into literal packets with make_literal, opens them again with strip_literal, and
 * checks both the raw bytes and what comes back. The packets made here hold a tag, a length, the
 * mode letter, a name length, the name, four zero bytes and the data, so a body is 6 bytes plus
 * name plus data. Other tests hand strip_literal packets built by hand or cut short, and expect -1
 * for the bad ones. Text caught by messages() is shared between the calls of a test, so each check
 * of it must directly follow the operation it is about.
 */
#include "message/literal.h"

#include <random>

#include "keys/packet.h"
#include "support/scratch.h"

namespace qex {
namespace {

using test::bytes;
using test::read_bytes;
using test::to_bytes;
using test::write_bytes;

class LiteralTest : public test::scratch_test {};

TEST_F(LiteralTest, EmptyBinaryFileHasTheExactLayout) {
  write_bytes(path("in"), {});
  ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', "a.txt"), 0);
  // The length 11 is 1 for the mode, 1 for the name length, 5 for the name, 4 for the zero bytes
  // and 0 for the data.
  EXPECT_EQ(read_bytes(path("lit")),
            (bytes{0xac, 11, 'b', 5, 'a', '.', 't', 'x', 't', 0, 0, 0, 0}));
}

TEST_F(LiteralTest, BinaryRoundTripKeepsNameModeAndBytes) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // With 6 bytes of fields and a 14-character name the bodies are 21, 263, 270 and 70020 bytes,
  // which need lengths of one, two, two and four bytes.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{243}, std::size_t{250}, std::size_t{70000}}) {
    bytes data(size);
    for (auto& b : data) {
      b = static_cast<std::uint8_t>(rng());
    }
    write_bytes(path("in"), data);
    ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', "dir\\report.bin"), 0);
    const bytes lit = read_bytes(path("lit"));
    // Shortest length form for the known length.
    const std::size_t body = 6 + 14 + size;
    EXPECT_EQ(lit.size(), body + packet_header_size(static_cast<std::uint32_t>(body), false));
    std::string name = "x";
    char mode = 0;
    ASSERT_EQ(strip_literal(path("lit").c_str(), path("out").c_str(), &name, &mode), 0);
    EXPECT_EQ(read_bytes(path("out")), data);
    // The backslash given to make_literal comes back as a slash.
    EXPECT_EQ(name, "dir/report.bin");
    EXPECT_EQ(mode, 'b');
  }
}

TEST_F(LiteralTest, TextIsStoredCanonicallyBehindAFourByteLength) {
  write_bytes(path("in"), to_bytes("one\ntwo \r\nthree"));
  ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 't', "t.txt"), 0);
  const bytes lit = read_bytes(path("lit"));
  // The bare LF gains a CR, the CRLF already there is not doubled, the space before it stays, and
  // no line end is added after the last line.
  const std::string stored = "one\r\ntwo \r\nthree";
  // Tag 0xae announces four length bytes. The stored text has 16 bytes, so the lowest of them is 6
  // + 5 + 16 = 27.
  bytes expected = {0xae, 0,   0,   0,   static_cast<std::uint8_t>(6 + 5 + stored.size()),
                    't',  5,   't', '.', 't',
                    'x',  't', 0,   0,   0,
                    0};
  expected.insert(expected.end(), stored.begin(), stored.end());
  EXPECT_EQ(lit, expected);

  char mode = 0;
  ASSERT_EQ(strip_literal(path("lit").c_str(), path("out").c_str(), nullptr, &mode), 0);
  EXPECT_EQ(mode, 't');
  // Both line ends come back as a bare LF, so the CR of the input is lost: 15 bytes went in and 14
  // come out.
  EXPECT_EQ(read_bytes(path("out")), to_bytes("one\ntwo \nthree"));
}

TEST_F(LiteralTest, LongNamesAreCutOrIgnored) {
  write_bytes(path("in"), to_bytes("x"));
  const std::string long_name(100, 'n');
  ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', long_name.c_str()), 0);
  // Index 3 is the name length only while the packet length takes one byte, as it does here: 6 +
  // 87 + 1 = 94.
  EXPECT_EQ(read_bytes(path("lit"))[3], LITERAL_NAME_MAX);
  // Starts non-empty, so the check for an empty name shows that strip_literal clears it.
  std::string name = "x";
  char mode = 0;
  // 87 characters are stored, but names of 64 or more are not taken on reading.
  ASSERT_EQ(strip_literal(path("lit").c_str(), path("out").c_str(), &name, &mode), 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(read_bytes(path("out")), to_bytes("x"));
  // The 63 must run first: it leaves a name behind that the 64 then has to clear.
  for (std::size_t n : {std::size_t{63}, std::size_t{64}}) {
    const std::string nm(n, 'a');
    ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', nm.c_str()), 0);
    ASSERT_EQ(strip_literal(path("lit").c_str(), path("out").c_str(), &name, &mode), 0);
    EXPECT_EQ(name, n == 63 ? nm : "");
    EXPECT_EQ(read_bytes(path("out")), to_bytes("x"));
  }
}

struct read_case {
  const char* what;
  bytes packet;
  int result;
  std::string data;  // written when result is 0
  // Looked for anywhere in the text said; an empty string matches whatever was said.
  const char* message;
};

TEST_F(LiteralTest, ReadsOldTypesLengthFormsAndRefusesBadOnes) {
  const std::string unsupported =
      "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n";
  // Lengths are worked by hand. In the second case 11 is 1 + 1 + 3 + 4 + 2, so the data is "ab"
  // and the "c" behind it must stay unread. The mode x packet is complete at 6 bytes, so only its
  // mode can be the reason for refusal.
  const std::vector<read_case> cases = {
      // The older type counts only the data in its length.
      {"type 10", {0xa8, 3, 'b', 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}, 0, "abc", ""},
      {"type 11, 3-byte name",
       {0xac, 11, 'b', 3, 'n', 'm', 'e', 0, 0, 0, 0, 'a', 'b', 'c'},
       0,
       "ab",
       ""},
      {"form 3 runs to the end", {0xaf, 'b', 1, 'n', 0, 0, 0, 0, 'x', 'y', 'z'}, 0, "xyz", ""},
      {"mode x", {0xac, 6, 'x', 0, 0, 0, 0, 0}, -1, "", unsupported.c_str()},
      {"local binary",
       {0xac, 10, 'l', 0, 'A', 'B', 'C', 'D'},
       -1,
       "",
       "\n\aUnrecognised local binary type ABCD\n"},
      {"not literal", {0xa6, 0}, -1, "", "is not a literal plaintext file."},
      {"length past the end", {0xac, 20, 'b', 0, 0, 0, 0, 0, 'a'}, -1, "", "cut short"},
      {"length below the fields", {0xac, 3, 'b', 0, 0, 0, 0, 0, 'a'}, -1, "", "cut short"},
      {"cut in the name", {0xac, 10, 'b', 5, 'a'}, -1, "", "cut short"},
      {"cut in the length", {0xad, 1}, -1, "", "cut short"},
      {"empty", {}, -1, "", "is not a literal plaintext file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the output of an earlier case could be taken for this one's.
    std::remove(path("out").c_str());
    write_bytes(path("lit"), c.packet);
    char mode = 0;
    std::string name;
    // Drops the text of earlier cases, so that said holds this case's alone.
    messages();
    EXPECT_EQ(strip_literal(path("lit").c_str(), path("out").c_str(), &name, &mode), c.result);
    const std::string said = messages();
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    if (c.result == 0) {
      EXPECT_EQ(read_bytes(path("out")), to_bytes(c.data));
    } else {
      // Nothing half-written is left for a refused packet.
      EXPECT_FALSE(std::filesystem::exists(path("out")) && !std::filesystem::is_empty(path("out")));
    }
  }
}

TEST_F(LiteralTest, EveryTruncationIsRefused) {
  write_bytes(path("in"), to_bytes("some data of the message"));
  ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', "f.txt"), 0);
  const bytes whole = read_bytes(path("lit"));
  // The packet has 37 bytes, 13 of them before the data. From a cut at 13 on, all the fields are
  // whole and only the length tells that data is missing.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    write_bytes(path("cut"), bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    char mode = 0;
    EXPECT_EQ(strip_literal(path("cut").c_str(), path("out").c_str(), nullptr, &mode), -1)
        << "cut at " << cut;
  }
}

TEST_F(LiteralTest, OpenFailures) {
  char mode = 0;
  EXPECT_EQ(make_literal(path("missing").c_str(), path("lit").c_str(), 'b', nullptr), -1);
  EXPECT_NE(messages().find("Can't open input plaintext file"), std::string::npos);
  // The input now exists, so the next failure can come only from the output path.
  write_bytes(path("in"), to_bytes("x"));
  EXPECT_EQ(make_literal(path("in").c_str(), path("no/such/dir").c_str(), 'b', nullptr), -1);
  EXPECT_NE(messages().find("Can't create plaintext file"), std::string::npos);
  ASSERT_EQ(make_literal(path("in").c_str(), path("lit").c_str(), 'b', nullptr), 0);
  EXPECT_EQ(strip_literal(path("lit").c_str(), path("no/such/dir").c_str(), nullptr, &mode), -1);
  EXPECT_NE(messages().find("Can't create plaintext file"), std::string::npos);
}

// The stream forms work at the streams' positions: the data is read from where the input
// stands, the packet goes after what the output already holds (the text form's length
// is written back at the packet's own start, not at the start of the file), and
// strip_literal reads the packet from where it begins, up to its length.
TEST_F(LiteralTest, StreamFormsWorkAtTheStreamPositions) {
  struct stream_case {
    char mode;
    std::size_t before;  // bytes already in the output
  };
  const std::string skipped = "not part of it:";
  const std::string data = "line one\nline two\n";
  for (const auto c :
       {stream_case{'b', 0}, stream_case{'b', 7}, stream_case{'t', 0}, stream_case{'t', 7}}) {
    SCOPED_TRACE(std::string(1, c.mode) + " after " + std::to_string(c.before));
    const file_ptr in = test::stream_with(skipped + data);
    ASSERT_EQ(std::fseek(in.get(), static_cast<long>(skipped.size()), SEEK_SET), 0);
    const std::string before(c.before, 'P');
    const file_ptr out = test::stream_with(before);
    ASSERT_EQ(std::fseek(out.get(), 0, SEEK_END), 0);

    ASSERT_EQ(make_literal(in.get(), out.get(), c.mode, "dir\\letter.txt"), 0) << messages();
    // Lands right behind the packet only if make_literal leaves the output at the packet's end,
    // even after going back to write the text form's length. It also gives strip_literal bytes
    // that it must not take as data.
    std::fputs("TRAILER", out.get());
    const std::string written = test::stream_contents(out.get());
    EXPECT_EQ(written.substr(0, c.before), before);
    ASSERT_GT(written.size(), c.before);
    // The mask drops the two bits of the length form, so 0xac (binary) and 0xae (text) both pass.
    EXPECT_EQ(static_cast<std::uint8_t>(written[c.before]) & 0xfc, 0xac);

    ASSERT_EQ(std::fseek(out.get(), static_cast<long>(c.before), SEEK_SET), 0);
    const file_ptr plain(std::tmpfile());
    std::string name;
    char mode = 0;
    ASSERT_EQ(strip_literal(out.get(), plain.get(), "stream", &name, &mode), 0) << messages();
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(name, "dir/letter.txt");
    // The data has only bare LF line ends, so both modes must return it unchanged, without the
    // skipped prefix or the trailer.
    EXPECT_EQ(test::stream_contents(plain.get()), data);
  }
}

}  // namespace
}  // namespace qex
