// The command driver end to end: start-up, the command-line scan, exit codes, help,
// wiping, the input choice, key command dispatch, interrupts and bad input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/test_keys.h"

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
  std::function<void(temp_home&, const run_result&)> check;  // files and output after it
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
  if (c.check) {
    c.check(home, r);
  }
}

void text_file(temp_home& h) {
  h.write("letter.txt", "Dear Bob,\nhello.\n");
}

// A text file of the given name beside a random seed file (encryption then needs no
// keystrokes).
std::function<void(temp_home&)> seeded_text(std::string name) {
  return [name](temp_home& h) {
    h.write("randseed.bin", noise(1560), 0600);
    h.write(name, "Dear Bob,\nhello.\n");
  };
}

// Conventional encryption in batch mode with a pass phrase, plus the given arguments.
std::vector<std::string> batch_conventional(std::vector<std::string> more) {
  std::vector<std::string> args = {"-z", "pass phrase", "+batchmode"};
  args.insert(args.begin(), more.begin(), more.end());
  return args;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The files must exist (and, for the second list, not exist) after the run.
std::function<void(temp_home&, const run_result&)> files(std::vector<std::string> present,
                                                         std::vector<std::string> absent = {}) {
  return [present, absent](temp_home& h, const run_result&) {
    for (const auto& name : present) {
      EXPECT_TRUE(h.exists(name)) << name;
    }
    for (const auto& name : absent) {
      EXPECT_FALSE(h.exists(name)) << name;
    }
  };
}

// A symbolic link in the home to a device: a stand-in for the device that a faulty
// removal could only cost the link.
std::function<void(temp_home&)> device_link(std::string name, std::string device) {
  return [name, device](temp_home& h) {
    seeded_text("letter.txt")(h);
    ASSERT_EQ(::symlink(device.c_str(), h.file(name).c_str()), 0);
  };
}

std::function<void(temp_home&, const run_result&)> still_a_link(std::string name) {
  return [name](temp_home& h, const run_result&) {
    EXPECT_TRUE(S_ISLNK(mode_of(h.file(name)))) << name << " was replaced";
  };
}

// Secret and public rings with two keys, unprotected, in this order: Alice, Bob.
void two_signers(temp_home& h) {
  seeded_text("letter.txt")(h);
  for (const char* user : {"Alice <alice@example.org>", "Bob <bob@example.org>"}) {
    const auto k = make_key(512, user);
    append_public(h.file("pubring.qex"), k);
    append_secret(h.file("secring.qex"), k);
  }
}

// The signature of letter.qex is good and from the user named.
std::function<void(temp_home&, const run_result&)> signed_by(std::string user) {
  return [user](temp_home& h, const run_result& made) {
    EXPECT_THAT(made.out, Not(HasSubstr("You specified no user ID")));
    const auto r = run_qex(h, {.args = {"letter.qex", "-o", "back.txt"}});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Good signature from user \"" + user));
  };
}

const char* const BAD_HEADER_ARMOR =
    "Some text before the armor.\n"
    "-----BEGIN QEX MESSAGE-----\n"
    "this line has no colon\n"
    "\n"
    "pgAAAAAAAAAA\n"
    "=AAAA\n"
    "-----END QEX MESSAGE-----\n";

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
                 "A user ID is required to select the public key you want to sign."},
        // Output names: the input's last extension gives way to the operation's, so that
        // a name with several dots never turns into another file's name.
        run_case{"ManyDotsKeepTheirStem",
                 [](temp_home& h) {
                   seeded_text("a.b.c")(h);
                   h.write("a.b", "another file\n");
                 },
                 {.args = batch_conventional({"-c", "a.b.c"})},
                 0,
                 "Ciphertext file: a.b.qex",
                 "already exists",
                 [](temp_home& h, const run_result&) {
                   EXPECT_EQ(h.read("a.b"), "another file\n");
                 }},
        run_case{"ManyDotsArmored",
                 seeded_text("backup.2024.tar"),
                 {.args = batch_conventional({"-ca", "backup.2024.tar"})},
                 0,
                 "Transport armor file: backup.2024.asc",
                 "\x01",
                 files({"backup.2024.asc"}, {"backup.2024"})},
        run_case{"OneDot",
                 seeded_text("letter.txt"),
                 {.args = batch_conventional({"-c", "letter.txt"})},
                 0,
                 "Ciphertext file: letter.qex"},
        run_case{"NoDot",
                 seeded_text("letter"),
                 {.args = batch_conventional({"-c", "letter"})},
                 0,
                 "Ciphertext file: letter.qex"},
        // MYNAME is the default signer; -u wins over it.
        run_case{"MynamePicksTheSigner",
                 [](temp_home& h) {
                   two_signers(h);
                   h.write("config.txt", "MYNAME = Bob\n");
                 },
                 {.args = {"-s", "letter.txt", "+batchmode"}},
                 0,
                 "Signature file: letter.qex",
                 "\x01",
                 signed_by("Bob <bob@example.org>")},
        run_case{"MynameOnTheCommandLine",
                 two_signers,
                 {.args = {"-s", "letter.txt", "+myname=bob", "+batchmode"}},
                 0,
                 "Signature file: letter.qex",
                 "\x01",
                 signed_by("Bob <bob@example.org>")},
        run_case{"UserOptionWinsOverMyname",
                 [](temp_home& h) {
                   two_signers(h);
                   h.write("config.txt", "MYNAME = Bob\n");
                 },
                 {.args = {"-s", "letter.txt", "-u", "alice", "+batchmode"}},
                 0,
                 "Signature file: letter.qex",
                 "\x01",
                 signed_by("Alice <alice@example.org>")},
        // What cannot be an input is refused before anything is written.
        run_case{"DirectoryAsInput",
                 [](temp_home& h) { ::mkdir(h.file("folder").c_str(), 0755); },
                 {.args = batch_conventional({"-c", "folder"})},
                 1,
                 "\n\a'folder' is a directory.\n",
                 "Unable to append",
                 files({}, {"folder.qex"})},
        run_case{"DirectoryAsIncomingFile",
                 [](temp_home& h) { ::mkdir(h.file("folder").c_str(), 0755); },
                 {.args = {"folder"}},
                 1,
                 "'folder' is a directory."},
        run_case{"SocketAsInput",
                 [](temp_home& h) {
                   const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un a{};
                   a.sun_family = AF_UNIX;
                   std::snprintf(a.sun_path, sizeof a.sun_path, "%s", h.file("sock").c_str());
                   ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                   ::close(fd);
                 },
                 {.args = batch_conventional({"-c", "sock"})},
                 1,
                 "'sock' is not a regular file.",
                 "\x01",
                 files({}, {"sock.qex"})},
        // An existing output that is a device is written in place: no question, never
        // removed, and a write error there is the write error.
        run_case{"OutputDeviceTakesTheData",
                 device_link("null", "/dev/null"),
                 {.args = batch_conventional({"-c", "letter.txt", "-o", "null"})},
                 0,
                 "Ciphertext file: null",
                 "already exists",
                 still_a_link("null")},
        run_case{"OutputDeviceTakesTheArmor",
                 device_link("null", "/dev/null"),
                 {.args = batch_conventional({"-ca", "letter.txt", "-o", "null"})},
                 0,
                 "Transport armor file: null",
                 "already exists",
                 still_a_link("null")},
        run_case{"OutputDeviceFull",
                 device_link("full", "/dev/full"),
                 {.args = batch_conventional({"-c", "letter.txt", "-o", "full", "+force"})},
                 3,
                 "\nDisk full.\n",
                 "already exists",
                 still_a_link("full")},
        run_case{"OutputDeviceFullArmored",
                 device_link("full", "/dev/full"),
                 {.args = batch_conventional({"-ca", "letter.txt", "-o", "full", "+force"})},
                 3,
                 "\nDisk full.\n",
                 "already exists",
                 still_a_link("full")},
        run_case{"IncomingOutputDevice",
                 [](temp_home& h) {
                   device_link("null", "/dev/null")(h);
                   h.write("letter.txt", "Dear Bob,\n");
                   const auto made = run_qex(h, {.args = batch_conventional({"-c", "letter.txt"})});
                   ASSERT_EQ(made.exit_code, 0) << made.describe();
                 },
                 {.args = {"letter.qex", "-o", "null", "-z", "pass phrase"}},
                 0,
                 "Plaintext filename: null",
                 "already exists",
                 still_a_link("null")},
        // The home directory: QEXPATH, else $HOME/.qex, made 0700 when first written.
        run_case{"HomeDefaultsToDotQex",
                 nullptr,
                 {.args = {"+makerandom=64", "r.bin"}, .unset = {"QEXPATH"}},
                 0,
                 "File r.bin created containing 64 random bytes.",
                 "QEXPATH",
                 [](temp_home& h, const run_result&) {
                   EXPECT_EQ(mode_of(h.file(".qex")), S_IFDIR | 0700);
                   EXPECT_EQ(h.read(".qex/randseed.bin").size(), 1560u);
                   EXPECT_FALSE(h.exists("randseed.bin"));
                   EXPECT_EQ(h.read("r.bin").size(), 64u);
                 }},
        run_case{"HomeConfigurationFromDotQex",
                 [](temp_home& h) {
                   text_file(h);
                   ::mkdir(h.file(".qex").c_str(), 0700);
                   h.write(".qex/config.txt", "verbose = 0\n");
                 },
                 {.args = {"letter.txt"}, .unset = {"QEXPATH"}},
                 3,
                 "is not a ciphertext",
                 "Current time:"},
        run_case{"QexpathTooLongIsSaidAndIgnored",
                 [](temp_home& h) {
                   text_file(h);
                   ::mkdir(h.file(".qex").c_str(), 0700);
                   h.write(".qex/config.txt", "verbose = 0\n");
                 },
                 {.args = {"letter.txt"}, .env = {{"QEXPATH", "/" + std::string(60, 'q')}}},
                 3,
                 "QEXPATH '/" + std::string(60, 'q') + "' ignored: too long\n",
                 "No configuration file found."},
        run_case{"QexpathNotADirectoryIsSaidAndIgnored",
                 text_file,
                 {.args = {"letter.txt"}, .env = {{"QEXPATH", "nowhere"}}},
                 3,
                 "QEXPATH 'nowhere' ignored: not a directory\n",
                 "\x01",
                 [](temp_home&, const run_result& r) {
                   const std::string all = r.out + r.err;
                   EXPECT_EQ(all.find("ignored"), all.rfind("ignored")) << "said more than once";
                 }},
        // Random bits without a terminal: the seed file of the quick start, then a run
        // that needs a session key, with no terminal anywhere.
        run_case{"MakerandomThenEncryptWithoutTerminal",
                 text_file,
                 {.args = {"+makerandom=1560", "randseed.bin"}},
                 0,
                 "File randseed.bin created containing 1560 random bytes.",
                 "\x01",
                 [](temp_home& h, const run_result&) {
                   const auto r = run_qex(h, {.args = batch_conventional({"-c", "letter.txt"})});
                   EXPECT_EQ(r.exit_code, 0) << r.describe();
                   EXPECT_THAT(r.out + r.err, Not(HasSubstr("random keystrokes")));
                   EXPECT_TRUE(h.exists("letter.qex"));
                 }},
        // "-" is standard input, as under -f.
        run_case{"DashReadsStandardInput",
                 seeded_text("letter.txt"),
                 {.args = batch_conventional({"-c", "-"}), .stdin_data = "from the pipe\n"},
                 0,
                 "Current time:",
                 "Ciphertext file:",  // nothing named: the packets went to standard output
                 [](temp_home& h, const run_result& made) {
                   EXPECT_TRUE(h.leftover_temps().empty());
                   EXPECT_FALSE(h.exists("-")) << "\"-\" is no file name";
                   h.write("got.qex", made.out);
                   const auto r =
                       run_qex(h, {.args = {"got.qex", "-o", "back.txt", "-z", "pass phrase"}});
                   EXPECT_EQ(r.exit_code, 0) << r.describe();
                   EXPECT_EQ(h.read("back.txt"), "from the pipe\n");
                 }},
        run_case{"DashWithOutputName",
                 seeded_text("letter.txt"),
                 {.args = batch_conventional({"-c", "-", "-o", "named.qex"}),
                  .stdin_data = "from the pipe\n"},
                 0,
                 "Ciphertext file: named.qex",
                 "\x01",
                 files({"named.qex"}, {"-.qex", "stdin.qex"})},
        // A BEGIN line that starts no valid block is explained, once.
        run_case{"ArmorBadHeaderLineExplained",
                 [](temp_home& h) { h.write("msg.asc", BAD_HEADER_ARMOR); },
                 {.args = {"msg.asc"}},
                 3,
                 "Invalid ASCII armor header line: \"this line has no colon\"\n"
                 "ASCII armor corrupted.\n",
                 "\x01",
                 [](temp_home&, const run_result& r) {
                   const std::string all = r.out + r.err;
                   const char* said = "ASCII armor corrupted.";
                   EXPECT_EQ(all.find(said), all.rfind(said)) << "said more than once";
                   EXPECT_THAT(all,
                               HasSubstr("'msg.asc' is not a ciphertext, signature, or key file."));
                 }},
        run_case{"ArmorEndsInItsHeaders",
                 [](temp_home& h) {
                   h.write("msg.asc", "-----BEGIN QEX MESSAGE-----\nVersion: 1\n");
                 },
                 {.args = {"msg.asc"}},
                 3,
                 "ERROR: Hit EOF in header.\n"},
        // Failures to create a file give the system's reason.
        run_case{"ReasonWhenNoTemporaryFile",
                 seeded_text("letter.txt"),
                 {.args = batch_conventional({"-c", "letter.txt", "-o", "nodir/out.qex"})},
                 1,
                 "Cannot create temporary file 'nodir/out.$00': No such file or directory\n"},
        run_case{"ReasonWhenNoOutputFile",
                 seeded_text("letter.txt"),
                 {.args = batch_conventional({"-fc", "-o", "nodir/out.qex"}), .stdin_data = "x\n"},
                 3,
                 "Can't create output file 'nodir/out.qex': No such file or directory\n"}),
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
  // TMPDIR stands in for TMP when that is unset or empty, and only then.
  ::mkdir(home.file("tmpdir").c_str(), 0755);
  o.args = {"-f", "+verbose=2"};
  o.env = {{"TMPDIR", home.file("tmpdir")}};
  EXPECT_EQ(where(o), home.file("tmpdir/"));
  o.env.emplace_back("TMP", "");
  EXPECT_EQ(where(o), home.file("tmpdir/"));
  o.env = {{"TMPDIR", home.file("tmpdir")}, {"TMP", home.file("env")}};
  EXPECT_EQ(where(o), home.file("env/"));
}

// Time stamps are GMT whatever the zone: the warning only comes when the system names
// no zone at all.
TEST(DriverTimeZone, WarnedOnlyWithoutTzAndZoneFile) {
  temp_home home;
  text_file(home);
  const bool zone_file = ::access("/etc/localtime", R_OK) == 0;
  struct row {
    const char* what;
    run_options options;
    bool warned;
  };
  const row rows[] = {
      {"TZ set", {.args = {"letter.txt"}}, false},
      {"TZ unset", {.args = {"letter.txt"}, .unset = {"TZ"}}, !zone_file},
      {"TZ empty", {.args = {"letter.txt"}, .env = {{"TZ", ""}}}, !zone_file},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto result = run_qex(home, r.options);
    EXPECT_EQ(result.exit_code, 3) << result.describe();
    const std::string all = result.out + result.err;
    EXPECT_EQ(all.find("No time zone is set") != std::string::npos, r.warned) << all;
    EXPECT_THAT(all, Not(HasSubstr("AUTOEXEC.BAT")));
  }
}

// --help and --version answer on standard output and succeed; -h keeps its exit code.
TEST(DriverLongOptions, HelpAndVersionOnStandardOutput) {
  temp_home home;
  struct row {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // what standard output holds (a substring)
  };
  const row rows[] = {
      {{"--help"}, 0, "Usage summary:"},
      {{"-c", "letter.txt", "--help"}, 0, "qex -e textfile her_userid"},
      {{"--version"}, 0, "qex 0."},
      {{"-h"}, 5, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    const auto result = run_qex(home, {.args = r.args});
    EXPECT_EQ(result.exit_code, r.exit_code) << result.describe();
    EXPECT_THAT(result.out, HasSubstr(r.out));
    if (r.exit_code == 0) {
      EXPECT_EQ(result.err, "") << "no banner, no warnings";
    }
  }
  const auto version = run_qex(home, {.args = {"--version"}});
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
  // After "--", and as the argument of an option, it is a name like any other.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--", "--help"},
                                               {"-o", "--help", "missing"},
                                               {"-co", "--version", "missing"}}) {
    const auto named = run_qex(home, {.args = args});
    EXPECT_EQ(named.exit_code, 2) << named.describe();
  }
}

// "-" as the input name reads standard input, for incoming files too.
TEST(DriverFilter, DashTakesAnIncomingFileFromStandardInput) {
  seeded_home home;
  home.write("letter.txt", "Dear Bob,\n");
  ASSERT_EQ(run_qex(home, {.args = batch_conventional({"-c", "letter.txt"})}).exit_code, 0);
  const auto r =
      run_qex(home, {.args = {"-", "-z", "pass phrase"}, .stdin_data = home.read("letter.qex")});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "Dear Bob,\n");
  EXPECT_THAT(home.leftover_temps(), ::testing::IsEmpty());
}

// A FIFO as input is read once, into a temporary file; a FIFO as output takes the data
// and stays a FIFO.
TEST(DriverSpecialFiles, FifoInAndFifoOut) {
  ::signal(SIGPIPE, SIG_IGN);  // a writer whose reader went away gets an error instead
  seeded_home home;
  ASSERT_EQ(::mkfifo(home.file("in.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(home.file("out.fifo").c_str(), 0600), 0);
  std::thread writer([&] { write_file(home.file("in.fifo"), "through a FIFO\n"); });
  std::string received;
  std::thread reader([&] { received = read_file(home.file("out.fifo")); });
  const auto r = run_qex(home, {.args = batch_conventional({"-c", "in.fifo", "-o", "out.fifo"})});
  // A program that left a FIFO unopened would leave its partner waiting for ever: open
  // both ends once, which lets either partner go on.
  for (const char* fifo : {"in.fifo", "out.fifo"}) {
    const int fd = ::open(home.file(fifo).c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  writer.join();
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(S_ISFIFO(mode_of(home.file("out.fifo"))));
  EXPECT_THAT(home.leftover_temps(), ::testing::IsEmpty());
  home.write("got.qex", received);
  const auto back = run_qex(home, {.args = {"got.qex", "-o", "back.txt", "-z", "pass phrase"}});
  EXPECT_EQ(back.exit_code, 0) << back.describe();
  EXPECT_EQ(home.read("back.txt"), "through a FIFO\n");

  // An incoming FIFO without extension would name itself as the output: refused, and
  // nothing waits on it.
  ASSERT_EQ(::mkfifo(home.file("msg").c_str(), 0600), 0);
  std::thread sender([&] { write_file(home.file("msg"), received); });
  const auto r2 = run_qex(home, {.args = {"msg", "-z", "pass phrase"}, .timeout_seconds = 20});
  const int fd = ::open(home.file("msg").c_str(), O_RDWR | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
  }
  sender.join();
  EXPECT_EQ(r2.exit_code, 3) << r2.describe();
  EXPECT_THAT(r2.out, HasSubstr("Output file 'msg' already exists."));
  EXPECT_TRUE(S_ISFIFO(mode_of(home.file("msg"))));
  EXPECT_THAT(home.leftover_temps(), ::testing::IsEmpty());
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
  pty_session s(home,
                {.args = {"-e", "letter.txt", "-zsecret1", "-z", "secret2", "-tz", "secret3"}});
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

// Packets are not put on a terminal unless FORCE says so; armor is.
TEST(DriverTerminal, BinaryOutputRefusedOnTheTerminal) {
  struct row {
    std::vector<std::string> extra;
    int exit_code;
    const char* shown;
  };
  const row rows[] = {
      {{}, 1, "Binary output is not written to a terminal."},
      {{"-a"}, 0, "-----BEGIN QEX MESSAGE-----"},
      {{"+armor"}, 0, "-----BEGIN QEX MESSAGE-----"},
      {{"+force"}, 0, "Current time:"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.extra.empty() ? "plain" : r.extra[0]);
    seeded_home home;
    pty_session s(home, {.args = batch_conventional([&] {
                           std::vector<std::string> a = {"-fc"};
                           a.insert(a.end(), r.extra.begin(), r.extra.end());
                           return a;
                         }()),
                         .stdin_data = "data for the screen\n"});
    EXPECT_EQ(s.wait(), r.exit_code) << s.transcript();
    EXPECT_THAT(s.transcript(), HasSubstr(r.shown));
    EXPECT_THAT(home.leftover_temps(), ::testing::IsEmpty());
  }
}

// The terminal as a named output (/dev/stdout) is written in place, without a question.
TEST(DriverTerminal, DevStdoutIsWrittenInPlace) {
  seeded_home home;
  home.write("letter.txt", "Dear Bob,\n");
  pty_session s(home, {.args = batch_conventional({"-ca", "letter.txt", "-o", "/dev/stdout"})});
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr("-----BEGIN QEX MESSAGE-----"));
  EXPECT_THAT(s.transcript(), Not(HasSubstr("already exists")));
  EXPECT_THAT(home.leftover_temps(), ::testing::IsEmpty());
  // Written through, never replaced: the link stays what it was.
  struct stat st {};
  ASSERT_EQ(::lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdout was replaced";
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
  EXPECT_THAT(r.out, HasSubstr("File write error."));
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
      {.env = {{"QEXPASSFD", "99"}}}, {.env = {{"QEXPASSFD", "0"}}, .stdin_data = "\n"},
      {.env = {{"QEXPASSFD", "0"}}},  {.env = {{"QEXPASSFD", "zero"}}, .stdin_data = "\n"},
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
