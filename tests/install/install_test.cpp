// The installation as a user meets it: what `cmake --install` puts where, the installed
// program run from its prefix (its help files, the User's Guide its messages name, a
// public-key round trip in fresh home directories), the manual page as man renders it
// and as the program reads its settings, and the completion script in bash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "env/config.h"
#include "support/harness.h"
#include "support/test_keys.h"

#ifndef QEX_TEST_PREFIX
#error "the build names the scratch prefix the fixture installs into"
#endif

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Without the fixture (a run of this program outside ctest) nothing is installed: say so
// once instead of failing every test on a missing program.
class installed_prefix : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(QEX_BINARY))
        << "nothing installed in " QEX_TEST_PREFIX
           "; ctest installs it first (test "
           "Install.IntoScratchPrefix), or run: cmake --install <build> --prefix " QEX_TEST_PREFIX;
  }
};
[[maybe_unused]] ::testing::Environment* const INSTALLED_PREFIX =
    ::testing::AddGlobalTestEnvironment(std::make_unique<installed_prefix>().release());

std::string installed(const std::string& relative) {
  return std::string(QEX_TEST_PREFIX) + "/" + relative;
}

const std::string DATA_DIR = std::string(QEX_INSTALL_DATADIR) + "/qex";
const std::string MAN_PAGE = std::string(QEX_INSTALL_MANDIR) + "/man1/qex.1";
const std::string COMPLETION =
    std::string(QEX_INSTALL_DATADIR) + "/bash-completion/completions/qex";

std::string source_file(const std::string& relative) {
  return read_file(std::string(QEX_SOURCE_DIR) + "/" + relative);
}

// Runs a program other than qex (man, groff, bash) with a plain environment; the
// program is looked up in PATH.
run_result run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& cwd = "/") {
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "LC_ALL=C",
                                          "HOME=/tmp"};
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  run_result r;
  const int in = detail::memfd_with("");
  const int out = ::memfd_create("tool-out", MFD_CLOEXEC);
  const int err = ::memfd_create("tool-err", MFD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setsid();
    ::clearenv();
    for (auto& e : environment) {
      ::putenv(e.data());
    }
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(253);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(252);
  }
  ::close(in);
  r.exit_code = detail::wait_for(pid, 120000);
  r.out = detail::read_back(out);
  r.err = detail::read_back(err);
  return r;
}

// ---- what goes where ----------------------------------------------------------------------

struct installed_file {
  const char* name;
  std::string path;    // below the prefix
  std::string source;  // the file of the source tree it is a copy of; empty for the program
};

class InstalledFile : public ::testing::TestWithParam<installed_file> {};

TEST_P(InstalledFile, IsInPlace) {
  const auto& f = GetParam();
  struct stat st {};
  ASSERT_EQ(::stat(installed(f.path).c_str(), &st), 0) << installed(f.path) << " missing";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  if (f.source.empty()) {
    EXPECT_NE(st.st_mode & S_IXOTH, 0U) << "the program is not executable for everybody";
  } else {
    EXPECT_EQ(read_file(installed(f.path)), source_file(f.source));
    EXPECT_EQ(st.st_mode & S_IXUSR, 0U) << "a data file installed executable";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prefix, InstalledFile,
    ::testing::Values(installed_file{"Program", std::string(QEX_INSTALL_BINDIR) + "/qex", ""},
                      installed_file{"ManualPage", MAN_PAGE, "doc/qex.1"},
                      installed_file{"UsageHelp", DATA_DIR + "/qex.hlp", "doc/qex.hlp"},
                      installed_file{"KeyHelp", DATA_DIR + "/qexkey.hlp", "doc/qexkey.hlp"},
                      installed_file{"UsersGuide", DATA_DIR + "/guide.md", "doc/guide.md"},
                      installed_file{"ExampleLanguageFile", DATA_DIR + "/language.txt",
                                     "lang/language.txt"},
                      installed_file{"BashCompletion", COMPLETION, "completion/qex.bash"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the installed program's help files -----------------------------------------------------

struct help_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> home_files;
  std::string shown;     // a file below the prefix whose whole text is shown, or
  std::string own_text;  // the text of the home directory's file that is shown instead
  std::string built_in;  // the first line of the built-in text, which must not appear
};

const std::string USAGE_BUILT_IN = "Usage summary:";
const std::string KEY_BUILT_IN = "Key management functions:";

class InstalledHelp : public ::testing::TestWithParam<help_case> {};

TEST_P(InstalledHelp, ShowsTheRightFile) {
  const auto& c = GetParam();
  temp_home home;
  for (const auto& [name, text] : c.home_files) {
    home.write(name, text);
  }
  const auto before = home.snapshot();
  // The pager would wait for keys; "cat" copies the file as it stands.
  const auto r = run_qex(home, {.args = c.args, .env = {{"PAGER", "cat"}}});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  if (!c.shown.empty()) {
    EXPECT_THAT(r.out, HasSubstr(read_file(installed(c.shown)))) << r.describe();
  } else {
    EXPECT_THAT(r.out, HasSubstr(c.own_text)) << r.describe();
  }
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.built_in))) << r.describe();
  // The banner names the installed program's release.
  EXPECT_THAT(r.err, HasSubstr(std::string("qex ") + QEX_VERSION + " ")) << r.describe();
  EXPECT_EQ(home.snapshot(), before) << "showing help changed the home directory";
  EXPECT_THAT(home.leftover_temps(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, InstalledHelp,
    ::testing::Values(
        help_case{"UsageFromThePrefix", {"-h"}, {}, DATA_DIR + "/qex.hlp", "", USAGE_BUILT_IN},
        help_case{"KeyHelpFromThePrefix", {"-k"}, {}, DATA_DIR + "/qexkey.hlp", "", KEY_BUILT_IN},
        help_case{"OwnUsageInTheHomeWins",
                  {"-h"},
                  {{"qex.hlp", "MY OWN USAGE NOTES\n"}},
                  "",
                  "MY OWN USAGE NOTES",
                  USAGE_BUILT_IN},
        help_case{"OwnKeyHelpInTheHomeWins",
                  {"-k"},
                  {{"qexkey.hlp", "MY OWN KEY NOTES\n"}},
                  "",
                  "MY OWN KEY NOTES",
                  KEY_BUILT_IN},
        // The home's file for the other suffix does not hide the installed one.
        help_case{"HomeWithOnlyTheOtherFile",
                  {"-h"},
                  {{"qexkey.hlp", "MY OWN KEY NOTES\n"}},
                  DATA_DIR + "/qex.hlp",
                  "",
                  USAGE_BUILT_IN},
        help_case{"LanguageFileInTheHomeWins",
                  {"-k", "+language=de"},
                  {{"dekey.hlp", "SCHLUESSELVERWALTUNG\n"}},
                  "",
                  "SCHLUESSELVERWALTUNG",
                  KEY_BUILT_IN},
        help_case{"LanguageWithoutAFileUsesThePrefix",
                  {"-h", "+language=de"},
                  {},
                  DATA_DIR + "/qex.hlp",
                  "",
                  USAGE_BUILT_IN}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the User's Guide the messages name -----------------------------------------------------

struct guide_case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
};

class InstalledGuide : public ::testing::TestWithParam<guide_case> {};

TEST_P(InstalledGuide, MessageNamesTheInstalledFile) {
  const auto& c = GetParam();
  temp_home home;
  const auto r = run_qex(home, {.args = c.args});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  const std::string guide = std::filesystem::canonical(installed(DATA_DIR)).string() + "/guide.md";
  EXPECT_THAT(r.out + r.err, HasSubstr("(" + guide + ")")) << r.describe();
  EXPECT_EQ(read_file(guide), source_file("doc/guide.md"));
}

INSTANTIATE_TEST_SUITE_P(Messages, InstalledGuide,
                         ::testing::Values(guide_case{"FailureSummary", {"missing.txt"}, 2},
                                           guide_case{"RunWithoutAFile", {}, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the example language file, put to work as a user does ---------------------------------

// The conventions of command-line tools: --version and --help answer on standard output
// and succeed, whatever the home directory holds.
TEST(InstalledProgram, VersionAndHelpOnStandardOutput) {
  temp_home home;
  auto r = run_qex(home, {.args = {"--version"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, std::string("qex ") + QEX_VERSION + "\n");
  r = run_qex(home, {.args = {"--help"}, .env = {{"PAGER", "cat"}}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(read_file(installed(DATA_DIR + "/qex.hlp")))) << r.describe();
}

TEST(InstalledProgram, ExampleLanguageFileTranslatesCopiedIntoTheHome) {
  temp_home home;
  home.write("language.txt", read_file(installed(DATA_DIR + "/language.txt")));
  const auto r = run_qex(home, {.args = {"missing.txt", "+language=de"}});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
  const std::string guide = std::filesystem::canonical(installed(DATA_DIR)).string() + "/guide.md";
  EXPECT_THAT(r.out, HasSubstr("Die Datei 'missing.txt' gibt es nicht.")) << r.describe();
  // The line that names the guide keeps its path in the translation.
  EXPECT_THAT(r.out, HasSubstr("Ausführliche Hilfe gibt das QEX-Handbuch (" + guide + ").\n"))
      << r.describe();
  EXPECT_THAT(home.leftover_temps(), IsEmpty());
}

// ---- a public-key round trip with the installed program ------------------------------------

// Alice makes her key with the installed program in a fresh home (answers piped in, the
// random bits from the system); Bob's key pair is a test key. Their public keys are
// exchanged by joining the ring files, as a key file would carry them.
TEST(InstalledProgram, PublicKeyRoundTripInFreshHomes) {
  temp_home alice_home;
  temp_home bob_home;
  // Key generation is slow under the sanitizers.
  const auto made = run_qex(alice_home, {.args = {"-kg", "512"},
                                         .stdin_data = "Alice <alice@example.org>\n"
                                                       "alice's pass phrase\n"
                                                       "alice's pass phrase\n",
                                         .timeout_seconds = 300});
  ASSERT_EQ(made.exit_code, 0) << made.describe();
  EXPECT_THAT(made.out, HasSubstr("Key generation completed."));
  ASSERT_TRUE(alice_home.exists("pubring.qex") && alice_home.exists("secring.qex"));

  const auto bob = make_key(512, "Bob <bob@example.org>");
  append_public(bob_home.file("pubring.qex"), bob);
  append_secret(bob_home.file("secring.qex"), bob, "bob's pass phrase");
  // The public keys change hands as armored key files, as they would by mail.
  const auto exchange = [](const temp_home& from, const char* who, const temp_home& to) {
    const std::string file = std::string(who) + ".asc";
    const auto extracted = run_qex(from, {.args = {"-kxa", who, file, "+batchmode"}});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.describe();
    to.write(file, from.read(file));
    const auto added = run_qex(to, {.args = {"-ka", file, "+batchmode"}});
    ASSERT_EQ(added.exit_code, 0) << added.describe();
    EXPECT_THAT(added.out + added.err, HasSubstr("1 new key")) << added.describe();
  };
  ASSERT_NO_FATAL_FAILURE(exchange(alice_home, "alice", bob_home));
  ASSERT_NO_FATAL_FAILURE(exchange(bob_home, "bob", alice_home));
  std::string letter = "Dear Bob,\nthe installed program works.\n";
  for (int i = 0; i < 40; ++i) {
    letter += "line " + std::to_string(i) + "\n";
  }
  alice_home.write("letter.txt", letter);

  // As a script would: the pass phrase from a descriptor, nothing asked.
  const auto sent =
      run_qex(alice_home, {.args = {"-esa", "letter.txt", "bob", "-u", "alice", "+batchmode"},
                           .env = {{"QEXPASSFD", "0"}},
                           .stdin_data = "alice's pass phrase\n",
                           .timeout_seconds = 300});
  ASSERT_EQ(sent.exit_code, 0) << sent.describe();
  ASSERT_TRUE(alice_home.exists("letter.asc")) << sent.describe();
  EXPECT_THAT(alice_home.read("letter.asc"), HasSubstr("-----BEGIN QEX MESSAGE-----"));

  bob_home.write("letter.asc", alice_home.read("letter.asc"));
  const auto received = run_qex(bob_home, {.args = {"letter.asc", "-o", "letter.out", "+batchmode"},
                                           .env = {{"QEXPASSFD", "0"}},
                                           .stdin_data = "bob's pass phrase\n",
                                           .timeout_seconds = 300});
  // In batch mode 0 also says that the signature was good.
  ASSERT_EQ(received.exit_code, 0) << received.describe();
  EXPECT_EQ(bob_home.read("letter.out"), letter);
  EXPECT_THAT(received.out + received.err,
              HasSubstr("Good signature from user \"Alice <alice@example.org>\""));
  EXPECT_THAT(alice_home.leftover_temps(), IsEmpty());
  EXPECT_THAT(bob_home.leftover_temps(), IsEmpty());
}

// ---- the manual page ------------------------------------------------------------------------

struct render_case {
  const char* name;
  std::vector<std::string> command;  // the page's path is appended
  std::vector<std::string> env;
  std::vector<std::string> shows;  // texts of the rendered page
};

class InstalledManual : public ::testing::TestWithParam<render_case> {};

TEST_P(InstalledManual, RendersWithoutWarnings) {
  const auto& c = GetParam();
  auto command = c.command;
  command.push_back(installed(MAN_PAGE));
  const auto r = run_tool(command, c.env);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "") << "warnings";
  for (const auto& text : c.shows) {
    EXPECT_THAT(r.out, HasSubstr(text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, InstalledManual,
    ::testing::Values(
        render_case{"Man",
                    {"man", "-l"},
                    {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"},
                    {"qex - public-key encryption and signatures for files and e-mail", "SYNOPSIS",
                     "DESCRIPTION", "OPTIONS", "KEY COMMANDS", "TRUST", "CONFIGURATION",
                     "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}},
        // Every warning groff knows of, nothing written: what CI checks.
        render_case{"GroffAllWarnings", {"groff", "-man", "-ww", "-z"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration section as the page writes each keyword: "\fBKEYWORD\fR (type, ...)".
struct documented_keyword {
  std::string name;
  std::string type;
  bool command_line_only = false;
};

std::vector<documented_keyword> manual_keywords() {
  const std::string page = read_file(installed(MAN_PAGE));
  const auto start = page.find("\n.SH CONFIGURATION");
  const auto end = page.find("\n.SH ", start + 1);
  EXPECT_NE(start, std::string::npos) << "no CONFIGURATION section";
  std::istringstream section(page.substr(start, end - start));
  static const std::regex entry(R"(^\\fB([A-Z_]+)\\fR \((boolean|number|string)([^)]*)\)$)");
  std::vector<documented_keyword> found;
  std::string line;
  while (std::getline(section, line)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      found.push_back({m[1], m[2], m[3].str().find("command line only") != std::string::npos});
    }
  }
  return found;
}

std::string value_of_type(const std::string& type) {
  return type == "boolean" ? "on" : type == "number" ? "1" : "x";
}

TEST(InstalledManualSettings, EveryKeywordWithTheTypeTheProgramReads) {
  const auto keywords = manual_keywords();
  std::set<std::string> names;
  int command_line_only = 0;
  for (const auto& k : keywords) {
    names.insert(k.name);
    command_line_only += k.command_line_only ? 1 : 0;
  }
  EXPECT_EQ(names.size(), keywords.size()) << "a keyword documented twice";
  EXPECT_EQ(static_cast<int>(keywords.size()), CONFIG_ALL_KEYWORDS);
  EXPECT_EQ(command_line_only, CONFIG_ALL_KEYWORDS - CONFIG_FILE_KEYWORDS);

  temp_home scratch;
  for (const auto& k : keywords) {
    SCOPED_TRACE(k.name + " (" + k.type + ")");
    testing::internal::CaptureStderr();
    // A value of the documented type is taken; booleans and numbers refuse a word, so
    // a keyword documented with the wrong type fails one of the two.
    EXPECT_EQ(apply_setting_text((k.name + "=" + value_of_type(k.type)).c_str()), 0);
    if (k.type != "string") {
      EXPECT_EQ(apply_setting_text((k.name + "=x").c_str()), -1);
    }
    scratch.write("qex.ini", k.name + " = " + value_of_type(k.type) + "\n");
    EXPECT_EQ(read_config_file(scratch.file("qex.ini")), k.command_line_only ? -1 : 0)
        << (k.command_line_only ? "documented as command line only, taken from the file"
                                : "documented for the file, refused there");
    testing::internal::GetCapturedStderr();
  }
}

// ---- bash completion ------------------------------------------------------------------------

// The words the completion offers for the command line's words (the last one being
// completed), in a directory holding letter.txt and report.pdf.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  temp_home dir;
  dir.write("letter.txt", "hi\n");
  dir.write("report.pdf", "%PDF\n");
  std::vector<std::string> command = {
      "bash",
      "--norc",
      "--noprofile",
      "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _qex; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash",
      installed(COMPLETION)};
  command.insert(command.end(), words.begin(), words.end());
  const auto r = run_tool(command, {}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  std::vector<std::string> offered;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) {
      offered.push_back(line);
    }
  }
  return offered;
}

struct completion_case {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> offered;  // exactly these, in any order
};

class InstalledCompletion : public ::testing::TestWithParam<completion_case> {};

TEST_P(InstalledCompletion, Offers) {
  const auto& c = GetParam();
  EXPECT_THAT(complete(c.words), UnorderedElementsAreArray(c.offered));
}

INSTANTIATE_TEST_SUITE_P(
    Words, InstalledCompletion,
    ::testing::Values(
        completion_case{"KeyCommands",
                        {"qex", "-k"},
                        {"-kg", "-ka", "-kx", "-kxa", "-kv", "-kvv", "-kvc", "-kc", "-km", "-kmc",
                         "-ks", "-kd", "-kds", "-ke", "-kr", "-krs"}},
        completion_case{"KeyCommandsByPrefix", {"qex", "-kv"}, {"-kv", "-kvv", "-kvc"}},
        completion_case{"OptionLetters",
                        {"qex", "-"},
                        {"-a", "-b", "-c", "-d", "-e", "-f", "-h", "-k", "-l",     "-m",
                         "-o", "-p", "-s", "-t", "-u", "-w", "-z", "-@", "--help", "--version"}},
        completion_case{"LongOptions", {"qex", "--"}, {"--help", "--version"}},
        completion_case{"KeywordByPrefix", {"qex", "+arm"}, {"+armor=", "+armorlines="}},
        completion_case{"KeywordInCapitals", {"qex", "+CERT"}, {"+cert_depth="}},
        completion_case{
            "BooleanValues", {"qex", "+batchmode="}, {"+batchmode=on", "+batchmode=off"}},
        completion_case{"FileNames", {"qex", "-e", "let"}, {"letter.txt"}},
        completion_case{"OutputFileName", {"qex", "letter.txt", "-o", "re"}, {"report.pdf"}},
        completion_case{"RecipientListFile",
                        {"qex", "-e", "letter.txt", "-@", ""},
                        {"letter.txt", "report.pdf"}},
        completion_case{
            "RecipientListFileJoined", {"qex", "-e", "letter.txt", "-@le"}, {"-@letter.txt"}},
        completion_case{"NothingForAPassPhrase", {"qex", "-z", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstalledCompletionSettings, OffersExactlyTheDocumentedKeywords) {
  std::vector<std::string> documented;
  for (const auto& k : manual_keywords()) {
    std::string name = k.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    documented.push_back("+" + name + "=");
  }
  ASSERT_EQ(static_cast<int>(documented.size()), CONFIG_ALL_KEYWORDS);
  EXPECT_THAT(complete({"qex", "+"}), UnorderedElementsAreArray(documented));
}

}  // namespace
}  // namespace qex::test
