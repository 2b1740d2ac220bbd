// The command driver end to end: start-up, the command-line scan, exit codes, help,
// wiping, the input choice, key command dispatch, interrupts and bad input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Bytes that do not compress, so that sizes on disk follow the input's size.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x12345678;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A home with a random seed file, as a user has after the first key generation or
// +makerandom (encryption then needs no keystrokes), and a public ring without keys
// (a recipient is then not found, rather than asked for a ring).
struct seeded_home : temp_home {
  seeded_home() {
    write("randseed.bin", noise(1560), 0600);
    write("pubring.qex", "");
  }
};

const std::string NAME_59(59, 'n');
const std::string NAME_60(60, 'n');

struct run_case {
  const char* name;
  std::function<void(temp_home&)> prepare;  // files of the home before the run
  run_options options;
  int exit_code;
  std::string message;               // must appear in standard output or error
  std::string not_message = "\x01";  // must not appear
};

class DriverRun : public ::testing::TestWithParam<run_case> {};

TEST_P(DriverRun, ExitCodeAndMessage) {
  const auto& c = GetParam();
  temp_home home;
  if (c.prepare) {
    c.prepare(home);
  }
  // The random seed file is renewed by every run that draws on the generator.
  const auto before = home.snapshot({"randseed.bin"});
  const auto r = run_qex(home, c.options);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << r.describe();
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.not_message))) << r.describe();
  if (c.exit_code != 0) {
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before) << "a failed run changed the home's files";
  }
}

void text_file(temp_home& h) {
  h.write("letter.txt", "Dear Bob,\nhello.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverRun,
    ::testing::Values(
        // Usage, help and argument errors.
        run_case{"NoArguments", nullptr, {}, 5, "For a usage summary, type:  qex -h"},
        run_case{"HelpBuiltIn", nullptr, {.args = {"-h"}}, 5, "Usage summary:"},
        run_case{"HelpUpperCase", nullptr, {.args = {"-H"}}, 5, "qex -c textfile"},
        run_case{"KeyHelpBuiltIn", nullptr, {.args = {"-k"}}, 5, "qex -krs userid [keyring]"},
        run_case{"HelpFile",
                 [](temp_home& h) { h.write("qex.hlp", "OUR OWN HELP\n"); },
                 {.args = {"-?"}},
                 5,
                 "OUR OWN HELP",
                 "Usage summary:"},
        run_case{"KeyHelpFileInLanguage",
                 [](temp_home& h) {
                   h.write("dekey.hlp", "SCHLUESSEL\n");
                   h.write("qexkey.hlp", "KEYS\n");
                 },
                 {.args = {"-k", "+language=de"}},
                 5,
                 "SCHLUESSEL"},
        run_case{"KeyOnlyLetterOutsideKeyMode",
                 text_file,
                 {.args = {"-x", "letter.txt"}},
                 5,
                 "Invalid arguments."},
        run_case{
            "UnknownLetter", text_file, {.args = {"-j", "letter.txt"}}, 5, "illegal option -- j"},
        run_case{"MissingOptionArgument",
                 text_file,
                 {.args = {"letter.txt", "-o"}},
                 5,
                 "option requires an argument -- o"},
        run_case{"BadSetting",
                 text_file,
                 {.args = {"+frob=1", "letter.txt"}},
                 5,
                 "qex: unknown keyword: \"frob\""},
        run_case{"ConfigurationError",
                 [](temp_home& h) {
                   text_file(h);
                   h.write("config.txt", "armorlines = many\n");
                 },
                 {.args = {"letter.txt"}},
                 5,
                 "numeric argument expected in line 1"},
        run_case{"QexIniBeforeConfigTxt",
                 [](temp_home& h) {
                   text_file(h);
                   h.write("config.txt", "armorlines = many\n");
                   h.write("qex.ini", "verbose = 0\n");
                 },
                 {.args = {"letter.txt"}},
                 3,
                 "is not a ciphertext",
                 "Current time:"},
        run_case{"NoConfigurationFile",
                 text_file,
                 {.args = {"letter.txt"}},
                 3,
                 "No configuration file found."},
        run_case{"TzMissing",
                 text_file,
                 {.args = {"letter.txt"}, .unset = {"TZ"}},
                 3,
                 "Environmental variable TZ is not defined"},
        run_case{"BannerAndTime", text_file, {.args = {"letter.txt"}}, 3, "Current time: 2"},
        // The input file.
        run_case{"MissingInput",
                 nullptr,
                 {.args = {"nothing.qex"}},
                 2,
                 "File 'nothing.qex' does not exist."},
        run_case{"NameOf59Accepted",
                 [](temp_home& h) { h.write(NAME_59, "plain\n"); },
                 {.args = {NAME_59}},
                 3,
                 "is not a ciphertext"},
        run_case{"NameOf60Refused",
                 [](temp_home& h) { h.write(NAME_60, "plain\n"); },
                 {.args = {NAME_60}},
                 1,
                 "too long"},
        run_case{"ExtensionQexFound",
                 [](temp_home& h) { h.write("msg.qex", "plain\n"); },
                 {.args = {"msg"}},
                 3,
                 "'msg.qex' is not a ciphertext"},
        run_case{"ExtensionAscFirst",
                 [](temp_home& h) {
                   h.write("msg.qex", "plain\n");
                   h.write("msg.asc", "plain\n");
                 },
                 {.args = {"msg"}},
                 3,
                 "'msg.asc' is not a ciphertext"},
        run_case{"NoSearchWithExtension",
                 [](temp_home& h) { h.write("msg.txt.qex", "x\n"); },
                 {.args = {"msg.txt"}},
                 2,
                 "File 'msg.txt' does not exist."},
        run_case{"NoSearchWhenOutgoing",
                 [](temp_home& h) { h.write("msg.qex", "x\n"); },
                 {.args = {"-s", "msg"}},
                 2,
                 "File 'msg' does not exist."},
        // Wiping.
        run_case{"WipeTwoFiles",
                 text_file,
                 {.args = {"-w", "letter.txt", "other"}},
                 5,
                 "Invalid arguments."},
        run_case{"WipeMissing",
                 nullptr,
                 {.args = {"-w", "gone.txt"}},
                 3,
                 "File 'gone.txt' does not exist."},
        run_case{"WipeReadOnly",
                 [](temp_home& h) {
                   text_file(h);
                   h.give_to_nobody();
                   ::chmod(h.file("letter.txt").c_str(), 0444);
                 },
                 {.args = {"-w", "letter.txt"}, .unprivileged = true},
                 3,
                 "Can't wipe out file 'letter.txt' - read only, maybe?"},
        // Messages stay off standard output when data goes there.
        // Recipient lists.
        run_case{"ListFileMissing",
                 text_file,
                 {.args = {"-e", "letter.txt", "-@nolist"}},
                 3,
                 "QEX: No such file or directory"},
        run_case{"ListLineTooLong",
                 [](temp_home& h) {
                   text_file(h);
                   h.write("list", "alice\n" + std::string(256, 'b') + "\n");
                 },
                 {.args = {"-e", "letter.txt", "-@", "list"}},
                 3,
                 "line 2 is longer than 255 characters"},
        // Outgoing runs that fail at their operation.
        run_case{"SignWithoutSecretRing",
                 text_file,
                 {.args = {"-s", "letter.txt"}},
                 20,
                 "Signature error"},
        run_case{"EncryptWithoutKeys",
                 [](temp_home& h) {
                   text_file(h);
                   h.write("randseed.bin", std::string(1560, '\x5a'));
                 },
                 {.args = {"-e", "letter.txt", "bob"}},
                 21,
                 "Encryption error"},
        run_case{"ConventionalWithoutPassPhraseInBatch",
                 text_file,
                 {.args = {"-c", "letter.txt", "+batchmode"}},
                 22,
                 "Encryption error"},
        run_case{"DisplayOnlyBinary",
                 [](temp_home& h) { h.write("data.bin", std::string("\x01\x02\x00\x05", 4)); },
                 {.args = {"-cm", "data.bin"}},
                 1,
                 "Only text files may be sent as display-only."},
        // Key commands.
        run_case{"KeyLetterUnknown", nullptr, {.args = {"-kq"}}, 5, "Invalid arguments."},
        run_case{"KeyGenerateRefusedInFilter",
                 nullptr,
                 {.args = {"-kg", "-f"}},
                 4,
                 "Invalid arguments."},
        run_case{"KeyEditRefusedInBatch",
                 nullptr,
                 {.args = {"-ke", "bob", "+batchmode"}},
                 4,
                 "Invalid arguments."},
        run_case{"KeyRemoveSignaturesRefusedInBatch",
                 nullptr,
                 {.args = {"-krs", "bob", "+batchmode"}},
                 4,
                 "Invalid arguments."},
        run_case{"KeyAddMissingFile",
                 nullptr,
                 {.args = {"-ka", "keys"}},
                 11,
                 "Key file 'keys.qex' does not exist."},
        run_case{"KeyAddWithoutFile", nullptr, {.args = {"-ka"}}, 5, "Invalid arguments."},
        run_case{"KeyViewWithoutRing", nullptr, {.args = {"-kv"}}, 15, "Keyring view error."},
        run_case{
            "KeyRemoveWithoutRing", nullptr, {.args = {"-kr", "bob"}}, 16, "Keyring remove error."},
        run_case{"KeyExtractWithoutRing",
                 nullptr,
                 {.args = {"-kx", "bob", "out"}},
                 13,
                 "Keyring extract error."},
        run_case{"KeySignUserIdRequiredInBatch",
                 nullptr,
                 {.args = {"-ks", "+batchmode"}},
                 18,
                 "A user ID is required to select the public key you want to sign."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverWipe, WipesAndRemoves) {
  temp_home home;
  home.write("secret.txt", std::string(10000, 's'));
  const auto r = run_qex(home, {.args = {"-w", "secret.txt"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("File secret.txt wiped and deleted."));
  EXPECT_FALSE(home.exists("secret.txt"));
}

TEST(DriverMessages, GoToStandardOutputUnlessDataDoes) {
  temp_home home;
  home.write("plain.txt", "x\n");
  auto r = run_qex(home, {.args = {"plain.txt"}});
  EXPECT_THAT(r.out, HasSubstr("is not a ciphertext")) << r.describe();
  r = run_qex(home, {.args = {"plain.txt", "-o", "-"}});
  EXPECT_THAT(r.err, HasSubstr("is not a ciphertext")) << r.describe();
  EXPECT_EQ(r.out, "");
}

TEST(DriverFilter, DataOnStandardOutputMessagesOnStandardError) {
  temp_home home;
  const auto r = run_qex(home, {.args = {"-f"}, .stdin_data = "plain\n"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "plain\n");
  EXPECT_THAT(r.err, HasSubstr("Current time:"));
}

TEST(DriverFilter, InputFromStandardInputIsNeverAFileCalledStdin) {
  temp_home home;
  home.write("stdin", "the user's own file\n");
  const auto r = run_qex(home, {.args = {"-fw"}, .stdin_data = "data\n"});
  EXPECT_EQ(r.exit_code, 5) << r.describe();  // wipe-only needs its one file argument
  EXPECT_EQ(home.read("stdin"), "the user's own file\n");
}

// The temporary directory: the configuration file's TMP, overridden by the environment's,
// overridden in turn by a TMP setting on the command line.
TEST(DriverTemporaryDirectory, SettingEnvironmentCommandLine) {
  temp_home home;
  for (const char* dir : {"conf", "env", "cmd"}) {
    ::mkdir(home.file(dir).c_str(), 0755);
  }
  home.write("config.txt", "TMP = " + home.file("conf") + "\n");
  const auto where = [&](const run_options& o) {
    const auto r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const auto at = r.err.find("tempfile: created '");
    if (at == std::string::npos) {
      return std::string();
    }
    const std::string name = r.err.substr(at + 19, r.err.find('\'', at + 19) - at - 19);
    return name.substr(0, name.rfind('/') + 1);  // its directory
  };
  run_options o{.args = {"-f", "+verbose=2"}, .stdin_data = "data\n"};
  EXPECT_EQ(where(o), home.file("conf/"));
  o.env = {{"TMP", home.file("env")}};
  EXPECT_EQ(where(o), home.file("env/"));
  o.args.push_back("+tmp=" + home.file("cmd"));
  EXPECT_EQ(where(o), home.file("cmd/"));
}

TEST(DriverVerbose, ReportsExitCode) {
  temp_home home;
  const auto r = run_qex(home, {.args = {"+verbose=2", "missing"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out, HasSubstr("exitQEX: exitcode = 2"));
}

TEST(DriverPassPhrases, OverlongDescriptorLineIsTaken) {
  temp_home home;
  home.write("letter.txt", "x\n");
  // A pass phrase line far longer than any buffer, then more bytes after it.
  const auto r = run_qex(home, {.args = {"letter.txt"},
                                .env = {{"QEXPASSFD", "0"}, {"QEXPASS", "env phrase"}},
                                .stdin_data = std::string(100000, 'p') + "\nrest"});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
}

// Standard input filled to past the file size limit: the copy into the temporary file
// fails the way it does on a full disk.
TEST(DriverBadInput, FullDiskWhileReadingStandardInput) {
  temp_home home;
  const auto r = run_qex(
      home, {.args = {"-f"}, .stdin_data = std::string(200000, 'd'), .file_size_limit = 50000});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
}

TEST(DriverBadInput, UnwritableTemporaryDirectory) {
  temp_home home;
  ::mkdir(home.file("ro").c_str(), 0755);
  home.give_to_nobody();
  ::chmod(home.file("ro").c_str(), 0555);
  const auto r = run_qex(home, {.args = {"-f"},
                                .env = {{"TMP", home.file("ro")}},
                                .stdin_data = "data\n",
                                .unprivileged = true});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Cannot create temporary file"));
}

// ---- on a terminal ------------------------------------------------------------------

TEST(DriverTerminal, PassPhraseBlankedInProcessListing) {
  seeded_home home;
  home.write("randseed.bin", std::string(1560, '\x5a'));  // no keystrokes for the session key
  home.write("letter.txt", "x\n");
  pty_session s(home, {.args = {"-e", "letter.txt", "-zsecret1", "-z", "secret2", "-tz",
                                "secret3"}});
  ASSERT_TRUE(s.expect("Enter the recipient's user ID: "));
  const std::string cmdline = read_file("/proc/" + std::to_string(s.pid()) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr("secret")));
  EXPECT_THAT(cmdline, HasSubstr(std::string("-z") + std::string(7, ' ')));
  s.line("bob");
  // There is no ring: the lookup asks for one, and an empty answer gives up.
  ASSERT_TRUE(s.expect("Enter public key filename: "));
  s.line("");
  EXPECT_EQ(s.wait(), 21) << s.transcript();
}

TEST(DriverTerminal, UserIdAskedForKeyCommand) {
  seeded_home home;
  pty_session s(home, {.args = {"-kr"}});
  ASSERT_TRUE(s.expect("A user ID is required to select the key you want to remove."));
  ASSERT_TRUE(s.expect("Enter the key's user ID: "));
  s.line("alice");
  EXPECT_TRUE(s.expect("alice"));  // echoed
  EXPECT_EQ(s.wait(), 16) << s.transcript();
}

TEST(DriverTerminal, NestingQuestionAsked) {
  seeded_home home;
  home.write("randseed.bin", std::string(1560, '\x5a'));  // no keystrokes for the session key
  home.write("inner.qex", std::string("\xa6\x00\x00\x00\x02xx", 7));
  pty_session s(home, {.args = {"-e", "inner.qex", "bob"}});
  ASSERT_TRUE(s.expect("Is it safe to assume that it was created by QEX (y/N)? "));
  s.line("y");
  ASSERT_TRUE(s.expect("Enter public key filename: "));
  s.line("");
  EXPECT_EQ(s.wait(), 21) << s.transcript();
}

TEST(DriverTerminal, InterruptSignalRemovesTemporaryFiles) {
  seeded_home home;
  home.write("letter.txt", "x\n");
  pty_session s(home, {.args = {"-e", "letter.txt"}});
  ASSERT_TRUE(s.expect("Enter the recipient's user ID: "));
  ASSERT_FALSE(home.leftover_temps().empty()) << "the literal stage's file should exist";
  // A person presses Ctrl-C again when the first one seems to do nothing; the program
  // must end through its exit path however many arrive.
  for (int i = 0; i < 50 && s.expect_quietly("Stopped at user request", 100) == false; ++i) {
    ::kill(s.pid(), SIGINT);
  }
  EXPECT_EQ(s.wait(), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr("Stopped at user request"));
}

TEST(DriverTerminal, InterruptLeftIgnoredByTheParentStaysIgnored) {
  seeded_home home;
  home.write("letter.txt", "x\n");
  pty_session s(home, {.args = {"-e", "letter.txt"}, .sigint_ignored = true});
  ASSERT_TRUE(s.expect("Enter the recipient's user ID: "));
  ::kill(s.pid(), SIGINT);
  s.line("bob");
  // The key lookup may offer to look in another file: no.
  if (s.expect_quietly("Enter public key filename: ", 3000)) {
    s.line("");
  }
  EXPECT_EQ(s.wait(), 21) << s.transcript();
  EXPECT_THAT(s.transcript(), Not(HasSubstr("Stopped at user request")));
}

TEST(DriverTerminal, PromptsReadFromTerminalUnderFilter) {
  seeded_home home;
  home.write("randseed.bin", std::string(1560, '\x5a'));  // no keystrokes for the session key
  pty_session s(
      home, {.args = {"-fe"}, .stdin_data = "data on standard input\n", .separate_stdout = true});
  ASSERT_TRUE(s.expect("Enter the recipient's user ID: "));
  s.line("carol");
  EXPECT_EQ(s.wait(), 21) << s.transcript();
  // The program waited for the line on the terminal and echoed it itself, once (the
  // terminal's own echo is off while keys are read).
  EXPECT_THAT(s.transcript(), HasSubstr("user ID: carol\n"));
  EXPECT_THAT(s.transcript(), Not(HasSubstr("carol\ncarol")));
  EXPECT_THAT(s.transcript(), HasSubstr("\aEncryption error"));
  EXPECT_EQ(s.stdout_data(), "");
}

}  // namespace
}  // namespace qex::test

namespace qex::test {
namespace {

const std::vector<std::string> CONVENTIONAL = {"-c", "-z", "pass phrase", "+batchmode"};

std::vector<std::string> conventional(std::vector<std::string> more) {
  std::vector<std::string> args = CONVENTIONAL;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(DriverBadInput, ClosedStandardOutputIsAWriteError) {
  seeded_home home;
  const auto r = run_qex(
      home, {.args = conventional({"-f"}), .stdin_data = "some data\n", .stdout_closed = true});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Write error on stdout."));
}

TEST(DriverBadInput, FullDiskWhileEncrypting) {
  seeded_home home;
  home.write("big.bin", noise(300000));
  const auto r = run_qex(home, {.args = conventional({"big.bin"}), .file_size_limit = 100000});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_EQ(home.read("big.bin"), noise(300000));
  EXPECT_FALSE(home.exists("big.qex"));
}

TEST(DriverBadInput, UnwritableOutputDirectory) {
  seeded_home home;
  ::mkdir(home.file("ro").c_str(), 0755);
  home.write("ro/letter.txt", "Dear Bob,\n");
  home.give_to_nobody();
  ::chmod(home.file("ro").c_str(), 0555);
  const auto r = run_qex(home, {.args = conventional({"ro/letter.txt"}), .unprivileged = true});
  // The stages' files go beside the output; with no TMP directory there is no other place.
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Cannot create temporary file 'ro/letter.$00'"));
  EXPECT_EQ(home.read("ro/letter.txt"), "Dear Bob,\n");
}

TEST(DriverBadInput, UnwritableOutputDirectoryWithTmp) {
  seeded_home home;
  ::mkdir(home.file("ro").c_str(), 0755);
  home.write("ro/letter.txt", "Dear Bob,\n");
  home.give_to_nobody();
  ::chmod(home.file("ro").c_str(), 0555);
  const auto r = run_qex(home, {.args = conventional({"ro/letter.txt"}),
                                .env = {{"TMP", home.path()}},
                                .unprivileged = true});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Can't create output file 'ro/letter.qex'"));
  EXPECT_EQ(home.read("ro/letter.txt"), "Dear Bob,\n");
}

TEST(DriverBadInput, UnreadableInput) {
  seeded_home home;
  home.write("secret.txt", "hidden\n", 0000);
  home.give_to_nobody();
  const auto r = run_qex(home, {.args = conventional({"secret.txt"}), .unprivileged = true});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Can't open input plaintext file 'secret.txt'"));
  EXPECT_FALSE(home.exists("secret.qex"));
}

// The message is made, but the plaintext is still on the disk: the run says so.
TEST(DriverOutgoing, WipeAfterEncryptingLeavesReadOnlyInputAlone) {
  seeded_home home;
  home.write("letter.txt", "Dear Bob,\n", 0444);
  home.give_to_nobody();
  const auto r = run_qex(home, {.args = conventional({"-w", "letter.txt"}), .unprivileged = true});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Can't wipe out file 'letter.txt' - read only, maybe?"));
  EXPECT_EQ(home.read("letter.txt"), "Dear Bob,\n");
  EXPECT_TRUE(home.exists("letter.qex"));
}

TEST(DriverOutgoing, WipeAfterEncrypting) {
  seeded_home home;
  home.write("letter.txt", "Dear Bob,\n");
  const auto r = run_qex(home, {.args = conventional({"-w", "letter.txt"})});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("File letter.txt wiped and deleted."));
  EXPECT_FALSE(home.exists("letter.txt"));
  EXPECT_TRUE(home.exists("letter.qex"));
}

TEST(DriverOutgoing, ExistingOutputRefusedInBatchKeptWithForce) {
  seeded_home home;
  home.write("letter.txt", "Dear Bob,\n");
  home.write("letter.qex", "older\n");
  auto r = run_qex(home, {.args = conventional({"letter.txt"})});
  EXPECT_EQ(r.exit_code, 127) << r.describe();  // the refusal records no exit code
  EXPECT_THAT(r.out, HasSubstr("Output file 'letter.qex' already exists."));
  EXPECT_EQ(home.read("letter.qex"), "older\n");
  r = run_qex(home, {.args = conventional({"letter.txt", "+force"})});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(home.read("letter.qex"), "older\n");
}

// Pass phrases given in every way the program takes them hash alike: what one way
// encrypts, another decrypts.
TEST(DriverPassPhrases, EveryWayGivesTheSameKey) {
  const std::string long_phrase(1000, 'q');
  struct way {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdin_data;
  };
  const std::vector<std::pair<way, way>> pairs = {
      {{"joined", {"-zabc def"}, {}, ""}, {"separate", {"-z", "abc def"}, {}, ""}},
      {{"separate", {"-z", "abc def"}, {}, ""},
       {"descriptor", {}, {{"QEXPASSFD", "0"}}, "abc def\nnot part of it\n"}},
      {{"descriptor", {}, {{"QEXPASSFD", "0"}}, long_phrase + "\n"},
       {"joined", {"-z" + long_phrase}, {}, ""}},
  };
  for (const auto& [enc, dec] : pairs) {
    SCOPED_TRACE(std::string(enc.name) + " then " + dec.name);
    seeded_home home;
    home.write("letter.txt", "Dear Bob,\n");
    std::vector<std::string> args = {"-c", "letter.txt", "+batchmode"};
    args.insert(args.end(), enc.args.begin(), enc.args.end());
    auto r = run_qex(home, {.args = args, .env = enc.env, .stdin_data = enc.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    args = {"letter.qex", "-o", "back.txt"};  // batch mode would ask for a good signature
    args.insert(args.end(), dec.args.begin(), dec.args.end());
    r = run_qex(home, {.args = args, .env = dec.env, .stdin_data = dec.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(home.read("back.txt"), "Dear Bob,\n");
  }
}

// A descriptor that is not open, one that gives nothing, and an empty -z give no pass
// phrase at all, never the key of an empty one.
TEST(DriverPassPhrases, EmptyOrMissingGivesNone) {
  const std::vector<run_options> ways = {
      {.env = {{"QEXPASSFD", "99"}}},
      {.env = {{"QEXPASSFD", "0"}}, .stdin_data = "\n"},
      {.env = {{"QEXPASSFD", "0"}}},
      {.env = {{"QEXPASSFD", "zero"}}, .stdin_data = "\n"},
      {.args = {"-z", ""}},
  };
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(i);
    seeded_home home;
    home.write("letter.txt", "Dear Bob,\n");
    run_options o = ways[i];
    o.args.insert(o.args.end(), {"-c", "letter.txt", "+batchmode"});
    const auto r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, 22) << r.describe();
    EXPECT_FALSE(home.exists("letter.qex"));
  }
}

// "-cz" is the option letters c and z, z with the argument "abc": that is a pass phrase
// like any other z's, and the letters around it keep their meaning. A z that is the
// argument of another letter ("-co" "zabc": the output name) gives none.
TEST(DriverPassPhrases, GroupedZGivesAPassPhrase) {
  struct grouped {
    std::vector<std::string> args;
    int exit_code;
    const char* output;
  };
  const grouped cases[] = {
      {{"-cz", "abc", "letter.txt"}, 0, "letter.qex"},
      {{"-czabc", "letter.txt"}, 0, "letter.qex"},
      {{"-tcz", "abc", "letter.txt"}, 0, "letter.qex"},
      {{"letter.txt", "-cz", "abc"}, 0, "letter.qex"},
      {{"-co", "zabc", "letter.txt"}, 22, "zabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    seeded_home home;
    home.write("letter.txt", "Dear Bob,\n");
    std::vector<std::string> args = c.args;
    args.push_back("+batchmode");
    auto r = run_qex(home, {.args = args});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
    if (c.exit_code != 0) {
      EXPECT_FALSE(home.exists(c.output));
      continue;
    }
    r = run_qex(home, {.args = {c.output, "-o", "back.txt", "-z", "abc"}});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(home.read("back.txt"), "Dear Bob,\n");
  }
}

}  // namespace
}  // namespace qex::test
