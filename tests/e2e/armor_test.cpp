// Transport armor through the program: -a output read back, part files, armor pasted in
// e-mail, -da, and damaged armor refused with nothing left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"

namespace qex {
namespace {

using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;

// Keeps the low 8 bits of one generator output for each byte. With n of 0 the string stays empty,
// hence the check before the first byte is set.
std::string random_data(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  // Decrypted data that begins like a packet or an archive is offered a new extension;
  // these runs compare the file under its plain name.
  if (!s.empty()) {
    s[0] = 'x';
  }
  return s;
}

// Splits at line feeds and drops them. A final line feed adds no empty line: "a\n\nb\n" gives "a",
// "" and "b". A carriage return would stay in its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) {
      break;
    }
    pos = end + 1;
  }
  return out;
}

class ArmorRun : public ::testing::Test {
 protected:
  // Each test draws and prints its own seed, since the data of a failed run can be made again only
  // from that number.
  void SetUp() override {
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    m_rng.seed(seed);
  }
  std::mt19937 m_rng;
};

TEST_F(ArmorRun, ArmoredFilesComeBackByteForByte) {
  // Sizes 0 to 3 take in empty input and each remainder modulo 3; 300000 makes a file of many
  // lines.
  for (const std::size_t n : {0, 1, 2, 3, 47, 48, 49, 300000}) {
    SCOPED_TRACE(n);
    temp_home home;
    const std::string data = random_data(n, m_rng);
    home.write("data.bin", data);
    // With armorlines at 0 even the largest size is expected in one data.asc, not in numbered
    // parts.
    run_result r = run_qex(home, {.args = {"-a", "data.bin", "+armorlines=0"}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Transport armor file: data.asc"));
    const std::string armor = home.read("data.asc");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(armor.rfind("-----BEGIN QEX MESSAGE-----\nVersion: ", 0), 0u) << armor;
    // The closing line is 25 characters, and its line feed makes 26; nothing may follow it.
    EXPECT_EQ(armor.substr(armor.size() - 26), "-----END QEX MESSAGE-----\n");
    std::remove(home.file("data.bin").c_str());
    r = run_qex(home, {.args = {"data.asc"}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(home.read("data"), data);
  }
}

TEST_F(ArmorRun, StandardStreamsCarryArmor) {
  temp_home home;
  const std::string data = random_data(5000, m_rng);
  // In filter mode the armor itself is the standard output, so it must start at the first byte:
  // the second run gets r.out unchanged.
  run_result r = run_qex(home, {.args = {"-af"}, .stdin_data = data});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("-----BEGIN QEX MESSAGE-----\n", 0), 0u) << r.describe();
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Transport armor file")));
  const run_result back = run_qex(home, {.args = {"-f"}, .stdin_data = r.out});
  ASSERT_EQ(back.exit_code, 0) << back.describe();
  EXPECT_EQ(back.out, data);
}

TEST_F(ArmorRun, PartFilesAreWrittenAndReassembled) {
  temp_home home;
  const std::string data = random_data(1200, m_rng);  // about 26 lines: 3 parts of 10
  home.write("data.bin", data);
  // At 10 lines to a part, about 26 lines fall into parts of 10, 10 and the rest.
  run_result r = run_qex(home, {.args = {"-a", "data.bin", "+armorlines=10"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Transport armor files: data.as1, data.as2, data.as3\n"));
  ASSERT_FALSE(home.exists("data.as4"));
  const auto p1 = lines_of(home.read("data.as1"));
  const auto p2 = lines_of(home.read("data.as2"));
  EXPECT_EQ(p1[0], "-----BEGIN QEX MESSAGE, PART 01/03-----");
  EXPECT_EQ(p1[1].rfind("Version: ", 0), 0u);
  EXPECT_EQ(p2[0], "-----BEGIN QEX MESSAGE, PART 02/03-----");
  // Only the first part carries the Version line; in the second, the blank line follows the BEGIN
  // line directly.
  EXPECT_EQ(p2[1], "");
  // The parts are kept in memory so that they can be joined into one file further down.
  const std::string parts[3] = {home.read("data.as1"), home.read("data.as2"),
                                home.read("data.as3")};
  std::remove(home.file("data.bin").c_str());

  // Only the first part is named; the program has to find data.as2 and data.as3 by itself.
  r = run_qex(home, {.args = {"data.as1"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("data"), data);

  // All parts in one file, as when they are saved from one mailbox.
  home.write("all.txt", "Part one:\n" + parts[0] + "\nPart two:\n" + parts[1] + parts[2]);
  // The text before the first two parts must be skipped, while parts two and three follow each
  // other with nothing between. The -o name keeps this result apart from "data", which the run
  // before wrote.
  r = run_qex(home, {.args = {"all.txt", "-o", "joined"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("joined"), data);
}

TEST_F(ArmorRun, ArmorPastedInAnEmailIsFound) {
  temp_home home;
  const std::string data = random_data(700, m_rng);
  home.write("data.bin", data);
  ASSERT_EQ(run_qex(home, {.args = {"-a", "data.bin"}}).exit_code, 0);
  std::string mail =
      "From: alice\r\nSubject: the file\r\n\r\n> On Monday you wrote:\r\n> > send it\r\n\r\n"
      "Here it is.\r\n\r\n";
  // Every armor line, the BEGIN and END lines included, gets two blanks and CR LF, so the decoder
  // must ignore trailing white space to recognize any of them.
  for (const auto& l : lines_of(home.read("data.asc"))) {
    mail += l + "  \r\n";  // the mail system pads and uses CR LF
  }
  // The "-- " line begins with dashes like an armor boundary but comes after the END line, so it
  // must not disturb the result.
  mail += "\r\n-- \r\nAlice\r\n> quoted again\r\n";
  home.write("mail.txt", mail);
  const run_result r = run_qex(home, {.args = {"mail.txt"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("mail"), data);
}

TEST_F(ArmorRun, DearmorOnlyKeepsThePackets) {
  temp_home home;
  const std::string data = random_data(3000, m_rng);
  home.write("data.bin", data);
  ASSERT_EQ(run_qex(home, {.args = {"-a", "data.bin"}}).exit_code, 0);
  run_result r = run_qex(home, {.args = {"-da", "data.asc"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Stripped transport armor from 'data.asc', producing 'data.qex'."));
  const std::string packets = home.read("data.qex");
  ASSERT_FALSE(packets.empty());
  // The data begins with 'x', 0x78, whose high bit is clear, so this also shows that the output is
  // not the decrypted data.
  EXPECT_NE(packets[0] & 0x80, 0);  // a packet tag, not text
  // With -da the program stops after removing the armor, so the plain file must not appear yet.
  EXPECT_FALSE(home.exists("data"));
  std::remove(home.file("data.bin").c_str());
  // The packets must be complete enough to be read as an ordinary input file.
  r = run_qex(home, {.args = {"data.qex"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("data"), data);
}

// The typed answers belong to the second block: "n" declines to overwrite "out", and "second" is
// the new name. Text ahead of each block is there to be skipped.
TEST_F(ArmorRun, BlocksOneAfterAnotherAreAllTakenApart) {
  temp_home home;
  const std::string a = random_data(100, m_rng);
  const std::string b = random_data(200, m_rng);
  home.write("a.bin", a);
  home.write("b.bin", b);
  ASSERT_EQ(run_qex(home, {.args = {"-a", "a.bin"}}).exit_code, 0);
  ASSERT_EQ(run_qex(home, {.args = {"-a", "b.bin"}}).exit_code, 0);
  home.write("two.txt", "first\n" + home.read("a.asc") + "second\n" + home.read("b.asc"));
  // FORCE does not let the second block replace what the first wrote: the question is
  // asked, and the second block goes under the name typed.
  const run_result r =
      run_qex(home, {.args = {"two.txt", "-o", "out", "+force"}, .stdin_data = "n\nsecond\n"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Looking for next packet in 'two.txt'..."));
  EXPECT_THAT(r.out, HasSubstr("Output file 'out' already exists.  Overwrite (y/N)? "));
  // Checks that the first block's output survived the second.
  EXPECT_EQ(home.read("out"), a);
  EXPECT_EQ(home.read("second"), b);
}

TEST_F(ArmorRun, AFailedArmorWriteLeavesNoArmor) {
  for (const char* lines : {"+armorlines=0", "+armorlines=1000"}) {
    SCOPED_TRACE(lines);
    temp_home home;
    home.write("data.bin", random_data(60000, m_rng));
    const auto before = home.snapshot();
    run_options o;
    o.args = {"-a", "data.bin", lines};
    // Random bytes hardly compress, so the packets stay near 60000 bytes. The limit leaves only
    // about 2000 more, too little for the growth that armor brings.
    o.file_size_limit = 62000;  // the packets fit, their armor (or its first part) does not
    const run_result r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, 3) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("File write error."));
    // Equal snapshots mean that neither a cut-off armor file nor an intermediate packet file stays
    // behind.
    EXPECT_EQ(home.snapshot(), before);
  }
}

// The text in what is also the key that selects the damage below. The last else takes any name not
// compared before it, so a new case needs its own branch or it is handled as "long line".
struct damage_case {
  const char* what;
  const char* message;
};

TEST_F(ArmorRun, DamagedArmorIsRefusedAndNothingIsLeft) {
  const damage_case cases[] = {
      {"checksum", "ERROR: Bad ASCII armor checksum\n"},
      {"character", "ERROR: Bad ASCII armor character, line 2.\n"},
      {"no trailer", "ERROR: ASCII armor decode input ended unexpectedly!\n"},
      {"long line", "ERROR: Bad ASCII armor character, line 2.\n"},
      {"missing part", "Can't find section 2.\n"},
      {"out of order", "Sections out of order, expected part 2, got part 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_home home;
    const std::string data = random_data(2000, m_rng);
    home.write("data.bin", data);
    const std::string what = c.what;
    const bool parts = what == "missing part" || what == "out of order";
    std::vector<std::string> args = {"-a", "data.bin"};
    if (parts) {
      args.push_back("+armorlines=10");
    }
    ASSERT_EQ(run_qex(home, {.args = args}).exit_code, 0);
    std::string input = "data.asc";
    if (parts) {
      if (what == "missing part") {
        // The part is removed before the snapshot is taken, so its absence does not count as a
        // change made by the run.
        std::remove(home.file("data.as2").c_str());
        input = "data.as1";
      } else {
        // Part 3 directly after part 1 must stop the run at once, so it does not matter that later
        // parts are not joined here.
        home.write("data.asc",
                   home.read("data.as1") + home.read("data.as3") + home.read("data.as2"));
      }
    } else {
      auto lines = lines_of(home.read("data.asc"));
      if (what == "checksum") {
        lines[4][7] = lines[4][7] == 'A' ? 'B' : 'A';
      } else if (what == "character") {
        lines[4][7] = '!';
      } else if (what == "no trailer") {
        // Removes the END line and the two before it, so the input runs out while the decoder
        // still expects more.
        lines.resize(lines.size() - 3);
      } else {
        lines[4] += lines[5];
      }
      std::string text;
      for (const auto& l : lines) {
        text += l + "\n";
      }
      home.write("data.asc", text);
    }
    const auto before = home.snapshot();
    const run_result r = run_qex(home, {.args = {input}});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(c.message)) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Transport armor stripping failed for file " + input));
    EXPECT_EQ(home.snapshot(), before);  // no output, input intact
  }
}

}  // namespace
}  // namespace qex
