// The user's break end to end, on a terminal: Ctrl-C typed, or SIGINT sent, at every
// question the program asks, and SIGINT in the middle of the long stages of a run. Each
// run ends with exit code 6 and "Stopped at user request", leaves no temporary file (the
// harness looks), writes no output and leaves its input as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "armor/armor_writer.h"
#include "base/process_state.h"
#include "message/compressed.h"
#include "support/harness.h"
#include "support/test_keys.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* STOPPED = "Stopped at user request";

// The regular files of the home, each with its size and a hash of its contents: compact
// to print, quick to take for large files too. The seed file is left out: every run
// that ends through the exit path saves it again.
std::map<std::string, std::string> home_state(const temp_home& home) {
  std::map<std::string, std::string> state;
  std::string chunk(1 << 20, '\0');
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "randseed.bin") {
      continue;
    }
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t hash = 0;
    std::size_t size = 0;
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, chunk.data(), chunk.size())) > 0) {
      const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
      hash = hash * 31 + std::hash<std::string_view>{}(piece);
      size += static_cast<std::size_t>(n);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    state[name] = std::to_string(size) + " bytes, hash " + std::to_string(hash);
  }
  return state;
}

// ---- at a question ------------------------------------------------------------------

enum class break_by { ctrl_c_key, sigint };

struct question_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> answers;  // prompt, line typed
  std::string question;  // the break comes while the program waits at this one
  std::string typed;     // keys typed there first
};

void letter(const temp_home& h) {
  h.seed();
  h.write("letter.txt", "Dear Bob,\nthe keys are under the mat.\n");
}

// A conventionally encrypted letter.qex (pass phrase "pw") beside letter.txt.
void encrypted_letter(const temp_home& h) {
  letter(h);
  const auto r = run_qex(h, {.args = {"-c", "letter.txt", "-z", "pw", "+batchmode"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
}

// letter.qex encrypted for Alice, whose secret key (pass phrase "alice pass") is on the
// secret ring.
void letter_for_alice(const temp_home& h) {
  letter(h);
  const test_key alice = make_key(512, "Alice <alice@example.org>");
  append_public(h.file("pubring.qex"), alice);
  append_secret(h.file("secring.qex"), alice, "alice pass");
  const auto r = run_qex(h, {.args = {"-e", "letter.txt", "alice", "+batchmode"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
}

// sig.sig, Alice's separate signature of letter.txt, with letter.txt gone.
void signature_alone(const temp_home& h) {
  letter(h);
  const test_key alice = make_key(512, "Alice <alice@example.org>");
  append_public(h.file("pubring.qex"), alice);
  append_secret(h.file("secring.qex"), alice, "alice pass");
  const auto r =
      run_qex(h, {.args = {"-sb", "letter.txt", "-u", "alice", "-o", "sig.sig", "+batchmode"},
                  .env = {{"QEXPASS", "alice pass"}}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::remove(h.file("letter.txt").c_str());
}

// Dave's key on the public ring, its user ID of unknown validity (trust byte 0).
void unknown_recipient(const temp_home& h) {
  letter(h);
  const test_key dave = make_key(512, "Dave <dave@example.org>");
  append_public(h.file("dave.qex"), dave);
  std::string ring = h.read("dave.qex");
  ring.back() = '\0';
  append_string(h.file("pubring.qex"), ring);
  std::remove(h.file("dave.qex").c_str());
}

void PrintTo(const question_case& c, std::ostream* os) {
  *os << c.name;
}

class BreakAtQuestion : public ::testing::TestWithParam<std::tuple<question_case, break_by>> {};

TEST_P(BreakAtQuestion, StopsCleanly) {
  const auto& [c, by] = GetParam();
  temp_home home;
  ASSERT_NO_FATAL_FAILURE(c.prepare(home));
  const auto before = home_state(home);
  pty_session s(home, {.args = c.args});
  for (const auto& [prompt, line] : c.answers) {
    ASSERT_TRUE(s.expect(prompt)) << s.transcript();
    s.line(line);
  }
  ASSERT_TRUE(s.expect(c.question)) << s.transcript();
  if (by == break_by::ctrl_c_key) {
    s.type(c.typed + "\x03");
  } else {
    s.type(c.typed);
    ASSERT_TRUE(s.wait_for_reader()) << s.transcript();
    ::kill(s.pid(), SIGINT);
  }
  EXPECT_EQ(s.wait(), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr(STOPPED));
  EXPECT_EQ(home_state(home), before) << s.transcript();
}

const question_case QUESTIONS[] = {
    {"FirstPassPhrase", letter, {"-c", "letter.txt"}, {}, "Enter pass phrase: ", "hidden"},
    {"SecondPassPhrase",
     letter,
     {"-c", "letter.txt"},
     {{"Enter pass phrase: ", "hidden words"}},
     "Enter same pass phrase again: ",
     "hidden"},
    {"DecryptionPassPhrase", encrypted_letter, {"letter.qex"}, {}, "Enter pass phrase: ", "p"},
    {"SecretKeyPassPhrase", letter_for_alice, {"letter.qex"}, {}, "Enter pass phrase: ", "al"},
    {"Overwrite",
     [](const temp_home& h) {
       encrypted_letter(h);
       h.write("letter", "an older letter\n");
     },
     {"letter.qex", "-z", "pw"},
     {},
     "Output file 'letter' already exists.  Overwrite (y/N)? ",
     ""},
    {"NewFileName",
     [](const temp_home& h) {
       encrypted_letter(h);
       h.write("letter", "an older letter\n");
     },
     {"letter.qex", "-z", "pw"},
     {{"Overwrite (y/N)? ", "n"}},
     "Enter new file name: ",
     "other"},
    {"AlreadyAMessage",
     [](const temp_home& h) {
       h.seed();
       h.write("inner.qex", std::string("\xa6\x00\x00\x00\x02xx", 7));
     },
     {"-c", "inner.qex", "-z", "pw"},
     {},
     "Is it safe to assume that it was created by QEX (y/N)? ",
     ""},
    {"RecipientUserId",
     [](const temp_home& h) {
       letter(h);
       h.write("pubring.qex", "");
     },
     {"-e", "letter.txt"},
     {},
     "Enter the recipient's user ID: ",
     "bo"},
    {"PublicKeyFileName",
     [](const temp_home& h) {
       letter(h);
       h.write("pubring.qex", "");
     },
     {"-e", "letter.txt", "bob"},
     {},
     "Enter public key filename: ",
     "keys"},
    {"SaveDisplayedText",
     encrypted_letter,
     {"-m", "letter.qex", "-z", "pw"},
     {{"Done...hit any key", ""}},
     "Save this file permanently (y/N)? ",
     ""},
    {"ForYourEyesOnly",
     [](const temp_home& h) {
       letter(h);
       const auto r = run_qex(h, {.args = {"-cm", "letter.txt", "-z", "pw", "+batchmode"}});
       ASSERT_EQ(r.exit_code, 0) << r.describe();
     },
     {"letter.qex", "-z", "pw"},
     {},
     "Display now (Y/n)? ",
     ""},
    {"SignedTextFileName",
     signature_alone,
     {"sig.sig"},
     {},
     "Please enter filename of material that signature applies to: ",
     "letter"},
    {"UseUnknownKey",
     unknown_recipient,
     {"-e", "letter.txt", "dave"},
     {},
     "Are you sure you want to use this public key (y/N)? ",
     ""},
    {"KeyCommandUserId", letter, {"-kr"}, {}, "Enter the key's user ID: ", "ali"},
    {"KeystrokeCollection",
     [](const temp_home& h) { h.write("letter.txt", "Dear Bob,\n"); },  // no seed file
     {"-c", "letter.txt", "-z", "pw"},
     {},
     "until you hear the beep:\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Questions, BreakAtQuestion,
                         ::testing::Combine(::testing::ValuesIn(QUESTIONS),
                                            ::testing::Values(break_by::ctrl_c_key,
                                                              break_by::sigint)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == break_by::ctrl_c_key ? "_CtrlCKey"
                                                                                   : "_Sigint");
                         });

// ---- in a long stage ----------------------------------------------------------------

// A file of size zero bytes after head, made without writing them (sparse).
void sparse_file(const temp_home& h, const std::string& name, std::size_t size,
                 const std::string& head = "") {
  h.write(name, head);
  ASSERT_EQ(::truncate(h.file(name).c_str(), static_cast<off_t>(head.size() + size)), 0);
}

// A literal packet of size zero bytes under a 4-byte length.
void literal_packet(const temp_home& h, const std::string& name, std::size_t size) {
  const std::string stored = "big.bin";
  const std::size_t body = 2 + stored.size() + 4 + size;
  std::string head = "\xae";
  for (int shift = 24; shift >= 0; shift -= 8) {
    head += static_cast<char>((body >> shift) & 0xff);
  }
  head += "b";
  head += static_cast<char>(stored.size());
  head += stored;
  head += std::string(4, '\0');
  sparse_file(h, name, size, head);
}

// Bytes that do not compress, quickly made.
void noise_file(const temp_home& h, const std::string& name, std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  s[0] = 'x';  // no archive signature: compression is tried
  h.write(name, s);
}

struct stage_case {
  const char* name;
  std::size_t size;  // of the large input; made larger when a run was not caught in time
  // Makes the large input in the home, or returns it as standard input (the program's
  // standard output then goes to a file).
  std::function<std::string(const temp_home&, std::size_t)> prepare;
  std::vector<std::string> args;
  std::string written;  // the file the stage writes, watched
};

// After the break a stage writes at most this much more: it looks at the request every
// few blocks. The stages run at once and go on until the signal has reached the process
// (its main thread) and they look at the request, which on a busy machine with many
// cores can be several blocks of each later; a quarter of the input (at least 4 MiB)
// still shows that they stopped long before its end (the break comes before its half).
off_t after_break_max(std::size_t size) {
  return static_cast<off_t>(size / 4);
}

char process_state(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

enum class attempt { done, too_late };

// One run of the case: the program is held (SIGSTOP) as soon as the watched file grows,
// sent the signal (SIGINT unless told otherwise) and let go. too_late when the stage had
// already written half its input.
attempt break_in_stage(const stage_case& c, std::size_t size, int signal = SIGINT) {
  temp_home home;
  home.seed();
  const std::string stdin_data = c.prepare(home, size);
  if (::testing::Test::HasFailure()) {
    return attempt::done;
  }
  const auto before = home_state(home);
  pty_session s(home,
                {.args = c.args, .stdin_data = stdin_data, .separate_stdout = !stdin_data.empty()});
  const std::string watched = home.file(c.written);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct stat st {};
    if (::stat(watched.c_str(), &st) == 0 && st.st_size > 0) {
      break;
    }
    const char state = process_state(s.pid());
    if (state == 'Z' || state == '?' || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << c.written << " was never written; transcript:\n" << s.transcript();
      return attempt::done;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(s.pid(), SIGSTOP);
  char state = '?';
  while ((state = process_state(s.pid())) != 'T' && state != 'Z' && state != '?') {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Held, the program cannot finish the file behind the test's back.
  const int fd = state == 'T' ? ::open(watched.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  const off_t at_break = fd >= 0 ? size_of(fd) : -1;
  if (at_break < 0 || static_cast<std::size_t>(at_break) > size / 2) {
    if (fd >= 0) {
      ::close(fd);
    }
    return attempt::too_late;  // the session kills the held program
  }
  ::kill(s.pid(), signal);
  ::kill(s.pid(), SIGCONT);
  EXPECT_EQ(s.wait(), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr(STOPPED));
  EXPECT_LE(size_of(fd) - at_break, after_break_max(size))
      << c.written << " went on growing from " << at_break << " bytes after the break";
  ::close(fd);
  EXPECT_EQ(home_state(home), before);
  return attempt::done;
}

void PrintTo(const stage_case& c, std::ostream* os) {
  *os << c.name;
}

class BreakInStage : public ::testing::TestWithParam<stage_case> {};

TEST_P(BreakInStage, StopsWithinAFewBlocks) {
  const auto& c = GetParam();
  std::size_t size = c.size;
  for (int tries = 0; tries < 3; ++tries, size *= 4) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    if (break_in_stage(c, size) == attempt::done) {
      return;
    }
  }
  ADD_FAILURE() << "the stage ended before it could be interrupted";
}

constexpr std::size_t MIB = 1 << 20;

std::string sparse_input(const temp_home& h, std::size_t size) {
  sparse_file(h, "big.bin", size);
  return {};
}

// The stages of an outgoing message run at once, joined by pipes in memory; the break
// comes while they all run and the one file they write (big.$00) grows.
std::string noise_input(const temp_home& h, std::size_t size) {
  noise_file(h, "big.bin", size);
  return {};
}

const stage_case STAGES[] = {
    {"LiteralAndEncryption",
     32 * MIB,
     sparse_input,
     {"-c", "big.bin", "-z", "pw", "+compress=off"},
     "big.$00"},
    {"StandardInput",
     32 * MIB,
     [](const temp_home&, std::size_t n) { return std::string(n, '\0'); },
     {"-fc", "-z", "pw", "+compress=off"},
     "qextemp.$00"},
    {"LiteralCompressionAndEncryption",
     16 * MIB,
     noise_input,
     {"-c", "big.bin", "-z", "pw"},
     "big.$00"},
    {"LiteralCompressionAndArmor",
     16 * MIB,
     noise_input,
     {"-a", "big.bin", "+armorlines=0"},
     "big.$00"},
    {"LiteralAndArmor",
     32 * MIB,
     sparse_input,
     {"-a", "big.bin", "+compress=off", "+armorlines=0"},
     "big.$00"},
    {"SignatureAndCompression",
     16 * MIB,
     [](const temp_home& h, std::size_t n) {
       noise_file(h, "big.bin", n);
       const test_key alice = make_key(512, "Alice <alice@example.org>");
       append_public(h.file("pubring.qex"), alice);
       append_secret(h.file("secring.qex"), alice, "alice pass");
       return std::string();
     },
     {"-s", "big.bin", "-u", "alice", "-z", "alice pass"},
     "big.$00"},
    {"IncomingLiteral",
     32 * MIB,
     [](const temp_home& h, std::size_t n) {
       literal_packet(h, "big.qex", n);
       return std::string();
     },
     {"big.qex"},
     "big.$00"},
    {"Decompression",
     32 * MIB,
     [](const temp_home& h, std::size_t n) {
       literal_packet(h, "literal.tmp", n);
       EXPECT_EQ(squish_file(h.file("literal.tmp").c_str(), h.file("big.qex").c_str()), 0);
       std::remove(h.file("literal.tmp").c_str());
       return std::string();
     },
     {"big.qex"},
     "big.$00"},
    {"Dearmor",
     16 * MIB,
     [](const temp_home& h, std::size_t n) {
       literal_packet(h, "literal.tmp", n);
       const int lines = settings.armorlines;
       mutable_settings().armorlines = 0;  // one armor file
       EXPECT_EQ(armor_file(h.file("literal.tmp").c_str(), h.file("big.asc").c_str(), "big",
                            nullptr, false),
                 0);
       mutable_settings().armorlines = lines;
       std::remove(h.file("literal.tmp").c_str());
       return std::string();
     },
     {"big.asc"},
     "big.$00"},
};

INSTANTIATE_TEST_SUITE_P(Stages, BreakInStage, ::testing::ValuesIn(STAGES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- while wiping -------------------------------------------------------------------

// True once pid holds the file open (through one of its descriptors).
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == path) {
      return true;
    }
  }
  return false;
}

// -w on a large file: the break ends the overwrite where it is, and the file, not
// overwritten in full, is not removed.
TEST(BreakWhileWiping, StopsTheOverwriteAndKeepsTheFile) {
  temp_home home;
  sparse_file(home, "big.bin", 2048 * MIB);
  pty_session s(home, {.args = {"-w", "big.bin"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds_open(s.pid(), home.file("big.bin"))) {
    const char state = process_state(s.pid());
    ASSERT_FALSE(state == 'Z' || state == '?' || std::chrono::steady_clock::now() > deadline)
        << "the wipe never started; transcript:\n"
        << s.transcript();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(120000), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr(STOPPED));
  struct stat st {};
  ASSERT_EQ(::stat(home.file("big.bin").c_str(), &st), 0) << "removed though not overwritten";
  EXPECT_EQ(st.st_size, static_cast<off_t>(2048 * MIB));
}

// ---- told to stop by other signals -------------------------------------------------

// Being told to stop by the system, losing the terminal or the quit key ends a run as the
// break does: no temporary file with plaintext left, exit code 6, no output.
class StopSignalInDecryption : public ::testing::TestWithParam<std::tuple<stage_case, int>> {};

TEST_P(StopSignalInDecryption, StopsWithinAFewBlocks) {
  const auto& [c, signal] = GetParam();
  std::size_t size = c.size;
  for (int tries = 0; tries < 3; ++tries, size *= 4) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    if (break_in_stage(c, size, signal) == attempt::done) {
      return;
    }
  }
  ADD_FAILURE() << "the stage ended before it could be interrupted";
}

// big.qex: big.bin encrypted with the pass phrase "pw", compressed or not.
std::string encrypted(const temp_home& h, std::size_t size, bool compressed) {
  sparse_file(h, "big.bin", size);
  const auto r =
      run_qex(h, {.args = {"-c", "big.bin", "-z", "pw",
                           compressed ? "+compress=on" : "+compress=off", "+batchmode"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  std::remove(h.file("big.bin").c_str());
  return {};
}

// The layers are taken apart at once, each stage on a thread of its own: the break comes
// while they all run and the plaintext (big.$00, the one file they write) grows.
const stage_case DECRYPTIONS[] = {
    {"DecryptionAndLiteral",
     32 * MIB,
     [](const temp_home& h, std::size_t n) { return encrypted(h, n, false); },
     {"big.qex", "-z", "pw"},
     "big.$00"},
    {"DecryptionDecompressionAndLiteral",
     32 * MIB,
     [](const temp_home& h, std::size_t n) { return encrypted(h, n, true); },
     {"big.qex", "-z", "pw"},
     "big.$00"},
};

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalInDecryption,
                         ::testing::Combine(::testing::ValuesIn(DECRYPTIONS),
                                            ::testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGINT)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  sigabbrev_np(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qex::test
