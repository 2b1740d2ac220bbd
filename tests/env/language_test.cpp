// The language file's grammar, the index beside it (made, checked, rebuilt), and lookups:
// translated, English where there is no usable translation, results that stay valid.

#include "env/language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "env/charset.h"

namespace qex {
namespace {

using ::testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Opened as binary so that bytes come back unchanged. A file that cannot be opened gives an empty
// string and no failure, so a caller that needs the file has to check for that.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The CRC-24 of the armor, bit by bit, from initial value 0.
std::uint32_t reference_crc(const std::string& text) {
  std::uint32_t crc = 0;
  for (const unsigned char c : text) {
    // The next byte enters at the top of the 24-bit register, bits 16 to 23. It must be unsigned:
    // 0xE9 in a signed char would spread ones over the upper bits.
    crc ^= static_cast<std::uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // Bit 24 is the bit just shifted out of the register. The polynomial has that bit set too,
      // so the exclusive or clears it and crc is back within 24 bits. For "a", 0x610000 shifts to
      // 0xC20000 and then to 0x1840000, which becomes 0x024CFB.
      if ((crc & 0x1000000) != 0) {
        crc ^= 0x1864CFB;
      }
    }
  }
  return crc & 0xFFFFFF;
}

TEST(MessageCrc, IsTheArmorCrcFromZero) {
  for (const std::string text :
       {std::string(), std::string("a"), std::string("\n\aFile '%s' does not exist.\n"),
        std::string(5000, '\xE9')}) {
    EXPECT_EQ(message_crc(text), reference_crc(text)) << text.size();
  }
  EXPECT_EQ(message_crc(""), 0u);
}

// ---- the grammar ----------------------------------------------------------------------------

struct read_case {
  const char* name;
  std::string input;
  // Handed to read_quoted_text(): when true, an empty line is reported as the end of an entry;
  // when false, it is skipped.
  bool end_at_empty_line;
  // expected items read in turn: text and language, or "<end>" for the end of an entry;
  // reading stops with nothing after them
  std::vector<std::pair<std::string, std::string>> items;
  std::string messages;  // standard error, exactly
};

class ReadQuotedText : public ::testing::TestWithParam<read_case> {};

TEST_P(ReadQuotedText, ReadsItemsAndReportsDamage) {
  const read_case& c = GetParam();
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(c.input.data(), 1, c.input.size(), f);
  std::rewind(f);
  CaptureStderr();
  std::vector<std::pair<std::string, std::string>> got;
  while (const auto t = read_quoted_text(f, c.end_at_empty_line)) {
    got.emplace_back(t->end_of_entry ? "<end>" : t->text, t->language);
    // A reader that kept returning items without reaching the end of the file would loop forever
    // here. The longest list in the table has three items.
    ASSERT_LT(got.size(), 20u);
  }
  EXPECT_EQ(GetCapturedStderr(), c.messages);
  EXPECT_EQ(got, c.items);
  std::fclose(f);
}

const std::string LONG_TEXT(3000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Grammar, ReadQuotedText,
    ::testing::Values(
        read_case{"Plain", "\"hello\"\n", false, {{"hello", ""}}, ""},
        read_case{"WithLanguage",
                  "de: \"Hallo\"\nfr:\t  \"Salut\"  \t\n",
                  false,
                  {{"Hallo", "de"}, {"Salut", "fr"}},
                  ""},
        read_case{
            "LanguageWithBlanks", "de CH : \"Gr\xFCzi\"\n", false, {{"Gr\xFCzi", "de CH"}}, ""},
        read_case{
            "FourteenCharacters", "abcdefghijklmn: \"x\"\n", false, {{"x", "abcdefghijklmn"}}, ""},
        read_case{"Escapes",
                  "\"\\a\\e\\n\\r\\t\\\\\\\"\\#.\"\n",
                  false,
                  {{"\a\x1b\n\r\t\\\"#.", ""}},
                  ""},
        read_case{"OctalTakesAllItsDigits", "\"\\101\\0102x\\7\"\n", false, {{"ABx\a", ""}}, ""},
        read_case{"SpansLines", "\"one\ntwo\"\n", false, {{"one\ntwo", ""}}, ""},
        read_case{"BackslashJoinsLines", "\"one \\\ntwo\"\n", false, {{"one two", ""}}, ""},
        read_case{"CarriageReturnsIgnored",
                  "\"a\r\nb\"\r\n\r\n\"c\"\r\n",
                  false,
                  {{"a\nb", ""}, {"c", ""}},
                  ""},
        read_case{"Comments", "# one\n  # two \"not a text\"\n\"x\" \n", false, {{"x", ""}}, ""},
        read_case{"HashInsideText", "\"a # b\"\n", false, {{"a # b", ""}}, ""},
        read_case{"LastLineWithoutLineEnd", "\"abc\"", false, {{"abc", ""}}, ""},
        read_case{"CutAt2047",
                  "\"" + LONG_TEXT + "\"\n\"y\"\n",
                  false,
                  {{std::string(2047, 'x'), ""}, {"y", ""}},
                  ""},
        read_case{"EmptyLineEndsEntry",
                  "de: \"a\"\n\n\"b\"\n",
                  true,
                  {{"a", "de"}, {"<end>", ""}, {"b", ""}},
                  ""},
        read_case{"EmptyLinesSkippedOtherwise", "\n\n\"b\"\n", false, {{"b", ""}}, ""},
        read_case{"NoTranslationLine",
                  "No translation\nde: \"a\"\nNo translation  \n\n",
                  true,
                  {{"a", "de"}, {"<end>", ""}},
                  ""},
        read_case{"IllegalEscapeDropped",
                  "\"a\\qb\"\n",
                  false,
                  {{"ab", ""}},
                  "language.txt:0: illegal escape sequence: '\\q'\n"},
        read_case{"FifteenCharactersRefused",
                  "abcdefghijklmno: \"x\"\n\n\"y\"\n",
                  false,
                  {{"y", ""}},
                  "language.txt:0: bad language identifier: 'abcdefghijklmn'\n"},
        read_case{"BadCharacterInLanguage",
                  "de-CH: \"x\"\nmore\n\n\"y\"\n",
                  false,
                  {{"y", ""}},
                  "language.txt:0: bad language identifier: 'de'\n"},
        read_case{"LanguageWithoutColon",
                  "de \"x\"\n\n\"y\"\n",
                  false,
                  {{"y", ""}},
                  "language.txt:0: bad language identifier: 'de '\n"},
        read_case{"ExtraCharacters",
                  "\"x\" y\n\n\"z\"\n",
                  false,
                  {{"z", ""}},
                  "language.txt:0: extra characters after '\"'\n"},
        read_case{"SyntaxError",
                  "!x\n\"not read\"\n\n\"z\"\n",
                  false,
                  {{"z", ""}},
                  "language.txt:0: syntax error\n"},
        // A damaged translation line ends its entry at the empty line: the next entry's
        // English text is not taken for one more translation.
        read_case{"DamagedLineEndsItsEntry",
                  "de: \"x\" junk\nfr: \"y\"\n\n\"next\"\n",
                  true,
                  {{"<end>", ""}, {"next", ""}},
                  "language.txt:0: extra characters after '\"'\n"},
        read_case{"EndOfFileInText", "\"abc", false, {}, "language.txt: unexpected EOF\n"},
        read_case{"EndOfFileInLanguage", "de", false, {}, "language.txt: unexpected EOF\n"},
        read_case{"EndOfFileAfterComment", "# only a comment", false, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadQuotedTextLines, MessagesNameTheLineWhenCounting) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string text = "\"a\"\nde: \"b\"\n\n\"c\\z\"\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  // The caller sets the counter to the number of the first line. The reader adds to it across
  // calls, so it stands at 5 after four line ends.
  int line = 1;
  CaptureStderr();
  while (read_quoted_text(f, false, &line)) {
  }
  EXPECT_EQ(GetCapturedStderr(), "language.txt:4: illegal escape sequence: '\\z'\n");
  EXPECT_EQ(line, 5);
  std::fclose(f);
}

// ---- lookups ------------------------------------------------------------------------------

const char* const NOT_THERE = "\n\aFile '%s' does not exist.\n";
const char* const PROMPT = "\nEnter pass phrase: ";
const char* const UNTRANSLATED = "\nFor more detailed help, consult the QEX User's Guide.\n";

// Backslashes are doubled so that the file holds the escapes themselves, for the reader to decode.
// The four entries have three German translations and two French ones, totals that first_lookup()
// is given to check. In the first entry the French line stands directly before the German one,
// which the test of a stale index relies on.
const std::string LANGUAGE_FILE =
    "# test file\n"
    "\"\\n\\aFile '%s' does not exist.\\n\"\n"
    "fr: \"\\n\\aLe fichier '%s' n'existe pas.\\n\"\n"
    "de: \"\\n\\aDatei '%s' gibt es nicht.\\n\"\n"
    "\n"
    "\"\\nEnter pass phrase: \"\n"
    "de: \"\\nMantra eingeben: \"\n"
    "\n"
    "\"\\nFor more detailed help, consult the QEX User's Guide.\\n\"\n"
    "fr: \"\\nPour plus d'aide, voir le guide.\\n\"\n"
    "\n"
    "\"@translator@\"\n"
    "de: \"Deutsch: die Entwickler.\\n\"\n";

class Translations : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the name it made over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qxlgXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_home = tmpl;
    const char* old = std::getenv("QEXPATH");
    // Copied into a string because setenv() may invalidate what getenv() returned. An unset
    // variable is kept apart from an empty one, so that TearDown() can unset it again.
    m_saved_path = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("QEXPATH", m_home.c_str(), 1);
    mutable_settings() = settings_state{};
    mutable_settings().language = "de";
    init_charset();
    reset_translations();
  }
  void TearDown() override {
    reset_translations();
    mutable_settings() = settings_state{};
    init_charset();
    if (m_saved_path) {
      ::setenv("QEXPATH", m_saved_path->c_str(), 1);
    } else {
      ::unsetenv("QEXPATH");
    }
    std::filesystem::remove_all(m_home);
  }
  std::string file(const std::string& name) const { return m_home + "/" + name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

  // A lookup, expecting it to print nothing on standard error, or handing back what it
  // printed.
  std::string lookup(const char* english, std::string* err = nullptr) {
    // gtest allows one capture of standard error at a time, so lookup() must not be called while a
    // test has its own capture open.
    CaptureStderr();
    const std::string shown = translate_message(english);
    const std::string printed = GetCapturedStderr();
    if (err != nullptr) {
      *err = printed;
    } else {
      EXPECT_EQ(printed, "") << english;
    }
    return shown;
  }
  // A lookup that builds the index of LANGUAGE_FILE, which says how many of its four
  // messages have a translation.
  std::string first_lookup(const char* english, int translations) {
    // The totals appear when an index is built and some text lacks a translation, so an exact
    // match also shows that this very lookup built it. An index that was already usable would
    // leave err empty and fail the check.
    std::string err;
    std::string shown = lookup(english, &err);
    EXPECT_EQ(err, "4 messages, " + std::to_string(translations) + " translations\n\n");
    return shown;
  }

  std::string m_home;
  std::optional<std::string> m_saved_path;
};

TEST_F(Translations, ChosenLanguageOtherLanguagesAndEnglish) {
  spit(file("language.txt"), LANGUAGE_FILE);
  EXPECT_EQ(first_lookup(NOT_THERE, 3), "\n\aDatei '%s' gibt es nicht.\n");
  EXPECT_EQ(lookup(PROMPT), "\nMantra eingeben: ");
  EXPECT_EQ(lookup("@translator@"), "Deutsch: die Entwickler.\n");
  // Translated only into French: English for German.
  EXPECT_EQ(translate_message(UNTRANSLATED), UNTRANSLATED);
  const char* const absent = "not in the file";
  // Both sides are const char pointers, so EXPECT_EQ compares addresses: a text without a
  // translation gives back the caller's own pointer.
  EXPECT_EQ(translate_message(absent), absent);
  // The language changes without a call of reset_translations(). The index on disk is for German,
  // so the next lookup has to build one for French, with 2 translations in place of 3.
  mutable_settings().language = "fr";
  EXPECT_EQ(first_lookup(UNTRANSLATED, 2), "\nPour plus d'aide, voir le guide.\n");
  EXPECT_EQ(lookup(NOT_THERE), "\n\aLe fichier '%s' n'existe pas.\n");
}

TEST_F(Translations, ResultsStayValidWhileOthersAreLookedUp) {
  spit(file("language.txt"), LANGUAGE_FILE);
  ASSERT_EQ(first_lookup(UNTRANSLATED, 3), UNTRANSLATED);
  const char* a = translate_message(NOT_THERE);
  const char* b = translate_message(PROMPT);
  const char* a_again = translate_message(NOT_THERE);
  EXPECT_STREQ(a, "\n\aDatei '%s' gibt es nicht.\n");
  EXPECT_STREQ(b, "\nMantra eingeben: ");
  // Compares addresses: looking the same text up again gives the same result, even with another
  // lookup in between.
  EXPECT_EQ(a, a_again);
  // A different text at the same address is looked up afresh.
  char buffer[64];
  std::strcpy(buffer, PROMPT);
  EXPECT_STREQ(translate_message(buffer), "\nMantra eingeben: ");
  // Puts a second text at the address of the first. Results remembered by address alone would give
  // the old translation here.
  std::strcpy(buffer, "\nsomething else");
  EXPECT_STREQ(translate_message(buffer), "\nsomething else");
}

TEST_F(Translations, EnglishNeverOpensTheFiles) {
  spit(file("language.txt"), LANGUAGE_FILE);
  mutable_settings().language = "en";
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
  EXPECT_FALSE(exists("language.idx"));
}

TEST_F(Translations, MissingOrUnusableFilesFallBackToEnglishSilently) {
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
  reset_translations();
  std::filesystem::create_directory(file("language.txt"));
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
  reset_translations();
  // mkfifo() fails on a name that exists. A plain open of a fifo for reading waits for a writer,
  // and none comes here.
  std::filesystem::remove(file("language.txt"));
  ASSERT_EQ(::mkfifo(file("language.txt").c_str(), 0600), 0);  // must not hang the run
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
  EXPECT_FALSE(exists("language.idx"));
}

TEST_F(Translations, AFileWithoutTheLanguageSaysSoAndSpeaksEnglish) {
  spit(file("language.txt"), LANGUAGE_FILE);
  mutable_settings().language = "it";
  std::string err;
  EXPECT_EQ(lookup(NOT_THERE, &err), NOT_THERE);
  EXPECT_EQ(err, "No translations available for language \"it\"\n\n");
  EXPECT_FALSE(exists("language.idx"));
  // Once per run: the next lookup says nothing more.
  EXPECT_EQ(lookup(PROMPT), PROMPT);
}

// Reads four bytes, lowest first. They go through unsigned char, as a negative char would set the
// upper bits of the result. The caller makes sure that at + 3 lies within s.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

TEST_F(Translations, TheIndexPointsAtEachTranslationLine) {
  spit(file("language.txt"), LANGUAGE_FILE);
  mutable_settings().verbose_mode = true;
  std::string err;
  (void)lookup(PROMPT, &err);
  EXPECT_EQ(err, "Creating language index file '" + file("language.idx") +
                     "' for language \"de\"\n4 messages, 3 translations\n\n");
  const std::string idx = slurp(file("language.idx"));
  // Bytes 0 to 3 hold the length of language.txt, 4 to 19 the language padded with zero bytes, and
  // 20 to 23 the number of entries. An entry then takes eight bytes, CRC before position, so three
  // entries make 48 bytes in all.
  ASSERT_EQ(idx.size(), 24u + 3 * 8);
  EXPECT_EQ(le32(idx, 0), LANGUAGE_FILE.size());
  EXPECT_EQ(idx.substr(4, 16), std::string("de\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(le32(idx, 20), 3u);
  // The index holds no texts, so an entry is recognised by its CRC, in whatever order the entries
  // come. UNTRANSLATED is left out, as it has no German line to point at.
  const std::map<std::uint32_t, std::string> english = {
      {reference_crc(NOT_THERE), NOT_THERE},
      {reference_crc(PROMPT), PROMPT},
      {reference_crc("@translator@"), "@translator@"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t crc = le32(idx, 24 + 8 * i);
    const std::uint32_t at = le32(idx, 28 + 8 * i);
    ASSERT_EQ(english.count(crc), 1u) << i;
    ASSERT_LT(at, LANGUAGE_FILE.size());
    // The position leads to the language name at the start of the line, not to the quoted text,
    // which lets a lookup check the language again before it uses the line.
    EXPECT_EQ(LANGUAGE_FILE.substr(at, 4), "de: ") << english.at(crc);
  }
  // The next run reads the index instead of the text: nothing is said.
  reset_translations();
  // Verbose mode is still on, so silence here means that the index was accepted and not made
  // again.
  EXPECT_EQ(lookup(NOT_THERE), "\n\aDatei '%s' gibt es nicht.\n");
}

struct damage_case {
  const char* name;
  std::function<std::string(std::string)> damage;  // of the index as written
};

class DamagedIndex : public Translations, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedIndex, IsRebuilt) {
  spit(file("language.txt"), LANGUAGE_FILE);
  ASSERT_EQ(first_lookup(PROMPT, 3), "\nMantra eingeben: ");
  const std::string good = slurp(file("language.idx"));
  spit(file("language.idx"), GetParam().damage(good));
  reset_translations();
  // The totals expected by first_lookup() show that the damaged index was refused and built anew.
  EXPECT_EQ(first_lookup(NOT_THERE, 3), "\n\aDatei '%s' gibt es nicht.\n");
  EXPECT_EQ(lookup(PROMPT), "\nMantra eingeben: ");
  EXPECT_EQ(slurp(file("language.idx")), good);
}

// The counterpart of le32(): stores v lowest byte first, so 17 becomes the bytes 0x11, 0, 0, 0. s
// is a copy, and the caller's bytes stay as they were.
std::string with_le32(std::string s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
  return s;
}

// The good index has 48 bytes. HeaderCut leaves 23, one short of a header; EntriesCut leaves 45,
// so the third entry is incomplete; TrailingBytes makes 51. With HugeCount, 24 + 8 * 0x7FFFFFFF
// does not fit in 32 bits, so a size worked out in that width would come out wrong. Bytes 4 and 5
// start the language name. Byte 28 starts the position in the first entry, which 1u << 30 puts far
// beyond the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedIndex,
    ::testing::Values(
        damage_case{"Empty", [](std::string) { return std::string(); }},
        damage_case{"HeaderCut", [](std::string s) { return s.substr(0, 23); }},
        damage_case{"EntriesCut", [](std::string s) { return s.substr(0, s.size() - 3); }},
        damage_case{"TrailingBytes", [](std::string s) { return s + "xyz"; }},
        damage_case{"WrongLength", [](std::string s) { return with_le32(s, 0, 17); }},
        damage_case{"OtherLanguage",
                    [](std::string s) {
                      s[4] = 'f';
                      s[5] = 'r';
                      return s;
                    }},
        damage_case{"HugeCount", [](std::string s) { return with_le32(s, 20, 0x7FFFFFFF); }},
        damage_case{"PositionPastTheText",
                    [](std::string s) { return with_le32(s, 28, 1u << 30); }},
        damage_case{"Garbage", [](std::string s) { return std::string(s.size(), '\xA5'); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Translations, AChangedLengthRebuildsTheIndex) {
  spit(file("language.txt"), LANGUAGE_FILE);
  ASSERT_EQ(first_lookup(PROMPT, 3), "\nMantra eingeben: ");
  std::string edited = LANGUAGE_FILE;
  edited.replace(edited.find("Mantra"), 6, "Die Mantra");
  spit(file("language.txt"), edited);
  reset_translations();
  EXPECT_EQ(first_lookup(PROMPT, 3), "\nDie Mantra eingeben: ");
  EXPECT_EQ(le32(slurp(file("language.idx")), 0), edited.size());
}

// An edit that keeps the length cannot be seen in the index header; a position that no
// longer leads to a line of the language gives English, not another text.
TEST_F(Translations, AStaleIndexOfTheSameLengthGivesNoWrongText) {
  spit(file("language.txt"), LANGUAGE_FILE);
  ASSERT_EQ(first_lookup(PROMPT, 3), "\nMantra eingeben: ");
  std::string edited = LANGUAGE_FILE;
  const auto fr = edited.find("fr: \"\\n\\aLe");
  const auto de = edited.find("de: \"\\n\\aDatei");
  // Swap the two lines (same length overall).
  const std::string fr_line = edited.substr(fr, de - fr);
  const std::string de_line = edited.substr(de, edited.find('\n', de) + 1 - de);
  // Works because the two lines adjoin. The French line has 42 bytes and the German one 38, so the
  // position in the index, 42 bytes into the pair, now falls four bytes into the French line: on
  // its opening quote, past the "fr: ". The text found there must not be taken for German.
  edited.replace(fr, fr_line.size() + de_line.size(), de_line + fr_line);
  ASSERT_EQ(edited.size(), LANGUAGE_FILE.size());
  spit(file("language.txt"), edited);
  reset_translations();
  std::string err;
  const std::string shown = lookup(NOT_THERE, &err);
  EXPECT_TRUE(shown == NOT_THERE || shown == "\n\aDatei '%s' gibt es nicht.\n") << shown;
}

TEST_F(Translations, DuplicateCrcsAreIndexedWithAWarningAndTheFirstWins) {
  // Two texts with one CRC, found by a birthday search.
  std::map<std::uint32_t, std::string> seen;
  std::string first, second;
  // The CRC has 24 bits, so a repeat is likely after some thousands of texts, far below the bound
  // that stops a search without success.
  for (int i = 0; second.empty(); ++i) {
    const std::string t = "message " + std::to_string(i);
    const auto [it, fresh] = seen.emplace(message_crc(t), t);
    if (!fresh) {
      first = it->second;
      second = t;
    }
    ASSERT_LT(i, 1 << 20);
  }
  spit(file("language.txt"),
       "\"" + first + "\"\nde: \"eins\"\n\n\"" + second + "\"\nde: \"zwei\"\n");
  std::string err;
  EXPECT_EQ(lookup(first.c_str(), &err), "eins");
  EXPECT_EQ(err, "language.txt:5: Message CRC not unique: \"" + second + "\"\n");
  EXPECT_EQ(lookup(second.c_str()), "eins");
  EXPECT_EQ(le32(slurp(file("language.idx")), 20), 2u);
}

// A long file: every text whose CRC an earlier indexed entry has is reported with its
// line (texts without a translation are not indexed, so they do not count), each is
// still indexed, and lookups find the first of a CRC.
TEST_F(Translations, ALongFileReportsEveryRepeatedCrcAndFindsItsEntries) {
  // 30000 texts make about 450 million pairs. With 16777216 possible CRCs, some 27 of these pairs
  // can be expected to agree.
  constexpr int COUNT = 30000;
  std::string text;
  std::string expected_err;
  std::map<std::uint32_t, int> first_indexed;  // CRC, entry
  int line = 1;
  int translations = 0;
  // Random texts: among this many, some two share a CRC (texts that differ in a short
  // stretch never do).
  std::mt19937 rng(12345);
  std::vector<std::string> texts;
  for (int i = 0; i < COUNT; ++i) {
    std::string t;
    for (int k = 0; k < 16; ++k) {
      t.push_back(static_cast<char>('a' + rng() % 26));
    }
    texts.push_back(t);
  }
  for (int i = 0; i < COUNT; ++i) {
    const std::string& english = texts[static_cast<std::size_t>(i)];
    const bool translated = i % 7 != 3;
    text += "\"" + english + "\"\n";
    const std::uint32_t crc = message_crc(english);
    // Looked up before this entry adds its own CRC. Untranslated texts are tested as well: they
    // are reported when they repeat an indexed CRC, though they add none themselves.
    if (first_indexed.count(crc) != 0) {
      expected_err += "language.txt:" + std::to_string(line + 1) + ": Message CRC not unique: \"" +
                      english + "\"\n";
    }
    if (translated) {
      text += "de: \"Nachricht " + std::to_string(i) + "\"\n";
      first_indexed.emplace(crc, i);
      ++translations;
    }
    text += "\n";
    line += translated ? 3 : 2;
  }
  ASSERT_NE(expected_err, "") << "no CRC repeats among the texts";
  spit(file("language.txt"), text);
  std::string err;
  EXPECT_EQ(lookup(texts[0].c_str(), &err), "Nachricht 0");
  EXPECT_EQ(err, expected_err + std::to_string(COUNT) + " messages, " +
                     std::to_string(translations) + " translations\n\n");
  EXPECT_EQ(le32(slurp(file("language.idx")), 20), static_cast<std::uint32_t>(translations));
  // Entry 3 has no translation, as 3 % 7 is 3. It gives its English text, unless an indexed entry
  // shares its CRC and lends it that entry's translation.
  for (const int i : {1, 3, COUNT / 2, COUNT - 1}) {
    const std::string& english = texts[static_cast<std::size_t>(i)];
    const auto first = first_indexed.find(message_crc(english));
    const std::string want =
        first == first_indexed.end() ? english : "Nachricht " + std::to_string(first->second);
    EXPECT_EQ(lookup(english.c_str()), want) << english;
  }
}

struct format_case {
  const char* english;
  const char* translation;
  bool used;
};

class FormatCheck : public Translations, public ::testing::WithParamInterface<format_case> {};

// A translation stands in for a printf format only with the same conversions in the same
// order: anything else could read arguments that are not there.
TEST_P(FormatCheck, UsesOnlyMatchingConversions) {
  const format_case& c = GetParam();
  spit(file("language.txt"), "\"" + std::string(c.english) + "\"\nde: \"" + c.translation + "\"\n");
  EXPECT_EQ(lookup(c.english), c.used ? c.translation : c.english);
}

// Flags and the digits of width and precision may differ, since they take no argument; a * does
// take one and has to stay. %d and %ld differ in the type of the argument, %n would write through
// a pointer, and %1$s picks its argument by number. In "50% off" printf would read "% o" as an
// octal conversion with a space flag, and "100%" ends in an unfinished one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatCheck,
    ::testing::Values(format_case{"no conversions", "keine", true},
                      format_case{"file %s, %d bytes", "Datei %s hat %d Bytes", true},
                      format_case{"%4d/%s", "%-6d / %.20s", true},  // widths may change
                      format_case{"%*s|", "%*s|", true}, format_case{"%ld%%", "%ld %%", true},
                      format_case{"file %s, %d bytes", "%d Bytes in %s", false},
                      format_case{"file %s", "Datei %s %s", false},
                      format_case{"file %s", "Datei", false},
                      format_case{"file %s", "Datei %n", false}, format_case{"%d", "%ld", false},
                      format_case{"%*s|", "%s|", false}, format_case{"%s", "%1$s", false},
                      format_case{"100%%", "100%", false}, format_case{"plain", "50% off", false}));

TEST_F(Translations, TranslationsAreShownInTheLocalSetAndFollowItsChanges) {
  spit(file("language.txt"), "\"caf\"\nde: \"Caf\xE9\"\n");
  mutable_settings().charset = "cp850";
  init_charset();
  // The file holds 0xE9, an e with acute accent in Latin-1. The same letter is 0x82 in cp850 and
  // 0x8E in the Macintosh set.
  EXPECT_EQ(lookup("caf"), "Caf\x82");
  mutable_settings().charset = "mac";
  init_charset();
  // There is no reset_translations() in between: a text already converted for cp850 must not come
  // back once init_charset() has changed the set.
  EXPECT_EQ(lookup("caf"), "Caf\x8E");
}

TEST_F(Translations, AChangedLanguageIsFollowed) {
  spit(file("language.txt"), LANGUAGE_FILE);
  mutable_settings().language = "en";
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
  mutable_settings().language = "de";
  EXPECT_EQ(first_lookup(NOT_THERE, 3), "\n\aDatei '%s' gibt es nicht.\n");
  mutable_settings().language = "en";
  EXPECT_EQ(lookup(NOT_THERE), NOT_THERE);
}

// The German file shipped for translators: it reads without a complaint, and every one
// of its translations is used (none fails the conversion check or the index).
TEST_F(Translations, TheShippedGermanFileIsWhole) {
  const std::string shipped = slurp(std::string(QEX_TEST_DATA_DIR) + "/../../lang/language.txt");
  ASSERT_FALSE(shipped.empty());
  spit(file("language.txt"), shipped);
  std::vector<std::string> english;
  {
    std::FILE* f = std::fopen(file("language.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int line = 1;
    CaptureStderr();
    // The outer call skips empty lines and so yields the English text of the next entry. The inner
    // calls stop at an empty line or the end of the file, which keeps the translations of one
    // entry together. Both advance the same line counter.
    while (const auto e = read_quoted_text(f, false, &line)) {
      english.push_back(e->text);
      int german = 0;
      for (auto t = read_quoted_text(f, true, &line); t && !t->end_of_entry;
           t = read_quoted_text(f, true, &line)) {
        german += t->language == "de" ? 1 : 0;
      }
      EXPECT_EQ(german, 1) << e->text;
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    std::fclose(f);
  }
  EXPECT_GT(english.size(), 100u);
  for (const std::string& e : english) {
    std::string err;
    const std::string shown = lookup(e.c_str(), &err);
    EXPECT_EQ(err, "");
    // A refused translation would come back as the English text. The check also requires the
    // German text to differ from the English one.
    EXPECT_NE(shown, e);
  }
  EXPECT_EQ(lookup("y"), "j");
}

}  // namespace
}  // namespace qex
