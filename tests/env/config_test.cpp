/*
 * Drives the two ways a setting arrives as text: apply_setting_text takes one setting as typed
 * after a plus sign, and read_config_file takes a file of them. Both write the same process-wide
 * settings, so the fixtures put the defaults back before and after each test, and a case can count
 * on them as its starting point. Tables supply the input, and each table of settings pairs it with
 * a predicate that reads the settings once the call is done. What is printed matters as much as
 * the result, so standard error is captured around the calls and mostly compared to the last
 * character.
 */
#include "env/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "base/process_state.h"
#include "env/tempfiles.h"
#include "support/harness.h"

namespace qex {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct setting_case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* text;  // after the plus sign
  int result;
  const char* message;  // standard error, exactly
  // A function and not a stored value, because the settings have to be read after the text was
  // applied, not when the table is built.
  std::function<bool()> holds;
};

class CommandLineSetting : public ::testing::TestWithParam<setting_case> {
 protected:
  void SetUp() override { mutable_settings() = settings_state{}; }
  void TearDown() override {
    mutable_settings() = settings_state{};
    // A tmp= case also changes what temp_dir() returns, so the directory is put back by a call of
    // its own next to the settings.
    set_temp_dir("");
  }
};

TEST_P(CommandLineSetting, Applies) {
  const auto& c = GetParam();
  // Capturing starts before the call and ends with GetCapturedStderr; googletest allows one
  // capture of a stream at a time, so every start needs its matching end.
  CaptureStderr();
  EXPECT_EQ(apply_setting_text(c.text), c.result);
  EXPECT_EQ(GetCapturedStderr(), c.message);
  EXPECT_TRUE(c.holds()) << c.text;
}

// Twenty characters longer than the 100 that are kept of a comment given on the command line.
const std::string LONG_VALUE(120, 'x');
// The table keeps only the pointer from c_str(), so the string has to be a constant that lives
// until the tests have run.
const std::string LONG_SETTING = "comment=" + LONG_VALUE;

// A refused value returns -1 and leaves the default: 32768 is out of range for armorlines, which
// stays 720. Numbers too large or small for the keyword itself are clamped without a message, so
// cert_depth=12 gives 8 and completes_needed=0 gives 1. Numbers follow the C prefixes, 0x30 being
// 48 and 010 being 8, and tzfix is given in hours but stored in seconds, -2 becoming -7200. An
// abbreviation must fit one keyword only: "Comp" could be COMPRESS or COMPLETES_NEEDED. Inside
// quotes a # is kept here, unlike in a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineSetting,
    ::testing::Values(
        setting_case{"BooleanAloneTurnsOn", "armor", 0, "", [] { return settings.armor; }},
        setting_case{"BooleanValues", "compress=of", 0, "", [] { return !settings.compress; }},
        setting_case{"BooleanAmbiguous", "armor=o", -1, "qex: \"o\" is ambiguous\n",
                     [] { return !settings.armor; }},
        setting_case{"Hexadecimal", "armorlines=0x30", 0, "",
                     [] { return settings.armorlines == 48; }},
        setting_case{"Octal", "armorlines=010", 0, "", [] { return settings.armorlines == 8; }},
        setting_case{"NotANumber", "ARMORLINES=12x", -1,
                     "qex: numeric argument required for \"ARMORLINES\"\n",
                     [] { return settings.armorlines == 720; }},
        setting_case{"OutOfRange", "armorlines=32768", -1,
                     "qex: numeric argument required for \"armorlines\"\n",
                     [] { return settings.armorlines == 720; }},
        setting_case{"Negative", "tzfix=-2", 0, "", [] { return settings.tzfix_seconds == -7200; }},
        setting_case{"QuietMode", "verbose=0", 0, "",
                     [] { return settings.quiet_mode && !settings.verbose_mode; }},
        setting_case{"VerboseMode", "verbose=2", 0, "",
                     [] { return !settings.quiet_mode && settings.verbose_mode; }},
        setting_case{"DepthClampedHigh", "cert_depth=12", 0, "",
                     [] { return settings.cert_depth == 8; }},
        setting_case{"CompletesClampedLow", "completes_needed=0", 0, "",
                     [] { return settings.completes_needed == 1; }},
        setting_case{"CompletesClampedHigh", "completes_needed=9", 0, "",
                     [] { return settings.completes_needed == 4; }},
        setting_case{"MarginalsClampedLow", "marginals_needed=-3", 0, "",
                     [] { return settings.marginals_needed == 1; }},
        setting_case{"LegalKludgeOff", "legal_kludge=off", 0, "",
                     [] { return settings.packet_version_byte == 2 && !settings.legal_kludge; }},
        setting_case{"LegalKludgeOnChangesNothing", "legal_kludge=on", 0, "",
                     [] { return settings.packet_version_byte == 3; }},
        setting_case{"MynameFillsMyetsid", "myname=Alice Example", 0, "",
                     [] {
                       // One keyword writes two settings; as myetsid was reset before the test,
                       // the name found there can only come from this call.
                       return settings.myname == "Alice Example" &&
                              settings.myetsid == "Alice Example";
                     }},
        setting_case{"TextmodeStoresMode", "textmode=on", 0, "",
                     [] { return settings.textmode == 't'; }},
        setting_case{"QuotedString", "comment = \"a # b\" ignored", 0, "",
                     [] { return settings.comment == "a # b"; }},
        setting_case{"UnquotedKeepsInnerSpaces", "pager=less  -R  ", 0, "",
                     [] { return settings.pager == "less  -R"; }},
        setting_case{"Unterminated", "comment=\"abc", -1, "unterminated string: '\"abc'\n",
                     [] { return settings.comment.empty(); }},
        setting_case{"LongValueCut", LONG_SETTING.c_str(), 0, "",
                     [] { return settings.comment == std::string(100, 'x'); }},
        setting_case{"LanguageKept15", "language=abcdefghijklmnopqrst", 0, "",
                     [] { return settings.language == "abcdefghijklmno"; }},
        setting_case{"CharsetKept16", "charset=abcdefghijklmnopqrst", 0, "",
                     [] { return settings.charset == "abcdefghijklmnop"; }},
        setting_case{"CommandLineOnly", "batchmode", 0, "", [] { return settings.batchmode; }},
        setting_case{"MakeRandom", "makerandom=24", 0, "",
                     [] { return settings.makerandom == 24; }},
        setting_case{"TmpSetsDirectory", "tmp=/var/tmp", 0, "",
                     [] { return settings.tmp == "/var/tmp" && temp_dir() == "/var/tmp/"; }},
        setting_case{"ExpectedEquals", "armorlines 5", -1,
                     "qex: expected '=' after \"armorlines\"\n", [] { return true; }},
        setting_case{"CompIsAmbiguous", "Comp=off", -1, "qex: \"Comp\" is ambiguous\n",
                     [] { return settings.compress; }},
        setting_case{"Unknown", "frobnicate=1", -1, "qex: unknown keyword: \"frobnicate\"\n",
                     [] { return true; }},
        setting_case{"ExactMatchWinsOverPrefix", "tmp=x", 0, "",
                     [] { return settings.tmp == "x"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every keyword with a value unlike its default, whether a configuration file accepts
// it, and the setting that value must reach.
struct keyword_case {
  // Serves both as the text to parse and as the test's name, which the underscore in names such as
  // CERT_DEPTH does not disturb.
  const char* keyword;
  const char* value;
  bool in_file;
  // Has to be false under the default settings: the file test relies on that to show that a
  // refused keyword changed nothing.
  std::function<bool()> written;
};

// A new keyword needs a row here to be tested by both routes. Some rows check the derived value:
// TZFIX 3 must arrive as 10800 seconds, and VERBOSE 3 must set the number and switch verbose_mode
// on.
const keyword_case EVERY_KEYWORD[] = {
    {"ARMOR", "on", true, [] { return settings.armor; }},
    {"COMPRESS", "off", true, [] { return !settings.compress; }},
    {"SHOWPASS", "on", true, [] { return settings.showpass; }},
    {"KEEPBINARY", "on", true, [] { return settings.keepbinary; }},
    {"LANGUAGE", "de", true, [] { return settings.language == "de"; }},
    {"MYNAME", "Carol", true, [] { return settings.myname == "Carol"; }},
    {"TEXTMODE", "on", true, [] { return settings.textmode == 't'; }},
    {"TMP", "/var/tmp", true, [] { return settings.tmp == "/var/tmp"; }},
    {"TZFIX", "3", true, [] { return settings.tzfix_seconds == 3 * 3600; }},
    {"VERBOSE", "3", true, [] { return settings.verbose == 3 && settings.verbose_mode; }},
    {"BAKRING", "old/secring.bak", true, [] { return settings.bakring == "old/secring.bak"; }},
    {"ARMORLINES", "100", true, [] { return settings.armorlines == 100; }},
    {"COMPLETES_NEEDED", "3", true, [] { return settings.completes_needed == 3; }},
    {"MARGINALS_NEEDED", "5", true, [] { return settings.marginals_needed == 5; }},
    {"PAGER", "more", true, [] { return settings.pager == "more"; }},
    {"CERT_DEPTH", "6", true, [] { return settings.cert_depth == 6; }},
    {"CHARSET", "latin1", true, [] { return settings.charset == "latin1"; }},
    {"CLEARSIG", "off", true, [] { return !settings.clearsig; }},
    {"ENCRYPTTOSELF", "on", true, [] { return settings.encrypttoself; }},
    {"INTERACTIVE", "on", true, [] { return settings.interactive; }},
    {"PUBRING", "p.qex", true, [] { return settings.pubring == "p.qex"; }},
    {"SECRING", "s.qex", true, [] { return settings.secring == "s.qex"; }},
    {"RANDSEED", "r.bin", true, [] { return settings.randseed == "r.bin"; }},
    {"COMMENT", "hello", true, [] { return settings.comment == "hello"; }},
    {"AUTOSIGN", "off", true, [] { return !settings.autosign; }},
    {"LEGAL_KLUDGE", "off", true, [] { return !settings.legal_kludge; }},
    {"MYETSID", "Dave", true, [] { return settings.myetsid == "Dave"; }},
    {"UNKNOWN_CERTS", "on", true, [] { return settings.unknown_certs; }},
    {"BATCHMODE", "on", false, [] { return settings.batchmode; }},
    {"FORCE", "on", false, [] { return settings.force; }},
    {"MAKERANDOM", "32", false, [] { return settings.makerandom == 32; }},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// keyword_case; without it a failing case would be shown as a dump of its bytes.
void PrintTo(const keyword_case& c, std::ostream* os) {
  *os << c.keyword << "=" << c.value;
}

class EveryKeyword : public ::testing::TestWithParam<keyword_case> {
 protected:
  void SetUp() override { mutable_settings() = settings_state{}; }
  void TearDown() override {
    mutable_settings() = settings_state{};
    // The TMP row reaches beyond the settings to the temporary directory, hence this reset beside
    // the one above.
    tempfiles_reset();
  }
  test::temp_home home;
};

TEST_P(EveryKeyword, WritesItsSettingFromTheCommandLine) {
  const auto& c = GetParam();
  const std::string text = std::string(c.keyword) + "=" + c.value;
  CaptureStderr();
  EXPECT_EQ(apply_setting_text(text.c_str()), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(c.written()) << text;
}

TEST_P(EveryKeyword, FileTakesAllButTheCommandLineOnes) {
  const auto& c = GetParam();
  // Written with spaces around the equals sign, where the command line test above has none, so
  // both spellings are covered for each keyword.
  home.write("config.txt", std::string(c.keyword) + " = " + c.value + "\n");
  CaptureStderr();
  const int r = read_config_file(home.file("config.txt"));
  const std::string err = GetCapturedStderr();
  if (c.in_file) {
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(c.written());
  } else {
    EXPECT_EQ(r, -1);
    // Two lines are expected: the error names the file without its directory and repeats the
    // keyword as spelled, then the count gives the path as it was passed in.
    EXPECT_EQ(err, std::string("config.txt: unknown keyword: \"") + c.keyword + "\"\n" +
                       home.file("config.txt") + ": 1 error(s) detected\n\n");
    // The message alone would not do: a file must not be able to switch on batchmode or force even
    // while it is being reported.
    EXPECT_FALSE(c.written());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryKeyword, ::testing::ValuesIn(EVERY_KEYWORD),
                         [](const auto& info) { return std::string(info.param.keyword); });

TEST(MatchKeyword, OnAndOffRules) {
  // The order matters, since the result is the index of the word: OFF gives 0 and ON gives 1, so
  // it can serve as the boolean itself.
  const char* const words[2] = {"OFF", "ON"};
  CaptureStderr();
  // Case is ignored and a beginning is enough if it fits one word: "Of" can only be OFF, "o" fits
  // both and gives -1, and "onx" runs past the end of ON and fits none.
  EXPECT_EQ(match_keyword("on", 2, words, 2), 1);
  EXPECT_EQ(match_keyword("Of", 2, words, 2), 0);
  EXPECT_EQ(match_keyword("OFF", 3, words, 2), 0);
  EXPECT_EQ(match_keyword("o", 1, words, 2), -1);
  EXPECT_EQ(match_keyword("onx", 3, words, 2), -1);
  // The text is dropped unchecked, but the capture must still be ended or the next test that
  // starts one would abort.
  GetCapturedStderr();
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { mutable_settings() = settings_state{}; }
  void TearDown() override { mutable_settings() = settings_state{}; }
  // Reads the text as a configuration file; returns the result, fills `err`.
  int read(const std::string& text) {
    home.write("config.txt", text);
    CaptureStderr();
    const int r = read_config_file(home.file("config.txt"));
    // Ends the capture on success as well, so tests can demand silence or print the text when they
    // fail.
    err = GetCapturedStderr();
    return r;
  }
  test::temp_home home;
  std::string err;
};

TEST_F(ConfigFile, SettingsCommentsAndLineEnds) {
  // The literal is split after \x1a because the next letter, a, is a hexadecimal digit and would
  // be taken into the escape. The lines cover leading blanks, CR LF ends, a # comment after an
  // unquoted value, text after a closing quote, and "Compr", which is just long enough to mean
  // COMPRESS alone.
  EXPECT_EQ(read("# a comment\n"
                 "   armorlines = 0x30\r\n"
                 "\r\n"
                 "myname = Bob Example   # who I am\n"
                 "comment=\"quoted text\" trailing\n"
                 "\tCompr = off\n"
                 "verbose=0\x1a"
                 "armor=on\n"),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(settings.armorlines, 48);
  EXPECT_EQ(settings.myname, "Bob Example");
  EXPECT_EQ(settings.comment, "quoted text");
  EXPECT_FALSE(settings.compress);
  // The verbose line is closed by character 26 and not by a line end, and still has to take
  // effect.
  EXPECT_TRUE(settings.quiet_mode);
  EXPECT_FALSE(settings.armor) << "character 26 ends the file";
}

struct file_error_case {
  const char* name;
  const char* text;
  // Holds only the report of the error itself; the test appends the closing count.
  const char* message;
};

// Takes WithParamInterface and not TestWithParam, because ConfigFile already derives from Test and
// a second such base would make the class ambiguous.
class ConfigFileErrors : public ConfigFile,
                         public ::testing::WithParamInterface<file_error_case> {};

TEST_P(ConfigFileErrors, Reported) {
  const auto& c = GetParam();
  EXPECT_EQ(read(c.text), -1);
  // The count is fixed at one, so each text in the table must contain exactly one error.
  EXPECT_EQ(err, std::string(c.message) + home.file("config.txt") + ": 1 error(s) detected\n\n");
}

// The caret marks the bad byte: two characters for "> " and nine for "pager = a" make eleven
// blanks before it. A # cuts the line even within quotes, leaving "a unterminated, and a boolean
// without a value is an error, though the command line accepts both. An overlong line is refused
// and quoted by its first 30 characters, where the command line shortens a long value silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileErrors,
    ::testing::Values(
        file_error_case{"Numeric", "\n\nARMORLINES=12x\n",
                        "config.txt: numeric argument expected in line 3\n"},
        file_error_case{"Ambiguous", "C = on\n", "config.txt: \"C\" is ambiguous\n"},
        file_error_case{"CommandLineOnlyKeyword", "batchmode = on\n",
                        "config.txt: unknown keyword: \"batchmode\"\n"},
        file_error_case{"HashEndsQuotedValue", "COMMENT = \"a # b\"\n",
                        "config.txt: unterminated string in line 1\n"},
        file_error_case{"BooleanNeedsValue", "armor\n", "config.txt: expected '=' in line 1\n"},
        file_error_case{"BadCharacter", "pager = a\x01z\n",
                        "> pager = a\x01z\n           ^\n"
                        "config.txt: bad character in command on line 1\n"},
        // CR LF line ends count as one line end each.
        file_error_case{"NumericAfterCrLfLines", "# a comment\r\n\r\nARMORLINES=12x\r\n",
                        "config.txt: numeric argument expected in line 3\n"},
        file_error_case{"BooleanNeedsValueCrLf", "armor=on\r\nverbose=1\r\narmor\r\n",
                        "config.txt: expected '=' in line 3\n"},
        file_error_case{"UnterminatedCrLf", "\r\nCOMMENT = \"open\r\n",
                        "config.txt: unterminated string in line 2\n"},
        file_error_case{"BadCharacterCrLf", "\r\n\r\n\r\npager = a\x01z\r\n",
                        "> pager = a\x01z\n           ^\n"
                        "config.txt: bad character in command on line 4\n"},
        file_error_case{"TooLong",
                        "comment = 0123456789012345678901234567890123456789012345678901234567"
                        "8901234567890123456789012345678901234567890\n",
                        "config.txt: line 'comment = 01234567890123456789...' too long\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, StopsAfterThirdError) {
  // Four unknown keywords come before a valid line. The third ends the reading, so d4 is never
  // reported and armor, though correct, is never applied.
  EXPECT_EQ(read("a1=1\nb2=2\nc3=3\nd4=4\narmor=on\n"), -1);
  EXPECT_EQ(err.find("\"d4\""), std::string::npos) << err;
  EXPECT_NE(err.find("Maximum level of 3 error(s) detected"), std::string::npos) << err;
  EXPECT_FALSE(settings.armor);
}

TEST_F(ConfigFile, MissingFileIsNoError) {
  CaptureStderr();
  // The result is 0 although a message is printed, so a caller cannot tell a missing file from one
  // read without errors by the result alone.
  EXPECT_EQ(read_config_file(home.file("none.txt")), 0);
  EXPECT_EQ(GetCapturedStderr(), "Cannot open configuration file " + home.file("none.txt") +
                                     ": No such file or directory\n");
}

}  // namespace
}  // namespace qex
