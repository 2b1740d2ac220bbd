// Messages in another language, run as a user would: a small language file of the test's
// own changes what the user sees (an error message, a prompt and its yes-word, a listing
// heading, the translator's credit), what it does not translate stays English, the index
// beside it is made, rebuilt when damaged or stale, and a missing file changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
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

// In milliseconds, so 60 seconds; each expect or wait call gets this limit for itself, not the
// whole session.
constexpr int PTY_WAIT_MS = 60000;

// Backslashes are doubled so that the file itself holds escapes such as \n, \a and the octal \366
// and \334, which the program has to decode into the bytes 0xF6 and 0xDC. The messages must match
// the program's English texts exactly, because the tests look for their translations in real
// output. There are eight entries; adding or removing one changes the "8 messages" expected below.
const std::string LANGUAGE_FILE =
    "# Test translations.\n"
    "\n"
    "\"\\n\\aFile '%s' does not exist.\\n\"\n"
    "de: \"\\n\\aDie Datei '%s' gibt es nicht.\\n\"\n"
    "\n"
    "\"\\nFor a usage summary, type:  qex -h\\n\"\n"
    "de: \"\\nEine Kurzanleitung zeigt:  qex -h\\n\"\n"
    "\n"
    "\"\\nEnter pass phrase: \"\n"
    "de: \"\\nMantra eingeben: \"\n"
    "\n"
    "\"\\nThis message can only be read by:\\n\"\n"
    "de: \"\\nDiese Nachricht k\\366nnen nur lesen:\\n\"\n"
    "\n"
    "\"\\n\\aOutput file '%s' already exists.  Overwrite (y/N)? \"\n"
    "de: \"\\n\\aDie Datei '%s' gibt es schon.  \\334berschreiben (j/N)? \"\n"
    "\n"
    "\"y\"\n"
    "de: \"j\"\n"
    "\n"
    "\"@translator@\"\n"
    "de: \"Deutsch von den Testern.\\n\"\n"
    "\n"
    "# Not into German.\n"
    "\"For more detailed help, consult the QEX User's Guide (%s).\\n\"\n"
    "fr: \"Pour en savoir plus, voir le guide (%s).\\n\"\n";

// Kept as text because it is spliced into the expected notice and compared with a converted
// number. It is 7 out of 8 because the User's Guide sentence has only a French line.
const std::string TRANSLATIONS = "7";  // entries of LANGUAGE_FILE with a German line

run_result qex(const temp_home& home, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
  run_options o;
  o.args = std::move(args);
  o.env = std::move(env);
  return test::run_qex(home, o);
}

// Reads four bytes, lowest first, so 07 00 00 00 gives 7. The cast through unsigned char keeps
// bytes from 0x80 up from being sign-extended into the higher bits. The caller must make sure that
// at + 4 does not pass the end of s, since nothing is checked here.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

// The index fits the text file and the language, and holds every translation.
void expect_index_fits(const temp_home& home, const std::string& language) {
  const std::string idx = home.read("language.idx");
  // The header is 24 bytes: text size at 0, language name at 4, entry count at 20. Stopping here
  // on a shorter index keeps the reads below within the string. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_GE(idx.size(), 24u);
  EXPECT_EQ(le32(idx, 0), home.read("language.txt").size());
  // The name is padded with zero bytes to 16, so "de" is followed by 14 of them. A language longer
  // than 16 characters would make the subtraction wrap around.
  EXPECT_EQ(idx.substr(4, 16), language + std::string(16 - language.size(), '\0'));
  EXPECT_EQ(std::to_string(le32(idx, 20)), TRANSLATIONS);
  // Eight bytes follow the header for each translation: 7 entries make 24 + 56 = 80 bytes, with
  // nothing after them.
  EXPECT_EQ(idx.size(), 24u + 8 * le32(idx, 20));
}

struct where_case {
  // Becomes part of the test's name in googletest, so it must be unique within the suite and free
  // of spaces and punctuation.
  const char* name;
  std::string config;  // qex.ini, or empty for none
  std::vector<std::string> extra_args;
};

class LanguageSetting : public ::testing::TestWithParam<where_case> {};

// The missing-file error in German; the line without a translation stays English.
TEST_P(LanguageSetting, ChangesTheMessagesShown) {
  temp_home home;
  home.write("language.txt", LANGUAGE_FILE);
  // Without a configuration text no qex.ini is written at all, so that case depends on the command
  // line alone.
  if (!GetParam().config.empty()) {
    home.write("qex.ini", GetParam().config);
  }
  std::vector<std::string> args = {"nothere.txt"};
  args.insert(args.end(), GetParam().extra_args.begin(), GetParam().extra_args.end());
  const run_result r = qex(home, args);
  EXPECT_EQ(r.exit_code, 2) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("\n\aDie Datei 'nothere.txt' gibt es nicht.\n"));
  EXPECT_THAT(r.out, HasSubstr("\nEine Kurzanleitung zeigt:  qex -h\n"));
  EXPECT_THAT(r.out, HasSubstr("For more detailed help, consult the QEX User's Guide ("));
  // Catches a run that prints the English error beside the German one.
  EXPECT_THAT(r.out, Not(HasSubstr("does not exist")));
  // The index is made on the way, saying how many messages lack a translation.
  EXPECT_THAT(r.err, HasSubstr("8 messages, " + TRANSLATIONS + " translations"));
  expect_index_fits(home, "de");
  EXPECT_TRUE(home.leftover_temps().empty());
}

// In the last case the two places disagree. French translates only the User's Guide sentence, so
// German errors together with an English guide line show that the command line won. The capitals
// in +LANGUAGE also show that the case of the setting's name does not matter.
INSTANTIATE_TEST_SUITE_P(Places, LanguageSetting,
                         ::testing::Values(where_case{"ConfigurationFile", "language = de\n", {}},
                                           where_case{"CommandLine", "", {"+language=de"}},
                                           where_case{"CommandLineOverConfiguration",
                                                      "language = fr\n",
                                                      {"+LANGUAGE=de"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Language, TheTranslatorIsCreditedWhenNoFileIsGiven) {
  temp_home home;
  home.write("language.txt", LANGUAGE_FILE);
  run_result r = qex(home, {"+language=de"});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Deutsch von den Testern.\n"));
  // The same home with its language file, but no language chosen: neither the credit nor the bare
  // @translator@ key may reach the user.
  r = qex(home, {});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Testern")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("@translator@")));
}

// The heading of the list of recipients when none of their secret keys is at hand.
TEST(Language, ListingHeadingIsTranslated) {
  temp_home home;
  home.seed();
  home.write("language.txt", LANGUAGE_FILE);
  const test::test_key alice = test::make_key(512, "Alice <alice@example.org>");
  const test::test_key bob = test::make_key(512, "Bob <bob@example.org>");
  test::append_public(home.file("pubring.qex"), alice);
  test::append_public(home.file("pubring.qex"), bob);
  // Only Bob gets a secret key while the letter goes to Alice alone, so even a correct pass phrase
  // for Bob cannot open it and the list of recipients has to be shown.
  test::append_secret(home.file("secring.qex"), bob, "bob pass");
  home.write("letter.txt", "Dear Alice,\nthe keys are under the mat.\n");
  ASSERT_EQ(qex(home, {"-e", "letter.txt", "alice", "+batchmode"}).exit_code, 0);
  // The plain text is removed so that the check at the end can tell whether the failed run wrote a
  // letter.txt of its own.
  std::remove(home.file("letter.txt").c_str());
  const run_result r =
      qex(home, {"letter.qex", "+batchmode", "+language=de"}, {{"QEXPASS", "bob pass"}});
  EXPECT_EQ(r.exit_code, 31) << r.describe();
  EXPECT_THAT(r.out,
              HasSubstr("\nDiese Nachricht k\xF6nnen nur lesen:\n  Alice <alice@example.org>\n"))
      << r.describe();
  EXPECT_FALSE(home.exists("letter.txt"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(Language, PromptAndItsYesWordAreTranslated) {
  temp_home home;
  home.seed();
  home.write("language.txt", LANGUAGE_FILE);
  home.write("qex.ini", "language = de\n");
  home.write("letter.txt", "typed at the console\n");
  // An existing output file is what brings up the overwrite question; its known content later
  // shows whether it was replaced.
  home.write("letter.qex", "an older file");
  test::pty_session s(home, {.args = {"-c", "letter.txt"}});
  ASSERT_TRUE(s.expect("Mantra eingeben: ", PTY_WAIT_MS)) << s.transcript();
  s.line("console words");
  // Not in the file: English.
  ASSERT_TRUE(s.expect("Enter same pass phrase again: ", PTY_WAIT_MS)) << s.transcript();
  s.line("console words");
  // The literal is split after \xDC because a hex escape takes in every hex digit that follows,
  // and the b of "berschreiben" is one.
  ASSERT_TRUE(
      s.expect("\aDie Datei 'letter.qex' gibt es schon.  \xDC"
               "berschreiben (j/N)? ",
               PTY_WAIT_MS))
      << s.transcript();
  // The file translates "y" as "j", so this must count as yes; the changed content of letter.qex
  // below proves that it did.
  s.line("j");
  EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
  EXPECT_NE(home.read("letter.qex"), "an older file");
  EXPECT_TRUE(home.leftover_temps().empty());
}

struct index_case {
  const char* name;
  // what is done to the home after a first run has made the index
  std::function<void(const temp_home&)> change;
  std::string new_text;  // expected in the second run's messages
};

class LanguageIndex : public ::testing::TestWithParam<index_case> {};

TEST_P(LanguageIndex, IsRebuiltWhenItNoLongerFits) {
  temp_home home;
  home.write("language.txt", LANGUAGE_FILE);
  // This run makes the index that the change then spoils; without it there would be nothing to
  // rebuild.
  ASSERT_EQ(qex(home, {"nothere.txt", "+language=de"}).exit_code, 2);
  GetParam().change(home);
  const run_result r = qex(home, {"nothere.txt", "+language=de"});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(GetParam().new_text)) << r.describe();
  // The count of messages is printed when the index is built. Its presence here proves the
  // rebuild, and its absence in the third run proves that the new index was accepted.
  EXPECT_THAT(r.err, HasSubstr("8 messages, " + TRANSLATIONS + " translations")) << r.describe();
  expect_index_fits(home, "de");
  // And the run after that uses it as it is: nothing more is said about it.
  const run_result again = qex(home, {"nothere.txt", "+language=de"});
  EXPECT_THAT(again.out, HasSubstr(GetParam().new_text));
  EXPECT_THAT(again.err, Not(HasSubstr("translations")));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LanguageIndex,
    ::testing::Values(index_case{"Damaged",
                                 [](const temp_home& h) {
                                   // These 19 bytes are fewer than the 24 of the header.
                                   h.write("language.idx", "not an index at all");
                                 },
                                 "Die Datei 'nothere.txt' gibt es nicht."},
                      index_case{"CutShort",
                                 [](const temp_home& h) {
                                   const std::string idx = h.read("language.idx");
                                   // Cuts 80 bytes to 75: the header stays whole and still
                                   // promises 7 entries, but the last one is incomplete.
                                   h.write("language.idx", idx.substr(0, idx.size() - 5));
                                 },
                                 "Die Datei 'nothere.txt' gibt es nicht."},
                      index_case{"TextEdited",
                                 [](const temp_home& h) {
                                   std::string text = h.read("language.txt");
                                   // Replaces the 9 characters of "Die Datei" with 10 in the first
                                   // match, the missing-file message. The text grows by one byte,
                                   // so the size stored at the start of the index no longer fits.
                                   text.replace(text.find("Die Datei '%s' gibt"), 9, "Eine Datei");
                                   h.write("language.txt", text);
                                 },
                                 "Eine Datei 'nothere.txt' gibt es nicht."},
                      index_case{"MadeForAnotherLanguage",
                                 [](const temp_home& h) {
                                   std::string idx = h.read("language.idx");
                                   // Offset 4 is the language name. Text size, entry count and
                                   // length all stay right, so the name alone gives the index
                                   // away.
                                   idx.replace(4, 2, "fr");
                                   h.write("language.idx", idx);
                                 },
                                 "Die Datei 'nothere.txt' gibt es nicht."}),
    [](const auto& info) { return std::string(info.param.name); });

// An index that cannot be written is said so on every run; the translations are used all
// the same.
TEST(Language, AnUnwritableHomeStillTranslates) {
  temp_home home;
  home.write("language.txt", LANGUAGE_FILE);
  home.give_to_nobody();
  ::chmod(home.path().c_str(), 0555);
  for (int run = 0; run < 2; ++run) {
    // Run without privileges because root may write to a directory whatever its mode bits say, and
    // the index would then be created.
    const run_result r =
        test::run_qex(home, {.args = {"nothere.txt", "+language=de"}, .unprivileged = true});
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Die Datei 'nothere.txt' gibt es nicht."));
    EXPECT_THAT(r.err, HasSubstr("Cannot create " + home.file("language.idx") + "\n"));
  }
  EXPECT_FALSE(home.exists("language.idx"));
  ::chmod(home.path().c_str(), 0755);
}

// Without language.txt, or with LANGUAGE en, the run is the English run, word for word.
TEST(Language, MissingFileOrEnglishChangeNothing) {
  temp_home home;
  const std::vector<std::string> args = {"nothere.txt", "+verbose=0"};
  // The yardstick for both comparisons, taken while there is no language.txt.
  const run_result english = qex(home, args);
  std::vector<std::string> german = args;
  german.push_back("+language=de");
  const run_result missing = qex(home, german);
  EXPECT_EQ(missing.exit_code, english.exit_code);
  EXPECT_EQ(missing.out, english.out);
  // Equal error output means that the missing language file is not even mentioned at this
  // verbosity.
  EXPECT_EQ(missing.err, english.err);
  EXPECT_FALSE(home.exists("language.idx"));

  home.write("language.txt", LANGUAGE_FILE);
  const run_result en = qex(home, {"nothere.txt", "+verbose=0", "+language=en"});
  EXPECT_EQ(en.out, english.out);
  EXPECT_EQ(en.err, english.err);
  EXPECT_FALSE(home.exists("language.idx"));
}

TEST(Language, DamagedEntriesAreReportedAndSkipped) {
  temp_home home;
  // Three entries: one with stray text after the closing quote, one sound, and one asking for four
  // arguments where the message has one. The sound entry in the middle shows that reading goes on
  // after the damaged one.
  home.write("language.txt",
             "\"\\n\\aFile '%s' does not exist.\\n\"\n"
             "de: \"\\n\\aDie Datei '%s' fehlt.\\n\" oops\n"
             "\n"
             "\"\\nFor a usage summary, type:  qex -h\\n\"\n"
             "de: \"\\nKurzanleitung:  qex -h\\n\"\n"
             "\n"
             "\"For more detailed help, consult the QEX User's Guide (%s).\\n\"\n"
             "de: \"%s %s %s %s\"\n");
  const run_result r = qex(home, {"nothere.txt", "+language=de"});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
  // Lines are counted from 1, and the German line with the stray word is the second.
  EXPECT_THAT(r.err, HasSubstr("language.txt:2: extra characters after '\"'\n"));
  EXPECT_THAT(r.out, HasSubstr("File 'nothere.txt' does not exist."));
  EXPECT_THAT(r.out, HasSubstr("\nKurzanleitung:  qex -h\n"));
  // A translation that would print arguments that are not there is not used.
  EXPECT_THAT(r.out, HasSubstr("For more detailed help, consult the QEX User's Guide ("));
}

struct help_case {
  const char* name;
  std::vector<std::string> args;
  std::string shown;  // expected on standard output
};

class HelpFile : public ::testing::TestWithParam<help_case> {};

// The help file is the language's when there is one, and is shown in the local set.
TEST_P(HelpFile, IsChosenAndConverted) {
  temp_home home;
  home.write("qex.hlp", "English help: caf\xE9\n");
  // The file holds Latin-1 bytes. The literal is split after \xDF because the following e would be
  // read as part of the hex escape.
  home.write("de.hlp",
             "Deutsche Hilfe: Gr\xFC\xDF"
             "e\n");
  const run_result r = qex(home, GetParam().args);
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(GetParam().shown)) << r.describe();
  EXPECT_TRUE(home.leftover_temps().empty());
  // The conversion is for display only; the help file keeps its bytes.
  EXPECT_EQ(home.read("de.hlp"),
            "Deutsche Hilfe: Gr\xFC\xDF"
            "e\n");
}

// Without a charset setting the bytes come out as stored. In cp850 0xFC becomes 0x81 and 0xDF
// becomes 0xE1; in the Mac set 0xE9 becomes 0x8E. Both help files are present in every case, so
// the English cases also show that de.hlp is not picked up unasked.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpFile,
    ::testing::Values(help_case{"English", {"-h"}, "English help: caf\xE9\n"},
                      help_case{"German",
                                {"+language=de", "-h"},
                                "Deutsche Hilfe: Gr\xFC\xDF"
                                "e\n"},
                      help_case{"GermanInCp850",
                                {"+charset=cp850", "+language=de", "-h"},
                                "Deutsche Hilfe: Gr\x81\xE1"
                                "e\n"},
                      help_case{"EnglishInMac", {"+CHARSET=MAC", "-h"}, "English help: caf\x8E\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
