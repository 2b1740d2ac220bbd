// Armor writer and reader on real files: round trips, the line format, part files,
// clear-signed text, e-mail damage the reader must undo, and damaged armor it must refuse.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "armor/armor_reader.h"
#include "armor/armor_writer.h"
#include "base/process_state.h"
#include "base/version.h"
#include "env/tempfiles.h"
#include "support/test_keys.h"

namespace qex {
namespace {

namespace fs = std::filesystem;

using bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care whether a file exists ask fs::exists first. Binary mode keeps CR LF as written, which the
// line-end tests depend on.
std::string slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces whatever the file held before. Binary mode matters: the mail and resume tests write CR
// and CR LF themselves and count bytes.
void spit(const std::string& name, std::string_view data) {
  std::ofstream f(name, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bytes random_bytes(std::size_t n, std::mt19937& rng) {
  bytes v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

// Splits at LF only, so a CR stays on its line. A final LF adds no extra element, but a blank line
// at the end does: "END\n" gives one element and "END\n\n" gives two, the last one empty. The
// part-file tests tell a closing blank line from none by this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    out.push_back(line);
  }
  return out;
}

// A fresh directory per test; messages are captured.
class ArmorFiles : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array. Both
  // directories are set after m_dir is known; with the output name "out" the first temporary file
  // is out.$00, which one test relies on. The seed is printed so that a failure on random data can
  // be tied to the run that produced it.
  void SetUp() override {
    char tmpl[] = "/tmp/qexarmXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    set_temp_dir(m_dir);
    set_output_dir(path("out"));
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    mutable_settings() = settings_state{};
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    m_rng.seed(seed);
  }
  // Temporaries go before the directory that holds them, and message_stream is pointed back at
  // stderr before m_messages is closed, so that nothing can write to a closed stream. Settings are
  // process-wide, so they are reset here as well as in SetUp.
  void TearDown() override {
    remove_all_temps();
    run.message_stream = stderr;
    std::fclose(m_messages);
    mutable_settings() = settings_state{};
    fs::remove_all(m_dir);
  }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  // Returns everything written since the stream was opened, not just the text since the last call.
  // The flush and rewind are needed to go from writing to reading, and reading up to EOF is what
  // lets the next message be written at the end without another seek. A test that must see one
  // case alone swaps in a new tmpfile.
  std::string messages() {
    std::fflush(m_messages);
    std::rewind(m_messages);
    std::string s;
    for (int c; (c = std::getc(m_messages)) != EOF;) {
      s.push_back(static_cast<char>(c));
    }
    return s;
  }

  std::string write_input(const bytes& data, const std::string& name = "in.qex") {
    spit(path(name), std::string(data.begin(), data.end()));
    return path(name);
  }

  // De-armors the block of name after the first `line` lines into "back.bin"; line
  // becomes the line number handed back and m_charset the block's Charset header.
  // Returns the status.
  int dearmor(const std::string& name, std::uint32_t& line) {
    const dearmor_result r = de_armor_file(name.c_str(), path("back.bin").c_str(), line);
    // Overwritten on failure too, so a test that starts again at the top of a file after a failed
    // call must set its line back to 0. Passing the value on unchanged continues with the next
    // block.
    line = r.line_number;
    m_charset = r.charset;
    return r.status;
  }

  // Temporary names are told by ".$" in the file name, as in out.$00. Only the top level of the
  // test directory is looked at.
  bool no_temporaries() const {
    for (const auto& e : fs::directory_iterator(m_dir)) {
      if (e.path().filename().string().find(".$") != std::string::npos) {
        return false;
      }
    }
    return true;
  }

  std::string m_dir;
  std::string m_charset;
  std::FILE* m_messages = nullptr;
  std::mt19937 m_rng;
};

TEST_F(ArmorFiles, RoundTripsOfManyLengthsKeepTheLineFormat) {
  // The lengths sit around the edges of the format: nothing at all, 1 to 3 bytes for the padding
  // forms, 47, 48 and 49 around one full line of 48 bytes, then exact multiples and long input.
  for (const std::size_t n : {0, 1, 2, 3, 47, 48, 49, 96, 1000, 200000}) {
    bytes data = random_bytes(n, m_rng);
    if (n > 0) {
      data[0] = 0xA6;  // not a key packet, so the label is MESSAGE
    }
    const std::string in = write_input(data);
    const std::string out = path("out.asc");
    // With 0 the output stays in one file however long it is; 200000 bytes make 4167 data lines
    // here.
    mutable_settings().armorlines = 0;
    ASSERT_EQ(armor_file(in.c_str(), out.c_str(), "in", nullptr, false), 0) << n;
    const auto lines = lines_of(slurp(out));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "-----BEGIN QEX MESSAGE-----");
    EXPECT_EQ(lines[1], std::string("Version: ") + QEX_RELEASE);
    EXPECT_EQ(lines[2], "");
    // Rounded up, so 0 bytes give 0 data lines, 48 give 1 and 49 give 2. The other 5 lines are
    // BEGIN, Version, blank, checksum and END.
    const std::size_t data_lines = (n + 47) / 48;
    ASSERT_EQ(lines.size(), data_lines + 5) << n;
    for (std::size_t i = 0; i < data_lines; ++i) {
      const std::size_t want = i + 1 < data_lines ? 64 : 4 * ((n - 48 * i + 2) / 3);
      EXPECT_EQ(lines[3 + i].size(), want) << n << " line " << i;
    }
    EXPECT_EQ(lines[lines.size() - 2][0], '=');
    EXPECT_EQ(lines.back(), "-----END QEX MESSAGE-----");

    std::uint32_t line = 0;
    ASSERT_EQ(dearmor(out, line), 0) << n << messages();
    EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end())) << n;
    // The line number handed back takes in the END line, so for a file holding a single block it
    // equals the count of all its lines.
    EXPECT_EQ(line, lines.size());
  }
  EXPECT_EQ(messages().find("lacks a checksum"), std::string::npos);
}

TEST_F(ArmorFiles, SmallInputsHaveTheirExactEncoding) {
  struct {
    bytes data;
    // The two-byte case by hand: FF EE is 111111 111110 1110, the last group filled with zeros to
    // 111000, so 63, 62 and 56, written "/", "+" and "4", then one "=" for the missing third byte.
    // It also covers the two characters of the alphabet that are neither letters nor digits.
    std::string line;
  } cases[] = {{{}, "=twTO"}, {{0x00}, "AA=="}, {{0xFF, 0xEE}, "/+4="}};
  for (const auto& c : cases) {
    const std::string in = write_input(c.data);
    const std::string out = path("small.asc");
    ASSERT_EQ(armor_file(in.c_str(), out.c_str(), "in", nullptr, false), 0);
    // Index 3 is the line after BEGIN, Version and the blank one. Empty input has no data line, so
    // there the checksum line itself is found at that place.
    EXPECT_EQ(lines_of(slurp(out))[3], c.line);
  }
}

TEST_F(ArmorFiles, KeyBlocksAreLabelledAndCommentIsWrittenWhenSet) {
  mutable_settings().comment = "from the test";
  struct {
    std::uint8_t first;
    // The label follows from the first byte of the data. 0x99 and 0x9A differ only in their two
    // lowest bits, the length form of the packet header, and must get the same label.
    const char* label;
  } cases[] = {{0x99, "PUBLIC KEY BLOCK"},
               {0x95, "SECRET KEY BLOCK"},
               {0x9A, "PUBLIC KEY BLOCK"},
               {0x85, "MESSAGE"}};
  for (const auto& c : cases) {
    const std::string in = write_input({c.first, 1, 2, 3});
    const std::string out = path("key.asc");
    ASSERT_EQ(armor_file(in.c_str(), out.c_str(), "in", nullptr, false), 0);
    const auto lines = lines_of(slurp(out));
    EXPECT_EQ(lines[0], std::string("-----BEGIN QEX ") + c.label + "-----");
    EXPECT_EQ(lines[2], "Comment: from the test");
    EXPECT_EQ(lines.back(), std::string("-----END QEX ") + c.label + "-----");
  }
}

TEST_F(ArmorFiles, AKeyBlockInOnePartIsListedBeforeItsArmor) {
  const auto alice = test::make_key(512, "Alice <alice@example.org>");
  test::append_public(path("keys.qex"), alice);
  const std::string keys = slurp(path("keys.qex"));
  ASSERT_EQ(armor_file(path("keys.qex").c_str(), path("keys.asc").c_str(), "keys", nullptr, true),
            0);
  const auto lines = lines_of(slurp(path("keys.asc")));
  ASSERT_GE(lines.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // line holds values that change with each generated key.
  EXPECT_EQ(lines[0].rfind("pub   512/", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("  Alice <alice@example.org>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "-----BEGIN QEX PUBLIC KEY BLOCK-----");
  // The listing is part of the armor file only.
  EXPECT_EQ(messages().find("Alice"), std::string::npos) << messages();
  std::uint32_t line = 0;
  // The listing and its blank line stand before BEGIN, where the reader skips text, so the block
  // must decode to the same bytes as without them.
  ASSERT_EQ(dearmor(path("keys.asc"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), keys);

  // Without the flag, and in parts, there is no listing.
  ASSERT_EQ(armor_file(path("keys.qex").c_str(), path("plain.asc").c_str(), "keys", nullptr, false),
            0);
  EXPECT_EQ(lines_of(slurp(path("plain.asc")))[0], "-----BEGIN QEX PUBLIC KEY BLOCK-----");
  // One line per part forces a split. How many parts there are depends on the size of the key, so
  // the check below stops at "PART 01/".
  mutable_settings().armorlines = 1;
  ASSERT_EQ(armor_file(path("keys.qex").c_str(), path("parts").c_str(), "keys", nullptr, true), 0);
  EXPECT_EQ(lines_of(slurp(path("parts.as1")))[0].rfind("-----BEGIN QEX MESSAGE, PART 01/", 0), 0u);
}

// The extension stays three characters long. A count below 10 keeps "as" and adds one digit; a
// count of two digits drops the "s" to make room, and small numbers are filled with a zero. The
// width comes from the count and not from the part's own number, so part 1 is "as1" of 5 but "a01"
// of 12.
TEST_F(ArmorFiles, PartFileNamesUseAsManyDigitsAsTheCount) {
  EXPECT_EQ(part_file_name("report.asc", 1, 5), "report.as1");
  EXPECT_EQ(part_file_name("report.asc", 5, 5), "report.as5");
  EXPECT_EQ(part_file_name("report.asc", 1, 12), "report.a01");
  EXPECT_EQ(part_file_name("report.asc", 12, 12), "report.a12");
  EXPECT_EQ(part_file_name("report.asc", 7, 99), "report.a07");
}

TEST_F(ArmorFiles, MultiPartOutputIsReassembledFromFilesOrOneFile) {
  mutable_settings().armorlines = 2;
  mutable_settings().comment = "c";
  // 247 bytes fill five lines of 48 and leave 7 bytes for a sixth; at 2 lines per part that makes
  // 3 parts. The name "msg" has no extension, so the part extension is simply added to it.
  const bytes data = random_bytes(48 * 5 + 7, m_rng);  // 6 lines: 3 parts
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("msg").c_str(), "in", nullptr, false), 0);
  EXPECT_NE(messages().find("Transport armor files: " + path("msg.as1") + ", " + path("msg.as2") +
                            ", " + path("msg.as3") + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("msg.as4")));

  const auto p1 = lines_of(slurp(path("msg.as1")));
  const auto p2 = lines_of(slurp(path("msg.as2")));
  const auto p3 = lines_of(slurp(path("msg.as3")));
  EXPECT_EQ(p1[0], "-----BEGIN QEX MESSAGE, PART 01/03-----");
  EXPECT_EQ(p1[1], std::string("Version: ") + QEX_RELEASE);
  EXPECT_EQ(p1[2], "Comment: c");
  EXPECT_EQ(p1[3], "");
  // Each part but the last ends in a blank line after END, so END is the next to last element
  // here. Version and Comment are written in part 1 alone; later parts go straight from BEGIN to
  // the blank line.
  EXPECT_EQ(p1[p1.size() - 2], "-----END QEX MESSAGE, PART 01/03-----");
  EXPECT_EQ(p1.back(), "");
  EXPECT_EQ(p2[0], "-----BEGIN QEX MESSAGE, PART 02/03-----");
  EXPECT_EQ(p2[1], "");
  EXPECT_EQ(p2.size(), 7u);  // BEGIN, blank, 2 data, checksum, END, blank
  ASSERT_EQ(p3.size(), 6u);  // no blank line after the last END
  EXPECT_EQ(p3[5], "-----END QEX MESSAGE, PART 03/03-----");

  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("msg.as1"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
  // That is 9 lines: BEGIN, Version, Comment, blank, two data lines, checksum, END and the closing
  // blank line. The reader opened msg.as2 and msg.as3 by itself, and their lines are not added.
  EXPECT_EQ(line, p1.size());  // only the lines of the first file count

  // The same parts pasted into one file, with text between them.
  spit(path("all.txt"), "Here it is:\n" + slurp(path("msg.as1")) + "-- \nnext mail\n" +
                            slurp(path("msg.as2")) + slurp(path("msg.as3")) + "bye\n");
  line = 0;
  ASSERT_EQ(dearmor(path("all.txt"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
  // Here all parts came from the one file, so the line number stands behind the third END and only
  // "bye" is left.
  EXPECT_FALSE(is_armor_file(path("all.txt").c_str(), line));
}

TEST_F(ArmorFiles, PartNumbersCarryIntoTheExtension) {
  mutable_settings().armorlines = 1;
  const bytes data = random_bytes(48 * 10, m_rng);  // 10 parts: r.a01 .. r.a10
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("r.asc").c_str(), "in", nullptr, false), 0);
  // The writer used two digits for all ten names. The renaming below needs this form, and r.a10 is
  // the one file that keeps its name.
  ASSERT_TRUE(fs::exists(path("r.a10")));
  // Named by hand as a mail user might: r.as1 .. r.as9, then r.a10.
  for (int k = 1; k <= 9; ++k) {
    fs::rename(path("r.a0" + std::to_string(k)), path("r.as" + std::to_string(k)));
  }
  std::uint32_t line = 0;
  // From r.as9 the reader must go on to r.a10: the digit 9 carries into the place of the "s".
  // Starting from r.a01 would not exercise that step.
  ASSERT_EQ(dearmor(path("r.as1"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
}

TEST_F(ArmorFiles, TooManyPartsRaisesArmorLines) {
  mutable_settings().armorlines = 1;
  // 150 full lines at one line per part would make 150 parts, more than two digits can number.
  // With 2 lines per part there are 75, named big.a01 to big.a75.
  const bytes data = random_bytes(48 * 150, m_rng);
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("big").c_str(), "in", nullptr, false), 0);
  // Raised for this output only: the setting stays as configured.
  EXPECT_EQ(settings.armorlines, 1);
  EXPECT_NE(messages().find("value for \"armorlines\" is too low, using 2\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(path("big.a75")));
  EXPECT_FALSE(fs::exists(path("big.a76")));
  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("big.a01"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
}

// A block as it arrives after mail: quoted lines around it, CR LF line ends, trailing
// blanks, '=' written as "=3D", no blank line after BEGIN.
TEST_F(ArmorFiles, MailDamageIsUndone) {
  const bytes data = random_bytes(100, m_rng);  // 3 lines, the last one padded
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("m.asc").c_str(), "in", nullptr, false), 0);
  auto lines = lines_of(slurp(path("m.asc")));
  // BEGIN, Version, blank, three data lines, checksum and END. The third data line carries 4
  // bytes, so it ends in padding, which the "=3D" damage below needs.
  ASSERT_EQ(lines.size(), 8u);
  std::string mail = "From: someone\r\n\r\n> earlier text\r\n> -----not armor\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (i == 1 || i == 2) {
      continue;  // no Version line, no blank line
    }
    // Stepping 3 characters on moves past the "=3D" just put in. Without that the search would
    // find the same '=' again and never end. The checksum line begins with '=' and is changed as
    // well.
    for (std::size_t p = 0; (p = l.find('=', p)) != std::string::npos; p += 3) {
      l.replace(p, 1, "=3D");
    }
    mail += l + "   \r\n";
  }
  mail += "> quoted reply\r\n";
  spit(path("mail.txt"), mail);
  ASSERT_TRUE(is_armor_file(path("mail.txt").c_str(), 0));
  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("mail.txt"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
  // Four lines of mail stand before BEGIN, and the block has 6 lines once Version and the blank
  // line are left out. The quoted reply after END is not counted.
  EXPECT_EQ(line, 4u + 6u);
}

TEST_F(ArmorFiles, SeveralBlocksAreTakenOneAfterAnother) {
  const bytes a = random_bytes(10, m_rng);
  const bytes b = random_bytes(70, m_rng);
  const std::string in_a = write_input(a, "a.qex");
  const std::string in_b = write_input(b, "b.qex");
  ASSERT_EQ(armor_file(in_a.c_str(), path("a.asc").c_str(), "a", nullptr, false), 0);
  ASSERT_EQ(armor_file(in_b.c_str(), path("b.asc").c_str(), "b", nullptr, false), 0);
  spit(path("two.txt"), "first:\n" + slurp(path("a.asc")) + "\nsecond:\n" + slurp(path("b.asc")));
  std::uint32_t line = 0;
  ASSERT_TRUE(is_armor_file(path("two.txt").c_str(), line));
  // The line number handed back by the first block is the starting point of the second call, so
  // the order of these calls decides which block is read.
  ASSERT_EQ(dearmor(path("two.txt"), line), 0);
  EXPECT_EQ(slurp(path("back.bin")), std::string(a.begin(), a.end()));
  ASSERT_TRUE(is_armor_file(path("two.txt").c_str(), line));
  ASSERT_EQ(dearmor(path("two.txt"), line), 0);
  EXPECT_EQ(slurp(path("back.bin")), std::string(b.begin(), b.end()));
  EXPECT_FALSE(is_armor_file(path("two.txt").c_str(), line));
}

// Going on from the place a block ended (its byte position) finds what skipping that
// many lines from the start finds, whatever the line ends; after a multi-part message
// the place is the end of its first file.
TEST_F(ArmorFiles, ResumingWhereABlockEndedFindsWhatSkippingItsLinesFinds) {
  const bytes a = random_bytes(100, m_rng);
  const bytes b = random_bytes(5, m_rng);
  ASSERT_EQ(armor_file(write_input(a, "a.qex").c_str(), path("a.asc").c_str(), "a", nullptr, false),
            0);
  ASSERT_EQ(armor_file(write_input(b, "b.qex").c_str(), path("b.asc").c_str(), "b", nullptr, false),
            0);
  // A clear-signed text, read past by its own reader, with an over-long line.
  spit(path("letter.txt"), "Dear Bob,\n- x\n" + std::string(150, 'y') + "\nlast");
  // The five bytes form one whole signature packet: the tag, a two-byte length of 2, and two bytes
  // of body. The reader refuses a clear-signed message whose signature block is anything else, so
  // arbitrary bytes would not do here.
  ASSERT_EQ(armor_file(write_input({0x89, 0x00, 0x02, 0xAB, 0xCD}, "sig.bin").c_str(),
                       path("c.asc").c_str(), "letter.txt", path("letter.txt").c_str(), false),
            0);
  const std::string text = "first:\n" + slurp(path("a.asc")) + "between\n\n" +
                           slurp(path("c.asc")) + slurp(path("b.asc")) + slurp(path("a.asc")) +
                           "after\n";
  // A lone CR counts as a line end too. Line numbers come out the same in all three forms while
  // byte offsets do not, as CR LF takes two bytes per line.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    std::string converted;
    for (const char c : text) {
      converted += c == '\n' ? end : std::string(1, c);
    }
    spit(path("many.txt"), converted);
    const std::string name = path("many.txt");
    std::uint32_t line = 0;
    armor_resume next;
    // The null entry stands for the clear-signed message. For it no bytes are given, and the test
    // only asks that both ways of reading agree. The cast gives all entries of the braced list one
    // type, without which the loop would not compile.
    for (const bytes* expected : {&a, static_cast<const bytes*>(nullptr), &b, &a}) {
      ASSERT_TRUE(is_armor_file(name.c_str(), line));
      ASSERT_TRUE(is_armor_file(name.c_str(), next));
      const dearmor_result by_line = de_armor_file(name.c_str(), path("l.bin").c_str(), line);
      const dearmor_result resumed = de_armor_file(name.c_str(), path("r.bin").c_str(), next);
      ASSERT_EQ(by_line.status, 0) << messages();
      ASSERT_EQ(resumed.status, 0) << messages();
      if (expected != nullptr) {
        EXPECT_EQ(slurp(path("l.bin")), std::string(expected->begin(), expected->end()));
      }
      EXPECT_EQ(slurp(path("r.bin")), slurp(path("l.bin")));
      EXPECT_EQ(resumed.line_number, by_line.line_number);
      EXPECT_EQ(resumed.offset, by_line.offset);
      // The place is the byte after that many lines.
      std::size_t at = 0;
      // Counts the offset independently of the reader, by stepping over as many line ends as the
      // reader says it has read.
      for (std::uint32_t i = 0; i < by_line.line_number; ++i) {
        at = converted.find(end, at) + end.size();
      }
      EXPECT_EQ(by_line.offset, static_cast<long>(at));
      // Both places move on together, one as a line number and one as the resume value taken from
      // the previous result, so an error in either shows at the next block.
      line = by_line.line_number;
      next = resumed.next();
    }
    EXPECT_FALSE(is_armor_file(name.c_str(), line));
    EXPECT_FALSE(is_armor_file(name.c_str(), next));
  }

  mutable_settings().armorlines = 1;
  const std::string in = write_input(random_bytes(48 * 3, m_rng));
  ASSERT_EQ(armor_file(in.c_str(), path("p.asc").c_str(), "in", nullptr, false), 0);
  const dearmor_result parts = de_armor_file(path("p.as1").c_str(), path("p.bin").c_str(), 0u);
  ASSERT_EQ(parts.status, 0) << messages();
  // The whole first file counts, including the blank line after END. The place handed back never
  // points into p.as2 or p.as3, and going on from it in p.as1 finds nothing more.
  EXPECT_EQ(parts.offset, static_cast<long>(slurp(path("p.as1")).size()));
  EXPECT_EQ(parts.line_number, lines_of(slurp(path("p.as1"))).size());
  EXPECT_FALSE(is_armor_file(path("p.as1").c_str(), parts.next()));
}

// A packet of exactly n parts' worth of lines (ARMORLINES x 48 bytes each) is split into
// n parts, not n and an empty one; a byte more takes one more part.
TEST_F(ArmorFiles, WholePartsOfDataGiveExactlyThatManyParts) {
  struct {
    int lines;
    std::size_t bytes;
    int parts;
  } cases[] = {
      {1, 48, 1},     {1, 48 * 3, 3},  {1, 48 * 3 + 1, 4},  {2, 96 * 2 - 1, 2},
      {2, 96 * 2, 2}, {3, 144 * 4, 4}, {3, 144 * 4 + 1, 5},
  };
  for (const auto& c : cases) {
    // Part files of the row before would be counted with this row's, as they share the same name,
    // so the directory is emptied first.
    for (const auto& e : fs::directory_iterator(m_dir)) {
      fs::remove(e.path());
    }
    // The expected count is the bytes divided by 48 times the lines, rounded up: 576 / 144 gives
    // exactly 4, and 577 gives 5.
    mutable_settings().armorlines = c.lines;
    const bytes data = random_bytes(c.bytes, m_rng);
    const std::string in = write_input(data);
    ASSERT_EQ(armor_file(in.c_str(), path("x.asc").c_str(), "in", nullptr, false), 0);
    int parts = 0;
    for (const auto& e : fs::directory_iterator(m_dir)) {
      // The prefix fits both the single file x.asc and the parts x.as1, x.as2 and so on. It holds
      // only while a row has fewer than 10 parts, since with more the names would begin with x.a0.
      parts += e.path().filename().string().rfind("x.as", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(parts, c.parts) << c.lines << " lines, " << c.bytes << " bytes";
    const std::string first = c.parts == 1 ? "x.asc" : "x.as1";
    ASSERT_TRUE(fs::exists(path(first))) << c.bytes;
    std::uint32_t line = 0;
    ASSERT_EQ(dearmor(path(first), line), 0) << c.bytes << messages();
    EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end())) << c.bytes;
  }
}

TEST_F(ArmorFiles, HeaderLabelsAreComparedByPrefix) {
  // A label is known when it is the beginning of one the reader knows: "Comm" passes as the start
  // of "Comment", but "Commentary" runs past it and is warned about. An unknown label is only a
  // warning. A line without a colon fails the block, and a line starting with a blank is accepted
  // after another header but not as the first one.
  struct {
    const char* headers;
    int result;
    const char* message;  // expected in the messages, or "" for none at all
  } cases[] = {
      {"Version: 1\nComm: a\nCharset: latin1\n", 0, ""},
      {"Version: 1\nCharset:\nComment: \n", 0, ""},  // empty values, blank after ':' gone
      {"Hash-Type: MD5\nX-Other: 1\n continued\n", 0,
       "Warning: Unrecognized ASCII armor header label \"Hash-Type:\" ignored.\n"},
      {"Commentary: long\n", 0, "Unrecognized ASCII armor header label \"Commentary:\""},
      {"Version 1\n", -1,
       "Invalid ASCII armor header line: \"Version 1\"\nASCII armor corrupted.\n"},
      {" leading: x\n", -1, "Invalid ASCII armor header line"},
  };
  for (const auto& c : cases) {
    std::fclose(m_messages);
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    // The checksum line is built by the writer from the same data.
    const std::string in = write_input({0, 1, 2});
    ASSERT_EQ(armor_file(in.c_str(), path("h.asc").c_str(), "in", nullptr, false), 0);
    auto lines = lines_of(slurp(path("h.asc")));
    // Each headers text ends its own last line, so the "\n" after it makes the blank line that
    // closes the header. Three bytes of input give one data line, at index 3, with the checksum
    // and END after it.
    const std::string text =
        lines[0] + "\n" + c.headers + "\n" + lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n";
    spit(path("h.txt"), text);
    // The stream is changed a second time because rows with no expected message compare the text
    // with "", and anything printed while armoring must not count.
    std::fclose(m_messages);
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    std::uint32_t line = 0;
    EXPECT_EQ(dearmor(path("h.txt"), line), c.result) << c.headers;
    // If there is no warning at all, the first find below gives npos, npos + 1 wraps to 0, and the
    // second search covers the whole text and again finds nothing.
    const std::string m = messages();
    if (*c.message == '\0') {
      EXPECT_EQ(m, "") << c.headers;
    } else {
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
    // The warning is given once per block.
    EXPECT_EQ(m.find("Unrecognized", m.find("Unrecognized") + 1), std::string::npos) << m;
  }
}

TEST_F(ArmorFiles, CharsetIsHandedBackPerBlockAndKeptTo16Characters) {
  const std::string in = write_input({0, 1, 2});
  ASSERT_EQ(armor_file(in.c_str(), path("c.asc").c_str(), "in", nullptr, false), 0);
  auto lines = lines_of(slurp(path("c.asc")));
  const std::string body = lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n";
  // Three blocks with the same body and different headers. The first has 26 letters as its
  // charset, of which "abcdefghijklmnop" are the 16 that are kept.
  spit(path("c.txt"), lines[0] + "\nCharset: abcdefghijklmnopqrstuvwxyz\n\n" + body + lines[0] +
                          "\n\n" + body + lines[0] + "\nCharset: koi8\nCharset: latin1\n\n" + body);
  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("c.txt"), line), 0);
  EXPECT_EQ(m_charset, "abcdefghijklmnop");
  ASSERT_TRUE(is_armor_file(path("c.txt").c_str(), line));
  // The next block has no Charset header: nothing is carried over from the first.
  ASSERT_EQ(dearmor(path("c.txt"), line), 0);
  EXPECT_EQ(m_charset, "");
  // Of two Charset headers the last one counts.
  ASSERT_EQ(dearmor(path("c.txt"), line), 0);
  EXPECT_EQ(m_charset, "latin1");
  EXPECT_FALSE(is_armor_file(path("c.txt").c_str(), line));
}

TEST_F(ArmorFiles, DamagedArmorIsRefusedWithItsMessage) {
  const bytes data = random_bytes(100, m_rng);
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("g.asc").c_str(), "in", nullptr, false), 0);
  const auto good = lines_of(slurp(path("g.asc")));  // BEGIN, Version, blank, 3 data, =, END
  ASSERT_EQ(good.size(), 8u);
  const auto join = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) {
      s += l + "\n";
    }
    return s;
  };
  auto flipped = good;
  // Puts another valid character in place, so the line still decodes and only the checksum can
  // tell.
  flipped[4][10] = flipped[4][10] == 'A' ? 'B' : 'A';
  auto bad_char = good;
  bad_char[4][10] = '*';
  auto long_line = good;
  // Makes a line of 84 characters, all of them valid. A line over the 64-character length is
  // reported in the same words as a bad character.
  long_line[4] += "ABCDEFGHIJKLMNOPQRST";
  auto bad_sum = good;
  // Three characters after '=' where a checksum has four, so the line is refused for its form
  // before any sum is compared.
  bad_sum[6] = "=abc";
  auto truncated = good;
  // Keeps BEGIN, Version, the blank line and the data, so the input stops where the checksum
  // should come.
  truncated.resize(6);
  struct {
    std::string text;
    int result;
    const char* message;
  } cases[] = {
      {join(flipped), -1, "ERROR: Bad ASCII armor checksum\n"},
      {join(bad_char), -1, "ERROR: Bad ASCII armor character, line 2.\n"},
      {join(long_line), -1, "ERROR: Bad ASCII armor character, line 2.\n"},
      {join(bad_sum), -1, "ERROR: Badly formed ASCII armor checksum, line 4.\n"},
      {join(truncated), -1, "ERROR: ASCII armor decode input ended unexpectedly!\n"},
      {"just text\nno armor\n", DEARMOR_NO_BEGIN, "ERROR: No ASCII armor `BEGIN' line!\n"},
      {good[0] + "\nVersion: 1\n", DEARMOR_HEADER_EOF, "ERROR: Hit EOF in header.\n"},
  };
  for (const auto& c : cases) {
    // A new stream for each case, so a message found below cannot be left over from an earlier
    // one.
    std::fclose(m_messages);
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    spit(path("bad.txt"), c.text);
    std::uint32_t line = 0;
    EXPECT_EQ(dearmor(path("bad.txt"), line), c.result) << c.message;
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    EXPECT_TRUE(no_temporaries());
  }
  std::uint32_t line = 0;
  EXPECT_EQ(de_armor_file(path("absent").c_str(), path("back.bin").c_str(), line).status,
            DEARMOR_NO_INPUT);
}

TEST_F(ArmorFiles, MissingAndMisorderedPartsAreReported) {
  mutable_settings().armorlines = 1;
  const bytes data = random_bytes(48 * 3, m_rng);
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("p.asc").c_str(), "in", nullptr, false), 0);
  const std::string p1 = slurp(path("p.as1"));
  const std::string p2 = slurp(path("p.as2"));
  const std::string p3 = slurp(path("p.as3"));

  fs::rename(path("p.as2"), path("p.hidden"));
  std::uint32_t line = 0;
  EXPECT_EQ(dearmor(path("p.as1"), line), -1);
  EXPECT_NE(messages().find("Can't find section 2.\n"), std::string::npos) << messages();

  spit(path("order.txt"), p1 + p3 + p2);
  line = 0;
  EXPECT_EQ(dearmor(path("order.txt"), line), -1);
  EXPECT_NE(messages().find("Sections out of order, expected part 2, got part 3\n"),
            std::string::npos)
      << messages();

  // A wrong checksum in part 1 fails the block, though decoding goes on.
  std::string bad1 = p1;
  // The first empty line ends the header, so two characters further on is the first data
  // character. The change swaps one base64 letter for another: the part still decodes, and only
  // its checksum is wrong.
  const std::size_t data_at = bad1.find("\n\n") + 2;
  bad1[data_at + 5] = bad1[data_at + 5] == 'Q' ? 'R' : 'Q';
  spit(path("sum.txt"), bad1 + p2 + p3);
  line = 0;
  EXPECT_EQ(dearmor(path("sum.txt"), line), -1);
  EXPECT_NE(messages().find("ERROR: Bad ASCII armor checksum in section 1.\n"), std::string::npos)
      << messages();
}

// A temporary copy (standard input under -f) has no part files: the names counted on from
// its own are other temporary names, and parts put there are not read.
TEST_F(ArmorFiles, ARegisteredTemporaryFileHasNoPartFiles) {
  mutable_settings().armorlines = 1;
  const bytes data = random_bytes(48 * 3, m_rng);
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("p.asc").c_str(), "in", nullptr, false), 0);
  temp_file copy = tempfile(TF_USE_TMP);
  ASSERT_TRUE(copy);
  // The test means something only with this name. The parts are then put at out.$01 and out.$02,
  // just where counting on from the copy's name would look for them.
  ASSERT_EQ(copy.name(), path("out.$00"));
  spit(copy.name(), slurp(path("p.as1")));
  spit(path("out.$01"), slurp(path("p.as2")));
  spit(path("out.$02"), slurp(path("p.as3")));
  std::uint32_t line = 0;
  EXPECT_EQ(dearmor(copy.name(), line), -1);
  EXPECT_NE(messages().find("Can't find section 2.\n"), std::string::npos) << messages();

  // The same text under a name of the user's is followed into its parts.
  spit(path("mine.$00"), slurp(path("p.as1")));
  spit(path("mine.$01"), slurp(path("p.as2")));
  spit(path("mine.$02"), slurp(path("p.as3")));
  line = 0;
  // Same text and same pattern of names, but this file is not registered as a temporary one, so
  // the reader counts on to mine.$01 and mine.$02.
  ASSERT_EQ(dearmor(path("mine.$00"), line), 0) << messages();
  EXPECT_EQ(slurp(path("back.bin")), std::string(data.begin(), data.end()));
}

TEST_F(ArmorFiles, ClearSignedTextIsWrittenEscapedAndRecoveredAsSigned) {
  const std::string long_dash = "-" + std::string(99, 'x');
  // Each line tests one rule: blanks at the end, "From " with a capital and without, lines that
  // begin with '-', a line of 100 characters, a CR LF end among LF ends, and a last line without
  // an end.
  const std::string text =
      "Dear Bob,  \nFrom here on\nfrom here on\n-- \n- x\n" + long_dash + "\r\nlast line, no end";
  spit(path("letter.txt"), text);
  const bytes sig = {0x89, 0x00, 0x02, 0xAB, 0xCD};  // stands for the signature packets
  const std::string sig_name = write_input(sig, "sig.bin");
  mutable_settings().charset = "latin1";
  ASSERT_EQ(armor_file(sig_name.c_str(), path("letter.asc").c_str(), "letter.txt",
                       path("letter.txt").c_str(), false),
            0);
  EXPECT_NE(messages().find("\nClear signature file: " + path("letter.asc") + "\n"),
            std::string::npos);
  const std::string armored = slurp(path("letter.asc"));
  // "- " is put before lines beginning with '-' or "From ", so "from here on" stays as it is.
  // Blanks at line ends are kept in the file, the CR is dropped, and the last line is given an end
  // so that the signature's BEGIN starts on a line of its own.
  const std::string want_head =
      "-----BEGIN QEX SIGNED MESSAGE-----\n\nDear Bob,  \n- From here on\nfrom here on\n- -- \n"
      "- - x\n- " +
      long_dash + "\nlast line, no end\n-----BEGIN QEX SIGNATURE-----\nVersion: " + QEX_RELEASE +
      "\nCharset: latin1\n\n";
  EXPECT_EQ(armored.substr(0, want_head.size()), want_head);
  EXPECT_NE(armored.find("\n-----END QEX SIGNATURE-----\n"), std::string::npos);
  EXPECT_TRUE(no_temporaries());

  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("letter.asc"), line), 0) << messages();
  EXPECT_EQ(m_charset, "latin1");
  // What is recovered is the form that was signed: escapes removed, blanks at line ends stripped
  // ("-- " becomes "--") and CR LF between lines. The last line has no end again, because the one
  // before the signature's BEGIN belongs to the armor.
  const std::string canonical = "Dear Bob,\r\nFrom here on\r\nfrom here on\r\n--\r\n- x\r\n" +
                                long_dash + "\r\nlast line, no end";
  std::string want(sig.begin(), sig.end());
  // Literal packet: shortest length form, mode 't', no name, time 0.
  want += static_cast<char>(0xAC);
  // The 6 bytes are the mode, the length of the name and four bytes of time. The text has 167
  // bytes here, so the length is 173; it must stay below 256 for this one-byte form, which a
  // longer sample text would break.
  want += static_cast<char>(canonical.size() + 6);
  want += std::string("t\0\0\0\0\0", 6) + canonical;
  EXPECT_EQ(slurp(path("back.bin")), want);
  EXPECT_EQ(line, lines_of(armored).size());
  EXPECT_FALSE(is_armor_file(path("letter.asc").c_str(), line));
  EXPECT_TRUE(no_temporaries());
}

TEST_F(ArmorFiles, ClearTextEndingInALineEndKeepsIt) {
  mutable_settings().charset = "noconv";
  spit(path("t.txt"), "one\ntwo\n");
  const std::string sig_name = write_input({0x89, 0x00, 0x00}, "sig.bin");
  ASSERT_EQ(armor_file(sig_name.c_str(), path("t.asc").c_str(), "t", path("t.txt").c_str(), false),
            0);
  // A text that ends in a line end is followed by one more, seen as a blank line before the
  // signature. The reader takes off just one, so the text's own end survives. The 55 characters
  // are 34 of the BEGIN line, 2 line ends, 9 of text and 10 of "-----BEGIN".
  EXPECT_EQ(slurp(path("t.asc")).substr(0, 55),
            "-----BEGIN QEX SIGNED MESSAGE-----\n\none\ntwo\n\n-----BEGIN");
  std::uint32_t line = 0;
  ASSERT_EQ(dearmor(path("t.asc"), line), 0) << messages();
  // Skips the signature packet, which is 3 bytes with an empty body. In the literal packet 0x10 is
  // 16: 6 bytes of fixed fields and 10 of text. The explicit 18 is needed because the string has
  // zero bytes in it.
  EXPECT_EQ(slurp(path("back.bin")).substr(3),
            std::string("\xAC\x10t\0\0\0\0\0one\r\ntwo\r\n", 18));
}

TEST_F(ArmorFiles, ClearTextWithoutSignatureIsRefused) {
  spit(path("c.txt"), "-----BEGIN QEX SIGNED MESSAGE-----\n\nsome text\nmore\n");
  std::uint32_t line = 0;
  // The text runs to the end of the file without a signature block, so the result is that of a
  // missing BEGIN, although the message speaks of input that ended.
  EXPECT_EQ(dearmor(path("c.txt"), line), DEARMOR_NO_BEGIN);
  EXPECT_NE(messages().find("ERROR: ASCII armor decode input ended unexpectedly!\n"),
            std::string::npos);
  EXPECT_TRUE(no_temporaries());
  // In a clear-signed message the blank line must follow BEGIN directly. A header there is
  // refused, not warned about, since it would stand beside the text without being signed.
  spit(path("d.txt"), "-----BEGIN QEX SIGNED MESSAGE-----\nHash: x\n\ntext\n");
  line = 0;
  EXPECT_EQ(dearmor(path("d.txt"), line), -1);
  EXPECT_NE(messages().find("ERROR: Header line added to ASCII armor: \"Hash: x\"\n"),
            std::string::npos);
  EXPECT_TRUE(no_temporaries());
}

// The signature block of a clear-signed message holds one signature packet, whole, and
// nothing else: a block with more would have the text shown stand beside what it signs.
TEST_F(ArmorFiles, ClearSignedBlockHoldsOneSignaturePacketAlone) {
  mutable_settings().charset = "noconv";
  spit(path("t.txt"), "the text shown\n");
  // A whole literal packet: 0x09 counts the mode, an empty name, four bytes of time and the 3
  // bytes "old". It is well formed, so it is refused for being there and not for its shape.
  const bytes literal = {0xAC, 0x09, 't', 0, 0, 0, 0, 0, 'o', 'l', 'd'};
  struct row {
    const char* what;
    bytes block;
    int status;
  };
  const auto concat = [](bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const bytes sig = {0x89, 0x00, 0x02, 0xAB, 0xCD};
  // In the packet cut short the length says 3 and only 2 bytes follow. The last row has the top
  // bit of its first byte clear, which every packet tag must have set.
  const std::vector<row> rows = {
      {"one packet", sig, 0},
      {"one packet, 1-byte length", {0x88, 0x02, 0xAB, 0xCD}, 0},
      {"signature and literal", concat(sig, literal), DEARMOR_BAD_SIGNATURE},
      {"two signatures", concat(sig, sig), DEARMOR_BAD_SIGNATURE},
      {"a byte after it", concat(sig, {0x00}), DEARMOR_BAD_SIGNATURE},
      {"cut short", {0x89, 0x00, 0x03, 0xAB, 0xCD}, DEARMOR_BAD_SIGNATURE},
      {"a literal alone", literal, DEARMOR_BAD_SIGNATURE},
      {"no packet tag", {0x09, 0x00, 0x02, 0xAB, 0xCD}, DEARMOR_BAD_SIGNATURE},
  };
  for (const row& r : rows) {
    const std::string sig_name = write_input(r.block, "sig.bin");
    ASSERT_EQ(
        armor_file(sig_name.c_str(), path("t.asc").c_str(), "t", path("t.txt").c_str(), false), 0)
        << r.what;
    messages();
    std::uint32_t line = 0;
    EXPECT_EQ(dearmor(path("t.asc"), line), r.status) << r.what;
    const std::string said = messages();
    const std::string back = slurp(path("back.bin"));
    if (r.status == 0) {
      // The good result is the block unchanged, followed by a literal packet with the text. Its
      // length 0x16 is 22: 6 bytes of fixed fields and 16 of text with CR LF.
      EXPECT_EQ(back, std::string(r.block.begin(), r.block.end()) +
                          std::string("\xAC\x16t\0\0\0\0\0the text shown\r\n", 24))
          << r.what;
    } else {
      EXPECT_NE(said.find("\n\aError: Badly-formed or corrupted signature certificate.\n"),
                std::string::npos)
          << r.what;
      // back.bin is not removed between rows, and the second row leaves the text in it. So this
      // also asks that a refused block does not leave the output of an earlier one in place.
      EXPECT_EQ(back.find("the text shown"), std::string::npos) << r.what << ": no literal added";
    }
    EXPECT_TRUE(no_temporaries()) << r.what;
  }
}

// Damaged armor of every kind ends in one of the reader's results, never a crash, and
// leaves no temporary file. Rounds: QEX_ARMOR_FUZZ_ROUNDS (default 150).
TEST_F(ArmorFiles, RandomDamageIsAlwaysReported) {
  const char* env = std::getenv("QEX_ARMOR_FUZZ_ROUNDS");
  // A value of 0, or one that atoi cannot read as a number, runs no rounds at all.
  const int rounds = env != nullptr ? std::atoi(env) : 150;
  mutable_settings().armorlines = 3;
  const bytes data = random_bytes(48 * 7 + 5, m_rng);
  const std::string in = write_input(data);
  ASSERT_EQ(armor_file(in.c_str(), path("f.asc").c_str(), "in", nullptr, false), 0);
  spit(path("letter.txt"), "- dash\nFrom me\ntext  \n");
  // The signature block of a clear-signed message: one signature packet of random bytes.
  bytes signature = random_bytes(200, m_rng);
  // Turns the random bytes into one whole packet: a tag, then a two-byte length of 197, which with
  // the 3 header bytes makes the 200. Otherwise the undamaged message would already be refused and
  // the edits would test little.
  signature[0] = 0x89;
  signature[1] = 0x00;
  signature[2] = 197;
  const std::string sig_in = write_input(signature, "sig.bin");
  ASSERT_EQ(
      armor_file(sig_in.c_str(), path("s.asc").c_str(), "in", path("letter.txt").c_str(), false),
      0);
  // 341 bytes are 8 lines, so 3 parts of 3, 3 and 2 lines. They are joined into one text so that
  // damage can also hit the borders between parts. Even rounds use this text and odd rounds the
  // clear-signed one.
  const std::string sources[] = {slurp(path("f.as1")) + slurp(path("f.as2")) + slurp(path("f.as3")),
                                 slurp(path("s.asc"))};
  // Mostly characters with a meaning in armor, so that edits break its structure and not just its
  // data. The index is taken modulo the size less 1 to leave out the closing zero byte.
  const char alphabet[] = "=-: \r\nAZaz09+/3D!";
  for (int i = 0; i < rounds; ++i) {
    std::string text = sources[i % 2];
    const int edits = 1 + static_cast<int>(m_rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = m_rng() % text.size();
      switch (m_rng() % 4) {
        case 0:
          text[at] = alphabet[m_rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + m_rng() % 70);
          break;
        case 2:
          // Repeats one character up to 90 times, enough to push a line past its normal 64
          // characters.
          text.insert(at, std::string(1 + m_rng() % 90, alphabet[m_rng() % (sizeof alphabet - 1)]));
          break;
        default:
          text.resize(at);
          break;
      }
      // An erase or a cut at position 0 can leave nothing, and the next edit takes a remainder by
      // text.size(), which must not be 0.
      if (text.empty()) {
        text = "x";
      }
    }
    spit(path("fuzz.txt"), text);
    std::uint32_t line = 0;
    const int r = dearmor(path("fuzz.txt"), line);
    // 0 is allowed because an edit may hit a place that does not matter, such as text outside a
    // block. DEARMOR_NO_INPUT is not in the list, as the file was just written and can be opened.
    EXPECT_TRUE(r == 0 || r == -1 || r == DEARMOR_NO_BEGIN || r == DEARMOR_HEADER_EOF ||
                r == DEARMOR_BAD_SIGNATURE)
        << r;
    (void)is_armor_file(path("fuzz.txt").c_str(), line);
    // ASSERT and not EXPECT: a temporary file left by one round would make each later round fail
    // as well and hide which one caused it.
    ASSERT_TRUE(no_temporaries()) << "round " << i;
  }
}

TEST_F(ArmorFiles, UnreadableInputWritesNothing) {
  EXPECT_EQ(armor_file(path("none").c_str(), path("x.asc").c_str(), "none", nullptr, false), 1);
  EXPECT_FALSE(fs::exists(path("x.asc")));
  const std::string in = write_input({1, 2, 3});
  // Here the signature file is readable and the clear text is the one missing. The result is the
  // same, and no output holding only one half is left behind.
  EXPECT_EQ(armor_file(in.c_str(), path("y.asc").c_str(), "in", path("none").c_str(), false), 1);
  EXPECT_FALSE(fs::exists(path("y.asc")));
  EXPECT_TRUE(no_temporaries());
}

}  // namespace
}  // namespace qex
