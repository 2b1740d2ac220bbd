// Files the program writes or removes on the user's behalf, end to end: -w says when the
// plaintext is still on the disk, and overwrites what it wipes; the seed file is
// replaced, never written through a link; the part files of a long armored message are
// outputs like any other; a file name stored in a message (-p, and at the save prompt)
// never replaces a file of the user's unasked and never leads out of the current
// directory; names of every kind (spaces, quotes, shell syntax, leading dashes, bytes
// that are not UTF-8) as input, output, ring, "-@" list and the name the pager gets are
// used as they are and start nothing; data past 4 GiB is signed and checked whole, or
// refused where a 32-bit length must hold it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

const char* const CANT_WIPE = "Can't wipe out file";

std::string letter_text(std::size_t lines = 40) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "line " + std::to_string(i) + " of a letter that is to be wiped\n";
  }
  return text;
}

// ---- -w ----------------------------------------------------------------------------

struct wipe_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  run_options options;
  std::string victim;  // the file -w was asked to wipe: still there afterwards
  bool overwritten;    // its contents were overwritten (else left as they were)
  std::string output;  // a message file the run made before the wipe, or empty
};

void PrintTo(const wipe_case& c, std::ostream* os) {
  *os << c.name;
}

// letter.txt in a directory the unprivileged user may not change: the file can be
// overwritten but not removed.
void letter_in_locked_directory(const temp_home& h) {
  h.seed();
  ::mkdir(h.file("locked").c_str(), 0755);
  h.write("locked/letter.txt", letter_text());
  h.give_to_nobody();
  ::chmod(h.file("locked").c_str(), 0555);
}

const wipe_case WIPES[] = {
    {"WipeOnlyUnremovable",
     letter_in_locked_directory,
     {.args = {"-w", "locked/letter.txt"}, .unprivileged = true},
     "locked/letter.txt",
     true,
     ""},
    {"AfterEncryptingUnremovable",
     letter_in_locked_directory,
     {.args = {"-c", "locked/letter.txt", "-o", "letter.qex", "-w", "-z", "pw", "+batchmode"},
      .unprivileged = true},
     "locked/letter.txt",
     true,
     "letter.qex"},
    // Writes past the file size limit fail as on a full disk: the file is not overwritten
    // in full, so it must not be removed as if it had been.
    {"WriteFailsHalfWay",
     [](const temp_home& h) { h.write("letter.txt", letter_text(4000)); },
     {.args = {"-w", "letter.txt"}, .file_size_limit = 50000},
     "letter.txt",
     false,
     ""},
    // The whole length is overwritten, not its low 32 bits (which would be 11 bytes,
    // well inside the limit): the limit stops the wipe long before the end.
    {"LongerThanFourGiB",
     [](const temp_home& h) {
       h.write("big.bin", "the start of a large file");
       ASSERT_EQ(::truncate(h.file("big.bin").c_str(), (off_t{1} << 32) + 11), 0);
     },
     {.args = {"-w", "big.bin"}, .file_size_limit = 1 << 20},
     "big.bin",
     false,
     ""},
    // Not a file: there is nothing to overwrite, and waiting for a reader would hang.
    {"Fifo",
     [](const temp_home& h) { ASSERT_EQ(::mkfifo(h.file("pipe").c_str(), 0600), 0); },
     {.args = {"-w", "pipe"}, .timeout_seconds = 20},
     "pipe",
     false,
     ""},
};

class WipeFailure : public ::testing::TestWithParam<wipe_case> {};

TEST_P(WipeFailure, SaysSoAndExitsWithThree) {
  const auto& c = GetParam();
  temp_home home;
  ASSERT_NO_FATAL_FAILURE(c.prepare(home));
  struct stat before {};
  ASSERT_EQ(::lstat(home.file(c.victim).c_str(), &before), 0);
  const bool compare = S_ISREG(before.st_mode) && before.st_size < (1 << 24);
  const std::string contents = compare ? home.read(c.victim) : "";
  const auto r = run_qex(home, c.options);
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr(CANT_WIPE + std::string(" '") + c.victim + "'"));
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("wiped and deleted")));
  struct stat after_run {};
  ASSERT_EQ(::lstat(home.file(c.victim).c_str(), &after_run), 0) << r.describe();
  EXPECT_EQ(after_run.st_size, before.st_size);
  if (compare) {
    const std::string after = home.read(c.victim);
    EXPECT_EQ(after.size(), contents.size());
    if (c.overwritten) {
      EXPECT_EQ(after.find("of a letter"), std::string::npos) << "not overwritten";
    } else if (c.options.file_size_limit < 0) {
      EXPECT_EQ(after, contents);
    }
  }
  if (!c.output.empty()) {
    EXPECT_TRUE(home.exists(c.output)) << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Wipe, WipeFailure, ::testing::ValuesIn(WIPES),
                         [](const auto& info) { return std::string(info.param.name); });

// What -w overwrites is gone from the disk: a second link to the file, which the removal
// leaves, holds none of the text, at the same length. Alone, and after encrypting.
TEST(WipeOverwrites, TheOtherLinkHoldsNoneOfTheText) {
  const std::vector<std::vector<std::string>> runs = {
      {"-w", "letter.txt"},
      {"-c", "letter.txt", "-z", "pw", "-w", "+batchmode"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    temp_home home;
    home.seed();
    const std::string text = letter_text(600);  // several blocks of filler
    home.write("letter.txt", text);
    ASSERT_EQ(::link(home.file("letter.txt").c_str(), home.file("other").c_str()), 0);
    const auto r = run_qex(home, {.args = args});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr("File letter.txt wiped and deleted."));
    EXPECT_FALSE(home.exists("letter.txt"));
    const std::string left = home.read("other");
    EXPECT_EQ(left.size(), text.size());
    for (std::size_t at = 0; at + 16 <= text.size(); at += 16) {
      ASSERT_EQ(left.find(text.substr(at, 16)), std::string::npos) << "text from byte " << at;
    }
  }
}

// ---- the seed file ---------------------------------------------------------------------

// The seed file is a symbolic link to a file of the user's: the run replaces the link
// with a seed file of its own and leaves the file it pointed to as it was, whether the
// run succeeds or fails after the seed file was renewed.
struct seed_link_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  std::vector<std::string> args;
  int exit_code;
};

void PrintTo(const seed_link_case& c, std::ostream* os) {
  *os << c.name;
}

const seed_link_case SEED_LINKS[] = {
    {"Encryption", [](const temp_home&) {}, {"-c", "letter.txt", "-z", "pw", "+batchmode"}, 0},
    // The session key is made and the seed file renewed under it; then the output is
    // refused.
    {"FailedRun",
     [](const temp_home& h) { h.write("letter.qex", "an older message\n"); },
     {"-c", "letter.txt", "-z", "pw", "+batchmode"},
     127},
};

class SeedFileLink : public ::testing::TestWithParam<seed_link_case> {};

TEST_P(SeedFileLink, IsReplacedNotFollowed) {
  const auto& c = GetParam();
  temp_home home;
  home.seed();
  const std::string victim = home.read("randseed.bin");  // a file that would key the generator
  ASSERT_EQ(::rename(home.file("randseed.bin").c_str(), home.file("notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink("notes.txt", home.file("randseed.bin").c_str()), 0);
  home.write("letter.txt", letter_text());
  ASSERT_NO_FATAL_FAILURE(c.prepare(home));

  const auto r = run_qex(home, {.args = c.args});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_EQ(home.read("notes.txt"), victim);
  struct stat st {};
  ASSERT_EQ(::lstat(home.file("randseed.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the seed file is still a link";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1560);
}

INSTANTIATE_TEST_SUITE_P(Seed, SeedFileLink, ::testing::ValuesIn(SEED_LINKS),
                         [](const auto& info) { return std::string(info.param.name); });

// A seed file or secret ring that others may change: the user hears of it.
struct writable_case {
  const char* file;
  mode_t mode;
};

void PrintTo(const writable_case& c, std::ostream* os) {
  *os << c.file << " " << c.mode;
}

class OthersMayWrite : public ::testing::TestWithParam<writable_case> {};

TEST_P(OthersMayWrite, GetsAWarning) {
  const auto& c = GetParam();
  temp_home home;
  home.seed();
  home.write("letter.txt", letter_text());
  if (!home.exists(c.file)) {
    home.write(c.file, "");
  }
  ASSERT_EQ(::chmod(home.file(c.file).c_str(), c.mode), 0);
  const auto r = run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw", "+batchmode"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string warning =
      "Warning: '" + home.file(c.file) + "' can be changed by users other than you.";
  if ((c.mode & 022) != 0) {
    EXPECT_THAT(r.out + r.err, HasSubstr(warning));
  } else {
    EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr(warning)));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OthersMayWrite,
                         ::testing::Values(writable_case{"randseed.bin", 0666},
                                           writable_case{"randseed.bin", 0620},
                                           writable_case{"randseed.bin", 0644},
                                           writable_case{"secring.qex", 0662},
                                           writable_case{"secring.qex", 0600}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           char mode[8];
                           std::snprintf(mode, sizeof mode, "%03o", info.param.mode);
                           return name + "_" + mode;
                         });

// ---- armor part files ----------------------------------------------------------------

// big.bin armors into five parts (big.as1 .. big.as5); big.as2 already exists, a link to
// a file of the user's.
struct part_case {
  const char* name;
  std::vector<std::string> extra_args;
  std::vector<std::pair<std::string, std::string>> answers;  // prompt, line typed
  int exit_code;
  std::string first_part;  // the first part written, or empty for none
};

void PrintTo(const part_case& c, std::ostream* os) {
  *os << c.name;
}

const part_case PARTS[] = {
    {"BatchModeRefuses", {"+batchmode"}, {}, 3, ""},
    {"ForceReplacesTheLink", {"+batchmode", "+force"}, {}, 0, "big.as1"},
    {"AnotherNameForAllParts",
     {},
     {{"Output file 'big.as2' already exists.  Overwrite (y/N)? ", "n"},
      {"Enter new file name: ", "other"}},
     0,
     "other.as1"},
};

class ArmorPartFile : public ::testing::TestWithParam<part_case> {};

TEST_P(ArmorPartFile, IsAnOutputLikeAnyOther) {
  const auto& c = GetParam();
  temp_home home;
  home.seed();
  std::string data(2000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 7919 + 13) % 251);
  }
  home.write("big.bin", data);
  home.write("notes.txt", "the user's notes\n");
  ASSERT_EQ(::symlink("notes.txt", home.file("big.as2").c_str()), 0);
  std::vector<std::string> args = {"-a", "big.bin", "+compress=off", "+armorlines=10"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

  pty_session s(home, {.args = args});
  for (const auto& [prompt, line] : c.answers) {
    ASSERT_TRUE(s.expect(prompt)) << s.transcript();
    s.line(line);
  }
  EXPECT_EQ(s.wait(), c.exit_code) << s.transcript();
  EXPECT_EQ(home.read("notes.txt"), "the user's notes\n");
  struct stat st {};
  ASSERT_EQ(::lstat(home.file("big.as2").c_str(), &st), 0);
  if (c.first_part.empty()) {
    EXPECT_THAT(s.transcript(), HasSubstr("Output file 'big.as2' already exists."));
    EXPECT_FALSE(home.exists("big.as1")) << s.transcript();
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    return;
  }
  EXPECT_THAT(home.read(c.first_part), HasSubstr("MESSAGE, PART 01/05"));
  const std::string second = c.first_part.substr(0, c.first_part.size() - 1) + "2";
  EXPECT_THAT(home.read(second), HasSubstr("MESSAGE, PART 02/05"));
  ASSERT_EQ(::lstat(home.file(second).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << second << " is still a link";
}

INSTANTIATE_TEST_SUITE_P(Armor, ArmorPartFile, ::testing::ValuesIn(PARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- -p and the name stored in a message ----------------------------------------------

// A literal packet holding data under the stored name.
std::string literal_message(const std::string& stored, const std::string& data) {
  std::string body = "b";
  body += static_cast<char>(stored.size());
  body += stored;
  body += std::string(4, '\0');
  body += data;
  std::string packet = "\xad";  // literal, 2-byte length
  packet += static_cast<char>((body.size() >> 8) & 0xff);
  packet += static_cast<char>(body.size() & 0xff);
  return packet + body;
}

struct stored_name_case {
  const char* name;
  std::string stored;
  std::vector<std::string> extra_args;
  std::vector<std::pair<std::string, std::string>> answers;  // prompt, line typed
  int exit_code;
  std::string written;  // where the data goes: the stored name or "msg" (from msg.qex)
  std::string message;  // must appear on the terminal, or empty
};

void PrintTo(const stored_name_case& c, std::ostream* os) {
  *os << c.name;
}

const char* const DATA = "the data of the message\n";
const char* const OVERWRITE_NOTES = "Output file 'notes.txt' already exists.  Overwrite (y/N)? ";

const stored_name_case STORED_NAMES[] = {
    {"ExistingFileUnderForceInBatchMode", "notes.txt", {"+force", "+batchmode"}, {}, 1, "msg", ""},
    {"ExistingFileUnderForceAnsweredNo",
     "notes.txt",
     {"+force"},
     {{OVERWRITE_NOTES, "n"}},
     0,
     "msg",
     ""},
    {"ExistingFileUnderForceAnsweredYes",
     "notes.txt",
     {"+force"},
     {{OVERWRITE_NOTES, "y"}},
     0,
     "notes.txt",
     ""},
    {"NewFileInBatchMode", "fresh.txt", {"+batchmode"}, {}, 1, "fresh.txt", ""},
    {"HiddenFile",
     ".profile",
     {"+force"},
     {},
     0,
     "msg",
     "The file name stored in the message, '.profile', is not used."},
    {"ControlCharacters",
     "a\x1b[2Jb.txt",
     {"+force"},
     {},
     0,
     "msg",
     "The file name stored in the message, 'a?[2Jb.txt', is not used."},
    {"PublicRing", "pubring.qex", {"+force"}, {}, 0, "msg", "is not used"},
    {"SecretRingInCapitals", "SECRING.QEX", {"+force"}, {}, 0, "msg", "is not used"},
    {"SeedFile", "randseed.bin", {"+force"}, {}, 0, "msg", "is not used"},
    {"ConfigurationFile", "qex.ini", {"+force"}, {}, 0, "msg", "is not used"},
    {"LanguageFile", "language.txt", {"+force"}, {}, 0, "msg", "is not used"},
};

class StoredName : public ::testing::TestWithParam<stored_name_case> {};

TEST_P(StoredName, NeverReplacesAUsersFileUnasked) {
  const auto& c = GetParam();
  temp_home home;
  home.seed();
  home.write("msg.qex", literal_message(c.stored, DATA));
  for (const char* own : {"notes.txt", "pubring.qex", "secring.qex", "qex.ini", "language.txt"}) {
    home.write(own, std::string("# the user's ") + own + "\n");
  }
  const auto before = home.snapshot({"randseed.bin"});
  std::vector<std::string> args = {"msg.qex", "-p"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

  pty_session s(home, {.args = args});
  for (const auto& [prompt, line] : c.answers) {
    ASSERT_TRUE(s.expect(prompt)) << s.transcript();
    s.line(line);
  }
  EXPECT_EQ(s.wait(), c.exit_code) << s.transcript();
  if (!c.message.empty()) {
    EXPECT_THAT(s.transcript(), HasSubstr(c.message));
  }
  EXPECT_EQ(s.transcript().find('\x1b'), std::string::npos) << "an escape reached the terminal";
  EXPECT_EQ(home.read(c.written), DATA) << s.transcript();
  auto after = home.snapshot({"randseed.bin"});
  after.erase(c.written);
  auto expected = before;
  expected.erase(c.written);
  EXPECT_EQ(after, expected) << "a file of the user's changed";
}

INSTANTIATE_TEST_SUITE_P(KeepName, StoredName, ::testing::ValuesIn(STORED_NAMES),
                         [](const auto& info) { return std::string(info.param.name); });

// Text shown with -m and then saved: a stored name -p would not take is not offered as
// the name to save under, so an empty answer saves nothing.
TEST(StoredNameOnDisplay, AnUnusableNameIsNotOffered) {
  temp_home home;
  home.seed();
  home.write("msg.qex", literal_message("pubring.qex", DATA));
  home.write("pubring.qex", "# the user's ring\n");
  pty_session s(home, {.args = {"-m", "msg.qex", "+force"}});
  ASSERT_TRUE(s.expect("Done...hit any key")) << s.transcript();
  s.line("");
  ASSERT_TRUE(s.expect("Save this file permanently (y/N)? ")) << s.transcript();
  s.line("y");
  ASSERT_TRUE(s.expect("Enter filename to save file as: ")) << s.transcript();
  s.line("");
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  EXPECT_THAT(s.transcript(), testing::Not(HasSubstr("[pubring.qex]")));
  EXPECT_EQ(home.read("pubring.qex"), "# the user's ring\n");
}

// ---- stored names that lead elsewhere --------------------------------------------------

struct stored_path_case {
  const char* name;
  std::string stored;
  std::string written;  // in the working directory: the stored name's file-name part, or
                        // "msg" when the name is not used
};

void PrintTo(const stored_path_case& c, std::ostream* os) {
  *os << c.name;
}

// A name one directory up from the working directory (the home), and an absolute one.
const std::string UP_NAME = "../up.txt";
std::string absolute_name(const temp_home& h) {
  return h.file("elsewhere/abs.txt");
}

const stored_path_case STORED_PATHS[] = {
    {"ParentDirectory", UP_NAME, "up.txt"},
    {"DeeperParent", "a/../../../up.txt", "up.txt"},
    {"AbsolutePath", "<absolute>", "abs.txt"},
    {"BackslashPath", "..\\..\\win.txt", "win.txt"},
    {"DrivePath", "c:up.txt", "up.txt"},
    {"Dot", ".", "msg"},
    {"DotDot", "..", "msg"},
    {"ParentOnly", "../", "msg"},
    {"Empty", "", "msg"},
    {"HiddenAfterTheCut", "../.bashrc", "msg"},
    {"ControlAfterTheCut", "../a\tb.txt", "msg"},
};

class StoredPath : public ::testing::TestWithParam<stored_path_case> {
 protected:
  // The message in work/msg.qex; the run's working directory is work/. Its name stored
  // when the row's stored name stands for the absolute name.
  void SetUp() override {
    home.seed();
    ::mkdir(home.file("work").c_str(), 0755);
    ::mkdir(home.file("elsewhere").c_str(), 0755);
    stored = GetParam().stored == "<absolute>" ? absolute_name(home) : GetParam().stored;
    home.write("work/msg.qex", literal_message(stored, DATA));
  }
  // Nothing was written outside work/, and work/ holds the message and the data under
  // the expected name only.
  void expect_written_only_where_expected(const std::string& written) {
    EXPECT_FALSE(home.exists("up.txt"));
    EXPECT_FALSE(home.exists("win.txt"));
    EXPECT_FALSE(home.exists(".bashrc"));
    EXPECT_FALSE(home.exists("elsewhere/abs.txt"));
    EXPECT_EQ(home.read("work/" + written), DATA);
    std::vector<std::string> in_work;
    for (const auto& e : std::filesystem::directory_iterator(home.file("work"))) {
      in_work.push_back(e.path().filename().string());
    }
    std::sort(in_work.begin(), in_work.end());
    std::vector<std::string> expected = {"msg.qex", written};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_work, expected);
  }
  temp_home home;
  std::string stored;
};

// -p takes the file-name part of a stored path, in the working directory, or, when that
// is empty or no plain name, the name derived from the input.
TEST_P(StoredPath, KeptNameStaysInTheWorkingDirectory) {
  const stored_path_case& c = GetParam();
  const run_result r =
      run_qex(home, {.args = {"msg.qex", "-p", "+batchmode"}, .cwd = home.file("work")});
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // batch mode: no signature in it
  expect_written_only_where_expected(c.written);
}

// At the save prompt of displayed text the same name is offered, and taken by an empty
// answer; a name that would not be taken is not offered, and nothing is saved.
TEST_P(StoredPath, OfferedAtTheSavePromptOnlyAsItsFileName) {
  const stored_path_case& c = GetParam();
  pty_session s(home, {.args = {"-m", "msg.qex", "+force"}, .cwd = home.file("work")});
  ASSERT_TRUE(s.expect("Done...hit any key")) << s.transcript();
  s.line("");
  ASSERT_TRUE(s.expect("Save this file permanently (y/N)? ")) << s.transcript();
  s.line("y");
  ASSERT_TRUE(s.expect("Enter filename to save file as: ")) << s.transcript();
  const bool offered = c.written != "msg";
  if (offered) {
    ASSERT_TRUE(s.expect("[" + c.written + "]: ")) << s.transcript();
  }
  s.line("");
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  EXPECT_EQ(s.transcript().find("[" + stored + "]"), std::string::npos) << s.transcript();
  if (offered) {
    expect_written_only_where_expected(c.written);
  } else {
    EXPECT_THAT(s.transcript(), testing::Not(HasSubstr("]: ")));
    EXPECT_EQ(std::filesystem::directory_iterator(home.file("elsewhere")),
              std::filesystem::directory_iterator());
    EXPECT_FALSE(home.exists("up.txt"));
    EXPECT_FALSE(home.exists("work/msg"));
  }
}

INSTANTIATE_TEST_SUITE_P(KeepName, StoredPath, ::testing::ValuesIn(STORED_PATHS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- names of every kind ----------------------------------------------------------------

struct hostile_name_case {
  const char* name;
  std::string base;  // files are base + an extension, given as arguments as they are
};

void PrintTo(const hostile_name_case& c, std::ostream* os) {
  *os << c.name;
}

// Each holds something a command shell would act on; all lower case, as ring names
// given on the command line are lowered.
const hostile_name_case HOSTILE_NAMES[] = {
    {"Spaces", "my letter  to bob"},
    {"Quotes", "it's a \"quoted\" name"},
    {"Semicolons", "a;touch pwned;b"},
    {"CommandSubstitution", "$(touch pwned)"},
    {"Backquotes", "`touch pwned`"},
    {"Redirection", "x>pwned<y|z&"},
    {"LeadingDash", "./-rf"},
    {"NotUtf8", "caf\xe9\xff\xc3("},
    {"Glob", "*?[a]"},
};

class HostileName : public ::testing::TestWithParam<hostile_name_case> {
 protected:
  void SetUp() override {
    home.seed();
    const test_key bob = make_key(512, "Bob <bob@example.org>");
    append_public(home.file("pubring.qex"), bob);
    append_secret(home.file("secring.qex"), bob, "bob pass");
    append_public(home.file("carol.key"), make_key(512, "Carol <carol@example.org>"));
    // A pager that notes each argument it is given on a line of its own.
    home.write("pager",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                   home.file("pager.args") + "\"\n",
               0755);
  }
  run_result qex(std::vector<std::string> args, const std::string& typed = "") {
    return run_qex(
        home,
        {.args = std::move(args), .env = {{"PAGER", home.file("pager")}}, .stdin_data = typed});
  }
  // No command was run for any part of a name.
  void expect_nothing_run() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
      EXPECT_NE(e.path().filename().string(), "pwned") << e.path().string();
    }
  }
  temp_home home;
};

TEST_P(HostileName, IsUsedAsItStands) {
  const std::string base = GetParam().base;
  const std::string text = "a letter for bob\n";
  home.write(base + ".txt", text);
  home.write(base + ".list", "# the recipients\nbob\n");

  // As input, and the output named after it.
  run_result r = qex({"-c", base + ".txt", "-z", "pw", "+batchmode"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(home.exists(base + ".qex"));
  r = qex({base + ".qex", "-o", base + ".out", "-z", "pw"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read(base + ".out"), text);

  // As the -@ list of recipients, and as an output given with -o.
  r = qex({"-e", base + ".txt", "-@" + base + ".list", "-o", base + ".enc", "+batchmode"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  r = qex({base + ".enc", "-o", base + ".dec", "-z", "bob pass"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read(base + ".dec"), text);

  // As a ring: made by -ka, then listed.
  r = qex({"-ka", "carol.key", base + ".ring", "+batchmode"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  r = qex({"-kv", "carol", base + ".ring"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Carol <carol@example.org>"));

  // Displayed through the pager: it gets one argument, a file of the run's, and is not
  // asked to run anything else.
  home.write(base + ".note", "shown, not saved\n");
  r = qex({"-c", base + ".note", "-z", "pw", "-o", base + ".shown", "+batchmode"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  r = qex({"-m", base + ".shown", "-z", "pw"}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string args = home.read("pager.args");
  ASSERT_FALSE(args.empty()) << r.describe();
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 1) << args;
  expect_nothing_run();
}

INSTANTIATE_TEST_SUITE_P(Names, HostileName, ::testing::ValuesIn(HOSTILE_NAMES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sizes past 4 GiB -----------------------------------------------------------------

constexpr off_t PAST_4_GIB = (off_t{1} << 32) + 10;

// A file of size bytes that takes no room on the disk (zeros), ending in tail.
void sparse_file(const temp_home& h, const std::string& name, off_t size,
                 const std::string& tail = "") {
  h.write(name, "");
  ASSERT_EQ(::truncate(h.file(name).c_str(), size - static_cast<off_t>(tail.size())), 0);
  if (!tail.empty()) {
    std::FILE* f = std::fopen(h.file(name).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
}

class PastFourGiB : public ::testing::Test {
 protected:
  void SetUp() override {
    home.seed();
    const test_key alice = make_key(512, "Alice <alice@example.org>");
    append_public(home.file("pubring.qex"), alice);
    append_secret(home.file("secring.qex"), alice, "alice pass");
  }
  run_result qex(std::vector<std::string> args) {
    args.push_back("+batchmode");
    return run_qex(home, {.args = std::move(args), .env = {{"QEXPASS", "alice pass"}}});
  }
  temp_home home;
};

// Data a literal packet's 32-bit length cannot describe is refused at once, with nothing
// written: encrypting it, or signing it with the data attached (before the key is
// unlocked).
TEST_F(PastFourGiB, RefusedWhereA32BitLengthMustHoldIt) {
  ASSERT_NO_FATAL_FAILURE(sparse_file(home, "huge.bin", PAST_4_GIB));
  struct refusal {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const refusal cases[] = {
      {{"-c", "huge.bin", "-z", "pw"}, 3, "File too large: a literal packet holds at most"},
      {{"-s", "huge.bin", "-u", "alice"}, 20, "File too large to sign with the data attached"},
      {{"-es", "huge.bin", "alice", "-u", "alice"},
       20,
       "File too large to sign with the data attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = qex(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
    EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("Pass phrase is good")));
    EXPECT_FALSE(home.exists("huge.qex"));
  }
}

// A separate signature covers the whole file, as signing digested the whole file: the
// signature of a file past 4 GiB checks, and a change past 4 GiB makes it fail. Reading
// the file three times takes a while: run with QEX_LARGE_FILE_TESTS=1.
TEST_F(PastFourGiB, SeparateSignatureCoversTheWholeFile) {
  if (std::getenv("QEX_LARGE_FILE_TESTS") == nullptr) {
    GTEST_SKIP() << "set QEX_LARGE_FILE_TESTS=1 to digest files past 4 GiB";
  }
  ASSERT_NO_FATAL_FAILURE(sparse_file(home, "huge.bin", PAST_4_GIB, "last bytes"));
  auto r = qex({"-sb", "huge.bin", "-u", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(home.exists("huge.sig"));
  r = qex({"huge.sig", "huge.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\""));

  ASSERT_NO_FATAL_FAILURE(sparse_file(home, "huge.bin", PAST_4_GIB, "last byteS"));
  r = qex({"huge.sig", "huge.bin"});
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // batch mode: no good signature
  EXPECT_THAT(r.out, HasSubstr("Bad signature"));
}

}  // namespace
}  // namespace qex::test
