// Text between local character sets, run as a user would: text signed or encrypted under
// one CHARSET is checked and written back under another, in that one's characters; the
// Charset header of a clear-signed text tells the reader how the text was written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_options;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const BATCH = "+batchmode";
const char* const GOOD = "Good signature from user \"Alice <alice@example.org>\".";

// "Gruesse, cafe" with their accents (u with diaeresis, sharp s, e with acute accent) and
// a Cyrillic greeting, in the sets the tests use; the bytes are those of the code pages.
struct spelling {
  const char* charset;
  std::string text;
};
const std::vector<spelling> WESTERN = {
    {"latin1",
     "Gr\xFC\xDF"
     "e, caf\xE9\n"},
    {"noconv",
     "Gr\xFC\xDF"
     "e, caf\xE9\n"},
    {"cp850",
     "Gr\x81\xE1"
     "e, caf\x82\n"},
    {"mac",
     "Gr\x9F\xA7"
     "e, caf\x8E\n"},
};
const std::string KOI8 = "\xD0\xD2\xC9\xD7\xC5\xD4\n";
const std::string CP866 = "\xAF\xE0\xA8\xA2\xA5\xE2\n";

class CharsetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_secret(home.file("secring.qex"), alice, "alice pass");
    test::write_seed_file(home.file("randseed.bin"));
  }
  run_result qex(std::vector<std::string> args) {
    run_options o;
    o.args = std::move(args);
    o.args.push_back(BATCH);
    o.env.emplace_back("QEXPASS", "alice pass");
    return test::run_qex(home, o);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
      ++n;
    }
    return n;
  }

  temp_home home;
  test::test_key alice;
};

struct transfer_case {
  const char* name;
  std::vector<std::string> make;  // the options that make letter.asc or letter.qex
  const char* made;
  const char* writer_set;
  std::string written;  // the text as the writer has it
  const char* reader_set;
  std::string read;  // the text as the reader gets it
  bool signed_message;
  std::vector<std::string> read_options = {};
};

class CharsetTransfer : public CharsetRun, public ::testing::WithParamInterface<transfer_case> {};

TEST_P(CharsetTransfer, TextArrivesInTheReadersSet) {
  const transfer_case& c = GetParam();
  home.write("letter.txt", c.written);
  std::vector<std::string> make = c.make;
  make.push_back("letter.txt");
  make.push_back(std::string("+charset=") + c.writer_set);
  run_result r = qex(make);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string message = home.read(c.made);
  if (std::string(c.made) == "letter.asc" && c.signed_message) {
    // Clear-signed: the text as written, and the writer's set named.
    EXPECT_THAT(message, HasSubstr(c.written));
    EXPECT_THAT(message, HasSubstr(std::string("\nCharset: ") + c.writer_set + "\n"));
  }
  std::remove(home.file("letter.txt").c_str());
  std::vector<std::string> read = {c.made, "-o", "out.txt",
                                   std::string("+charset=") + c.reader_set};
  read.insert(read.end(), c.read_options.begin(), c.read_options.end());
  r = qex(read);
  // In batch mode a message without a good signature ends with 1.
  EXPECT_EQ(r.exit_code, c.signed_message ? 0 : 1) << r.describe();
  if (c.signed_message) {
    EXPECT_EQ(count(r.out, GOOD), 1u) << r.describe();
    EXPECT_THAT(r.out, Not(HasSubstr("Bad signature"))) << r.describe();
  }
  EXPECT_EQ(home.read("out.txt"), c.read);
  EXPECT_TRUE(home.leftover_temps().empty());
}

std::string in(const char* set) {
  for (const spelling& s : WESTERN) {
    if (std::string(s.charset) == set) {
      return s.text;
    }
  }
  return {};
}

const std::vector<std::string> CLEAR_SIGN = {"-sta", "-u", "alice"};
const std::vector<std::string> SIGN = {"-st", "-u", "alice"};
const std::vector<std::string> CONVENTIONAL = {"-ct", "-z", "a pass phrase"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetTransfer,
    ::testing::Values(transfer_case{"ClearSignedCp850ReadInLatin1", CLEAR_SIGN, "letter.asc",
                                    "cp850", in("cp850"), "latin1", in("latin1"), true},
                      transfer_case{"ClearSignedCp850ReadInMac", CLEAR_SIGN, "letter.asc", "cp850",
                                    in("cp850"), "mac", in("mac"), true},
                      transfer_case{"ClearSignedCp850ReadUnconverted", CLEAR_SIGN, "letter.asc",
                                    "cp850", in("cp850"), "noconv", in("noconv"), true},
                      transfer_case{"ClearSignedLatin1ReadInCp850", CLEAR_SIGN, "letter.asc",
                                    "latin1", in("latin1"), "cp850", in("cp850"), true},
                      // Accents dropped: ascii has only stand-ins for them.
                      transfer_case{"ClearSignedMacReadInAscii", CLEAR_SIGN, "letter.asc", "mac",
                                    in("mac"), "ascii", "Gruse, cafe\n", true},
                      transfer_case{"SignedLatin1ReadInAscii", SIGN, "letter.qex", "latin1",
                                    in("latin1"), "ascii", "Gruse, cafe\n", true},
                      transfer_case{"ClearSignedCp866ReadInKoi8", CLEAR_SIGN, "letter.asc", "cp866",
                                    CP866, "koi8", KOI8, true},
                      transfer_case{"ClearSignedKoi8ReadInAltCodes", CLEAR_SIGN, "letter.asc",
                                    "koi8", KOI8, "alt_codes", CP866, true},
                      transfer_case{"SignedCp850ReadInMac", SIGN, "letter.qex", "cp850",
                                    in("cp850"), "mac", in("mac"), true},
                      transfer_case{"SignedLatin1ReadInCp850", SIGN, "letter.qex", "latin1",
                                    in("latin1"), "cp850", in("cp850"), true},
                      transfer_case{"EncryptedMacReadInCp850",
                                    CONVENTIONAL,
                                    "letter.qex",
                                    "mac",
                                    in("mac"),
                                    "cp850",
                                    in("cp850"),
                                    false,
                                    {"-z", "a pass phrase"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CharsetRun, NoSettingMeansNoConversionAndSaysSo) {
  home.write("letter.txt", in("latin1"));
  ASSERT_EQ(qex({"-sta", "letter.txt", "-u", "alice"}).exit_code, 0);
  const std::string armored = home.read("letter.asc");
  EXPECT_THAT(armored, HasSubstr("\nCharset: noconv\n"));
  EXPECT_THAT(armored, HasSubstr(in("latin1")));
}

// Clear-signed texts from builds that wrote an empty Charset header hashed the bytes as
// they stood: they check good whatever the reader's set.
TEST_F(CharsetRun, AnEmptyCharsetHeaderMeansNoConversion) {
  home.write("letter.txt", in("latin1"));
  ASSERT_EQ(qex({"-sta", "letter.txt", "-u", "alice"}).exit_code, 0);
  std::string armored = home.read("letter.asc");
  const auto at = armored.find("\nCharset: noconv\n");
  ASSERT_NE(at, std::string::npos);
  armored.replace(at, 17, "\nCharset: \n");
  home.write("letter.asc", armored);
  std::remove(home.file("letter.txt").c_str());
  const run_result r = qex({"letter.asc", "+charset=cp850"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(count(r.out, GOOD), 1u) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Bad signature")));
  EXPECT_EQ(home.read("letter"), in("cp850"));
}

// A clear-signed text whose Charset header is wrong for it fails on the converted text
// and is checked once more as it stands, where it is good; the text is then written in
// the reader's set.
TEST_F(CharsetRun, AWrongCharsetHeaderIsRetriedWithoutConversion) {
  home.write("letter.txt", in("latin1"));
  ASSERT_EQ(qex({"-sta", "letter.txt", "-u", "alice"}).exit_code, 0);
  std::string armored = home.read("letter.asc");
  const auto at = armored.find("\nCharset: noconv\n");
  ASSERT_NE(at, std::string::npos);
  armored.replace(at, 17, "\nCharset: cp850\n");
  home.write("letter.asc", armored);
  std::remove(home.file("letter.txt").c_str());
  const run_result r = qex({"letter.asc", "+charset=cp850"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(count(r.out, GOOD), 1u) << r.describe();
  EXPECT_EQ(count(r.out, "File has signature."), 1u) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Bad signature")));
  EXPECT_EQ(home.read("letter"), in("cp850"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

struct setting_case {
  const char* name;
  std::string config;  // qex.ini
  std::vector<std::string> args;
  const char* header;  // the Charset header written
  const char* err;     // expected on standard error, or ""
};

class CharsetSetting : public CharsetRun, public ::testing::WithParamInterface<setting_case> {};

TEST_P(CharsetSetting, NamesTheSetInTheHeader) {
  const setting_case& c = GetParam();
  if (!c.config.empty()) {
    home.write("qex.ini", c.config);
  }
  home.write("letter.txt", "plain text\n");
  std::vector<std::string> args = {"-sta", "letter.txt", "-u", "alice"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const run_result r = qex(args);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(home.read("letter.asc"), HasSubstr(std::string("\nCharset: ") + c.header + "\n"));
  if (*c.err != '\0') {
    EXPECT_THAT(r.err, HasSubstr(c.err));
  } else {
    EXPECT_THAT(r.err, Not(HasSubstr("Unsupported")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetSetting,
    ::testing::Values(setting_case{"UpperCase", "", {"+CHARSET=CP850"}, "cp850", ""},
                      setting_case{"LowerCaseKeyword", "", {"+charset=Mac"}, "mac", ""},
                      setting_case{"Configuration", "charset = KOI8\n", {}, "koi8", ""},
                      setting_case{
                          "CommandLineWins", "charset = cp850\n", {"+ch=next"}, "next", ""},
                      setting_case{"Unsupported",
                                   "",
                                   {"+charset=latin2"},
                                   "noconv",
                                   "Unsupported character set: 'latin2'\n"},
                      setting_case{"UnsupportedInConfiguration",
                                   "charset = utf-8\n",
                                   {},
                                   "noconv",
                                   "Unsupported character set: 'utf-8'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
