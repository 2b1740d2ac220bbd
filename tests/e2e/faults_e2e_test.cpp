// Faults from outside, end to end: a disk that fills at every stage of encrypting,
// decrypting, signing, key generation and ring rewriting (every size limit at which the
// run gets one stage further is found and tried); the break signals and SIGKILL at many
// points of a ring rewrite, a key generation and a decryption; a home directory the user
// may not write; rings that are symbolic links or hard links. After each: the exit code
// and its message, every ring the old one or the complete new one with the old one as
// its ".bak", no output of a failed run, no temporary file (SIGKILL aside, which may
// leave one, but never a broken ring), the input as it was.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/ring_builder.h"
#include "support/ring_packets.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::pty_session;
using test::ring_builder;
using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using test::test_key;
using ::testing::AnyOf;
using ::testing::HasSubstr;

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";
const std::string OLD_BACKUP = "the backup from an earlier change\n";
const char* const RINGS[] = {"pubring.qex", "secring.qex"};

const test_key& alice() {
  static const test_key k = test::make_key(512, ALICE);
  return k;
}
const test_key& bob() {
  static const test_key k = test::make_key(512, BOB);
  return k;
}
const test_key& carol() {
  static const test_key k = test::make_key(512, CAROL);
  return k;
}

// Alice's key pair (pass phrase "alice pass", ultimately trusted, her own user ID
// certified) and Bob's public key certified by her; Carol's public key in carol.qex,
// and on the public ring too when asked; earlier backups of both rings; extra keys
// (fake ones, never verified) make the rings as long as asked.
void key_home(const temp_home& h, int extra_keys, bool carol_on_ring = false,
              int public_only_keys = 0, bool bob_last = false) {
  h.seed();
  ring_builder pub(h.file("pubring.qex"));
  pub.key(alice(), 0x87).userid(ALICE, 0x03).cert(alice(), 0x10, 0xC7);
  if (!bob_last) {
    pub.key(bob(), 0x06).userid(BOB, 0x03).cert(alice(), 0x11, 0xC7);
  }
  if (carol_on_ring) {
    pub.key(carol(), 0x00).userid(CAROL, 0x00);
  }
  test::append_secret(h.file("secring.qex"), alice(), "alice pass");
  for (int i = 0; i < extra_keys; ++i) {
    const test_key k = test::fake_key("Extra " + std::to_string(i));
    pub.key(k, 0x00).userid(k.userid, 0x00);
    test::append_secret(h.file("secring.qex"), k);
  }
  for (int i = 0; i < public_only_keys; ++i) {
    const test_key k = test::fake_key("Public " + std::to_string(i));
    pub.key(k, 0x00).userid(k.userid, 0x00);
  }
  if (bob_last) {
    pub.key(bob(), 0x06).userid(BOB, 0x03).cert(alice(), 0x11, 0xC7);
  }
  h.write("pubring.bak", OLD_BACKUP);
  h.write("secring.bak", OLD_BACKUP, 0600);
  test::append_public(h.file("carol.qex"), carol());
}

// Turns the last byte of Bob's certification by Alice (the ring's eleventh packet): its
// signature no longer verifies.
void spoil_bobs_certification(const temp_home& h) {
  std::string pub = h.read("pubring.qex");
  const auto packets = test::ring_packets(pub);
  ASSERT_GT(packets.size(), 10u);
  ASSERT_EQ(packets[10].tag & 0xFC, 0x88);
  pub[packets[10].offset + packets[10].bytes.size() - 1] ^= 0x01;
  h.write("pubring.qex", pub);
}

// Text of different lines: it compresses, but not to nothing.
std::string letter(std::size_t lines, int words = 8) {
  std::string text;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "line " + std::to_string(i) + ":";
    for (int w = 0; w < words; ++w) {
      x = x * 1103515245u + 12345u;
      text += " w" + std::to_string((x >> 16) % 5000);
    }
    text += "\n";
  }
  return text;
}

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 99;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// True when the data is a sequence of whole ring packets (the tags a ring may hold).
bool is_whole_ring(const std::string& ring) {
  std::size_t at = 0;
  while (at < ring.size()) {
    const auto tag = static_cast<std::uint8_t>(ring[at]);
    const int type = (tag >> 2) & 0x1f;
    const bool ring_tag = tag == 0x99 || tag == 0x95 || tag == 0xB4 || tag == 0xB0 ||
                          ((type == 2 || type == 14) && (tag & 3) != 3);
    const std::size_t field = std::size_t{1} << (tag & 3);
    if (!ring_tag || at + 1 + field > ring.size()) {
      return false;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < field; ++i) {
      length = length << 8 | static_cast<std::uint8_t>(ring[at + 1 + i]);
    }
    if (at + 1 + field + length > ring.size()) {
      return false;
    }
    at += 1 + field + length;
  }
  return !ring.empty();
}

std::string backup_of(const std::string& ring) {
  return ring.substr(0, ring.rfind('.')) + ".bak";
}

using snapshot = std::map<std::string, std::string>;

// True when after is before with nothing changed but trust bytes, written in place.
bool only_trust_bytes_changed(const std::string& before, const std::string& after) {
  if (before.size() != after.size() || !is_whole_ring(before)) {
    return false;
  }
  std::set<std::size_t> trust_bytes;
  for (const auto& p : test::ring_packets(before)) {
    if (p.tag == 0xB0 && p.bytes.size() == 3) {
      trust_bytes.insert(p.offset + 2);
    }
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && trust_bytes.count(i) == 0) {
      return false;
    }
  }
  return true;
}

// Every ring is the old one with its backup as it was (a trust byte written in its
// place aside), or a complete new one whose backup is the old one. killed: a run killed
// just before the new ring took the ring's name may have made the old ring the backup
// already. The rings that are new.
std::set<std::string> expect_rings_old_or_new(const snapshot& before, const snapshot& after,
                                              bool killed = false) {
  std::set<std::string> replaced;
  for (const char* ring : RINGS) {
    const std::string bak = backup_of(ring);
    const auto now = after.find(ring);
    if (now == after.end()) {
      ADD_FAILURE() << ring << " is gone";
      continue;
    }
    if (before.count(ring) != 0 && (now->second == before.at(ring) ||
                                    only_trust_bytes_changed(before.at(ring), now->second))) {
      const std::string backup_now = after.count(bak) != 0 ? after.at(bak) : "<none>";
      if (!(killed && backup_now == before.at(ring))) {
        EXPECT_EQ(backup_now, before.count(bak) != 0 ? before.at(bak) : "<none>")
            << bak << " changed, " << ring << " did not";
      }
      continue;
    }
    replaced.insert(ring);
    EXPECT_TRUE(is_whole_ring(now->second)) << ring << " is not a whole ring";
    if (before.count(ring) != 0) {
      EXPECT_TRUE(after.count(bak) != 0 && after.at(bak) == before.at(ring))
          << bak << " is not the old " << ring;
    }
  }
  return replaced;
}

// Outside the rings and their backups: a run that failed changed nothing and left no
// file; one that succeeded changed or made only the files it names.
void expect_other_files(const snapshot& before, const snapshot& after, bool succeeded,
                        const std::vector<std::string>& outputs) {
  std::set<std::string> names;
  for (const auto& [name, data] : before) {
    names.insert(name);
  }
  for (const auto& [name, data] : after) {
    names.insert(name);
  }
  for (const std::string& name : names) {
    if (name == "randseed.bin" ||
        std::find(std::begin(RINGS), std::end(RINGS), name) != std::end(RINGS) ||
        name == "pubring.bak" || name == "secring.bak") {
      continue;
    }
    const bool may_change =
        succeeded && std::find(outputs.begin(), outputs.end(), name) != outputs.end();
    if (may_change) {
      continue;
    }
    ASSERT_EQ(after.count(name), before.count(name))
        << name << (before.count(name) != 0 ? " was removed" : " was left behind");
    EXPECT_TRUE(after.at(name) == before.at(name)) << name << " changed";
  }
}

// ---- a disk that fills at every stage ------------------------------------------------

struct fill_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  std::vector<std::string> args;
  std::string typed;                 // standard input
  std::vector<int> codes;            // exit codes of a run that meets a full disk
  std::size_t stages;                // at least this many places where it can meet it
  std::vector<std::string> outputs;  // what a run that succeeds writes, besides the rings
};

void PrintTo(const fill_case& c, std::ostream* os) {
  *os << c.name;
}

// How far a run got: the trace lines of verbose mode that mark a file begun.
int progress_of(const run_result& r) {
  int marks = 0;
  for (const char* mark : {"tempfile: created", "armor_file:", "savetemp: renaming"}) {
    for (std::size_t at = r.out.find(mark); at != std::string::npos;
         at = r.out.find(mark, at + 1)) {
      ++marks;
    }
    for (std::size_t at = r.err.find(mark); at != std::string::npos;
         at = r.err.find(mark, at + 1)) {
      ++marks;
    }
  }
  return marks;
}

class FillingDisk : public ::testing::TestWithParam<fill_case> {
 protected:
  // One run with writes failing past limit bytes (none below 0), checked; its progress.
  int run_at(long long limit) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const fill_case& c = GetParam();
    temp_home home;
    for (const auto& [name, data] : m_start) {
      home.write(name, data, name == "secring.qex" || name == "randseed.bin" ? 0600 : 0644);
    }
    run_options o;
    o.args = c.args;
    o.args.push_back("-l");
    o.stdin_data = c.typed;
    o.file_size_limit = limit;
    const run_result r = run_qex(home, o);
    const snapshot after = home.snapshot();
    const bool succeeded = r.exit_code == 0;
    if (!succeeded) {
      EXPECT_THAT(c.codes, ::testing::Contains(r.exit_code)) << r.describe();
      EXPECT_THAT(r.out + r.err, AnyOf(HasSubstr("write error"), HasSubstr("Disk full")))
          << r.describe();
      m_failures.insert(progress_of(r));
    }
    expect_rings_old_or_new(m_start, after);
    expect_other_files(m_start, after, succeeded, c.outputs);
    return succeeded ? -1 : progress_of(r);
  }

  // Limits between a and b (their progress pa and pb) where the progress changes.
  void split(long long a, int pa, long long b, int pb) {
    if (pa == pb || b - a <= 1 || ::testing::Test::HasFailure()) {
      return;
    }
    const long long m = a + (b - a) / 2;
    const int pm = run_at(m);
    split(a, pa, m, pm);
    split(m, pm, b, pb);
  }

  snapshot m_start;
  std::set<int> m_failures;
};

TEST_P(FillingDisk, EveryStageFailsCleanly) {
  const fill_case& c = GetParam();
  {
    temp_home home;
    c.prepare(home);
    m_start = home.snapshot();
  }
  long long all = 0;
  for (const auto& [name, data] : m_start) {
    all += static_cast<long long>(data.size());
  }
  // Room for every file the run writes: no stage output is larger than twice the home.
  const long long enough = 2 * all + (1 << 16);
  const int at_zero = run_at(0);
  ASSERT_GE(at_zero, 0) << "a run with no room at all succeeded";
  const int with_room = run_at(enough);
  ASSERT_EQ(with_room, -1) << "the run fails even with room for everything";
  split(0, at_zero, enough, with_room);
  EXPECT_GE(m_failures.size(), c.stages) << "places where the disk filled";
}

// Writes the message files each decryption case takes apart, made by the program.
void message_home(const temp_home& h, const std::vector<std::string>& make_args,
                  const std::string& input, const std::string& data) {
  key_home(h, 0);
  h.write(input, data);
  std::vector<std::string> args = make_args;
  args.insert(args.end(), {"-z", "alice pass", "+batchmode"});
  const run_result r = run_qex(h, {.args = args});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::remove(h.file(input).c_str());
}

const fill_case FILLS[] = {
    // The stages up to the ciphertext meet in memory: the ciphertext and its armor are
    // the files written.
    {"SignEncryptTextArmored",
     [](const temp_home& h) {
       key_home(h, 0);
       h.write("letter.txt", letter(600));
     },
     {"-esta", "letter.txt", "bob", "-u", "alice", "-z", "alice pass", "+compress=off",
      "+batchmode"},
     "",
     {3, 20, 21},
     2,
     {"letter.asc"}},
    {"EncryptUncompressed",
     [](const temp_home& h) {
       key_home(h, 0);
       h.write("data.bin", noise(30000));
     },
     {"-e", "data.bin", "bob", "+compress=off", "+batchmode"},
     "",
     {3, 21},
     1,
     {"data.qex"}},
    {"Conventional",
     [](const temp_home& h) {
       key_home(h, 0);
       h.write("data.bin", noise(30000));
     },
     {"-c", "data.bin", "-z", "a pass", "+batchmode"},
     "",
     {3, 22, 23},
     1,
     {"data.qex"}},
    {"ClearSigned",
     [](const temp_home& h) {
       key_home(h, 0);
       h.write("letter.txt", letter(20, 300));
     },
     {"-sta", "letter.txt", "-u", "alice", "-z", "alice pass", "+batchmode"},
     "",
     {3, 20},
     2,
     {"letter.asc"}},
    {"DecryptArmored",
     [](const temp_home& h) {
       message_home(h, {"-esa", "letter.txt", "alice", "-u", "alice"}, "letter.txt", letter(600));
     },
     {"letter.asc", "-z", "alice pass"},
     "",
     {1, 3, 30, 31, 33},
     2,
     {"letter"}},
    {"DecryptUncompressed",
     [](const temp_home& h) {
       message_home(h, {"-es", "data.bin", "alice", "-u", "alice", "+compress=off"}, "data.bin",
                    noise(30000));
     },
     {"data.qex", "-z", "alice pass"},
     "",
     {3, 30, 31},
     1,
     {"data"}},
    {"DecryptConventional",
     [](const temp_home& h) {
       message_home(h, {"-c", "letter.txt"}, "letter.txt", letter(600));
     },
     {"letter.qex", "-z", "alice pass"},
     "",
     {3, 32, 33},
     1,
     {"letter"}},
    // The public ring is the larger: its copy and the self-certification each meet the
    // full disk after the secret ring's copy was written.
    {"KeyGeneration",
     [](const temp_home& h) { key_home(h, 60, false, 40); },
     {"-kg"},
     "384\nDave <dave@example.org>\ndave pass\ndave pass\n",
     {10},
     3,
     {}},
    {"AddKeys",
     [](const temp_home& h) { key_home(h, 60); },
     {"-ka", "carol.qex", "+batchmode"},
     "",
     {12},
     1,
     {}},
    {"RemoveKey",
     [](const temp_home& h) { key_home(h, 60); },
     {"-kr", "bob", "+force", "+batchmode"},
     "",
     {16},
     1,
     {}},
    {"NewPassPhrase",
     [](const temp_home& h) { key_home(h, 60); },
     {"-ke", "alice"},
     "alice pass\nn\ny\nnew pass\nnew pass\n",
     {14},
     1,
     {}},
    {"Certify",
     [](const temp_home& h) { key_home(h, 60, true); },
     {"-ks", "carol", "-u", "alice"},
     "y\n2\nalice pass\n",
     {18},
     1,
     {}},
    // Bob's key stands after the extra keys: the trust byte that disables it is written
    // in its place, past the limit.
    {"Disable",
     [](const temp_home& h) { key_home(h, 60, false, 0, true); },
     {"-kd", "bob"},
     "y\n",
     {18},
     1,
     {}},
    {"CheckRemovesABadCertification",
     [](const temp_home& h) {
       key_home(h, 60);
       spoil_bobs_certification(h);
     },
     {"-kc", "+batchmode"},
     "",
     {17},
     1,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FillingDisk, ::testing::ValuesIn(FILLS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- told to stop, or killed, at many points ---------------------------------------------

struct stop_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  std::vector<std::string> args;
  std::string typed;
  std::string output;  // the plain file a finished run writes, or empty
};

void PrintTo(const stop_case& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::size_t BIG_MESSAGE = 12 << 20;
constexpr int STOP_POINTS = 10;

// big.qex: noise encrypted with the pass phrase "pw", without compression.
void big_message(const temp_home& h) {
  key_home(h, 0);
  h.write("big", noise(BIG_MESSAGE));
  const run_result r =
      run_qex(h, {.args = {"-c", "big", "-z", "pw", "+compress=off", "+batchmode"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::remove(h.file("big").c_str());
}

// Long rings, and on the public one a certification whose signature is spoilt (Bob's,
// by Alice), which -kc removes.
void big_rings(const temp_home& h) {
  key_home(h, 2500);
  spoil_bobs_certification(h);
}

const stop_case STOPS[] = {
    {"AddKeys", big_rings, {"-ka", "carol.qex", "+batchmode"}, "", ""},
    {"RemoveKey", big_rings, {"-kr", "bob", "+force", "+batchmode"}, "", ""},
    {"CheckRemovesABadCertification", big_rings, {"-kc", "+batchmode"}, "", ""},
    {"KeyGeneration",
     big_rings,
     {"-kg"},
     "384\nDave <dave@example.org>\ndave pass\ndave pass\n",
     ""},
    {"Decryption", big_message, {"big.qex", "-z", "pw"}, "", "big"},
};

// Waits until the process catches SIGINT (its break handlers are in place, seen in the
// SigCgt mask of /proc/PID/status), or is gone.
void wait_for_break_handler(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool zombie = false;
    unsigned long long caught = 0;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) {
        zombie = line.find('Z') != std::string::npos;
      } else if (line.rfind("SigCgt:", 0) == 0) {
        caught = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    if (!status.eof() || zombie || (caught & (1ULL << (SIGINT - 1))) != 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class StoppedAtManyPoints : public ::testing::TestWithParam<std::tuple<stop_case, int>> {};

// The signal comes at even steps over the time an undisturbed run takes once its break
// handlers are in place (measured first, no more than a way to spread the points): the
// run ends as the signal says, and leaves every ring old or complete and new, no
// temporary file (a killed run may leave some, but nothing else), and no output unless
// it is complete.
TEST_P(StoppedAtManyPoints, LeavesOldOrCompleteFiles) {
  const auto& [c, signal] = GetParam();
  snapshot start;
  {
    temp_home home;
    ASSERT_NO_FATAL_FAILURE(c.prepare(home));
    start = home.snapshot();
  }
  const std::string expected_output = c.output.empty() ? "" : noise(BIG_MESSAGE);
  const auto fill = [&](const temp_home& home) {
    for (const auto& [name, data] : start) {
      home.write(name, data, name == "secring.qex" || name == "randseed.bin" ? 0600 : 0644);
    }
  };
  std::chrono::steady_clock::duration whole{};
  {
    temp_home home;
    fill(home);
    pty_session s(home, {.args = c.args, .stdin_data = c.typed});
    wait_for_break_handler(s.pid());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(s.wait(120000), 0) << s.transcript();
    whole = std::chrono::steady_clock::now() - began;
  }
  std::set<int> outcomes;
  for (int point = 0; point < STOP_POINTS; ++point) {
    SCOPED_TRACE("signal " + std::to_string(signal) + " at point " + std::to_string(point));
    temp_home home;
    fill(home);
    run_options o{.args = c.args, .stdin_data = c.typed};
    // Killed, the program cannot remove its temporary files: looked at below instead.
    o.leaves_temps = signal == SIGKILL;
    pty_session s(home, o);
    wait_for_break_handler(s.pid());
    std::this_thread::sleep_for(whole * point / STOP_POINTS);
    ::kill(s.pid(), signal);
    const int code = s.wait(120000);
    outcomes.insert(code);
    // 0: it had finished.
    EXPECT_THAT(code, AnyOf(0, signal == SIGKILL ? 128 + SIGKILL : 6)) << s.transcript();
    if (code == 6) {
      EXPECT_THAT(s.transcript(), HasSubstr("Stopped at user request"));
    }
    // A killed run may leave its temporary files: the stages' and the seed file's.
    snapshot after = home.snapshot();
    for (auto it = after.begin(); it != after.end();) {
      const bool temporary =
          test::is_temp_name(it->first) || it->first.rfind("randseed.bin.", 0) == 0;
      it = signal == SIGKILL && temporary ? after.erase(it) : std::next(it);
    }
    expect_rings_old_or_new(start, after, signal == SIGKILL);
    if (!c.output.empty() && after.count(c.output) != 0) {
      EXPECT_TRUE(after.at(c.output) == expected_output) << c.output << " is incomplete";
    }
    expect_other_files(start, after, true, {c.output});
  }
  EXPECT_EQ(outcomes.count(signal == SIGKILL ? 128 + SIGKILL : 6), 1u)
      << "no run was stopped by the signal";
}

INSTANTIATE_TEST_SUITE_P(Faults, StoppedAtManyPoints,
                         ::testing::Combine(::testing::ValuesIn(STOPS),
                                            ::testing::Values(SIGINT, SIGTERM, SIGKILL)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  sigabbrev_np(std::get<1>(info.param));
                         });

// ---- a home directory the user may not write ---------------------------------------------

struct read_only_case {
  const char* name;
  std::vector<std::string> args;
  std::string typed;
  int exit_code;
  std::string message;
};

void PrintTo(const read_only_case& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnlyHome : public ::testing::TestWithParam<read_only_case> {};

// The home is also the working directory: no ring, output or temporary file can be made
// there. Each command says so, with its exit code, and changes nothing.
TEST_P(ReadOnlyHome, ChangesNothing) {
  const read_only_case& c = GetParam();
  temp_home home;
  key_home(home, 0);
  home.write("letter.txt", letter(20));
  ASSERT_EQ(run_qex(home, {.args = {"-e", "letter.txt", "alice", "-o", "letter.qex", "+batchmode"}})
                .exit_code,
            0);
  home.give_to_nobody();
  ::chmod(home.path().c_str(), 0555);
  // The seed file, writable itself, may be written in its place.
  const snapshot before = home.snapshot({"randseed.bin"});
  const run_result r = run_qex(home, {.args = c.args, .stdin_data = c.typed, .unprivileged = true});
  ::chmod(home.path().c_str(), 0755);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << r.describe();
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
}

const read_only_case READ_ONLY[] = {
    {"KeyGeneration",
     {"-kg"},
     "384\nDave <dave@example.org>\ndave pass\ndave pass\n",
     10,
     "Cannot create temporary file"},
    {"AddKeys", {"-ka", "carol.qex", "+batchmode"}, "", 12, "Cannot create temporary file"},
    {"RemoveKey", {"-kr", "bob", "+force", "+batchmode"}, "", 16, "Cannot create temporary file"},
    {"Extract", {"-kx", "bob", "bob.qex", "+batchmode"}, "", 3, "Cannot create temporary file"},
    {"Encrypt", {"-e", "letter.txt", "bob", "+batchmode"}, "", 1, "Cannot create temporary file"},
    {"Decrypt", {"letter.qex", "-z", "alice pass"}, "", 1, "Cannot create temporary file"},
};

INSTANTIATE_TEST_SUITE_P(Faults, ReadOnlyHome, ::testing::ValuesIn(READ_ONLY),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- rings that are links -------------------------------------------------------------

struct link_case {
  const char* name;
  std::vector<std::string> args;
  std::string typed;
  const char* ring;  // the ring the command changes
  bool in_place;     // by writing a trust byte in its place (no backup)
};

void PrintTo(const link_case& c, std::ostream* os) {
  *os << c.name;
}

const link_case RING_CHANGES[] = {
    {"Add", {"-ka", "dave.qex", "+batchmode"}, "", "pubring.qex", false},
    {"Remove", {"-kr", "bob", "+force", "+batchmode"}, "", "pubring.qex", false},
    {"Certify", {"-ks", "carol", "-u", "alice"}, "y\n2\nalice pass\n", "pubring.qex", false},
    {"Disable", {"-kd", "bob"}, "y\n", "pubring.qex", true},
    {"NewPassPhrase",
     {"-ke", "alice"},
     "alice pass\nn\ny\nnew pass\nnew pass\n",
     "secring.qex",
     false},
    {"CheckRemovesABadCertification", {"-kc", "+batchmode"}, "", "pubring.qex", false},
    {"KeyGeneration",
     {"-kg"},
     "384\nDave <dave@example.org>\ndave pass\ndave pass\n",
     "secring.qex",
     false},
};

// The home with Carol's key on the public ring (for -ks) and one certification whose
// signature is spoilt (for -kc), the rings moved into keys/ and linked from the home.
void linked_rings_home(const temp_home& h) {
  key_home(h, 0, true);
  spoil_bobs_certification(h);
  test::append_public(h.file("dave.qex"), test::fake_key("Dave <dave@example.org>"));
  ::mkdir(h.file("keys").c_str(), 0700);
  for (const char* ring : RINGS) {
    EXPECT_EQ(std::rename(h.file(ring).c_str(), h.file(std::string("keys/") + ring).c_str()), 0);
    EXPECT_EQ(::symlink((std::string("keys/") + ring).c_str(), h.file(ring).c_str()), 0);
  }
}

class SymlinkedRing : public ::testing::TestWithParam<link_case> {};

// The ring is replaced where it lives: the link stays the link it was, its target holds
// the complete new ring and the old one is the target's ".bak".
TEST_P(SymlinkedRing, IsRewrittenAtItsTarget) {
  const link_case& c = GetParam();
  temp_home home;
  linked_rings_home(home);
  const std::string target = std::string("keys/") + c.ring;
  const std::string old_ring = home.read(target);
  const run_result r = run_qex(home, {.args = c.args, .stdin_data = c.typed});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  for (const char* ring : RINGS) {
    struct stat st {};
    ASSERT_EQ(::lstat(home.file(ring).c_str(), &st), 0) << ring;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << ring << " is no longer a link";
    char buf[64] = {};
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(
                                   0, ::readlink(home.file(ring).c_str(), buf, sizeof buf)))),
              std::string("keys/") + ring);
  }
  const std::string new_ring = home.read(target);
  EXPECT_NE(new_ring, old_ring);
  EXPECT_TRUE(is_whole_ring(new_ring));
  EXPECT_EQ(home.exists("keys/" + backup_of(c.ring)), !c.in_place);
  if (!c.in_place) {
    EXPECT_EQ(home.read("keys/" + backup_of(c.ring)), old_ring);
  }
  EXPECT_EQ(home.read(backup_of(c.ring)), OLD_BACKUP) << "the backup beside the link changed";
}

INSTANTIATE_TEST_SUITE_P(Rings, SymlinkedRing, ::testing::ValuesIn(RING_CHANGES),
                         [](const auto& info) { return std::string(info.param.name); });

// A ring with a second hard link: the ring's name gets the complete new ring, the other
// name keeps the old one whole (a ring is changed in place only in a trust byte, which
// both names then show).
TEST(HardLinkedRing, TheOtherNameKeepsTheOldRing) {
  for (const link_case& c : RING_CHANGES) {
    SCOPED_TRACE(c.name);
    temp_home home;
    linked_rings_home(home);
    for (const char* ring : RINGS) {
      const std::string target = std::string("keys/") + ring;
      ASSERT_EQ(std::remove(home.file(ring).c_str()), 0);
      ASSERT_EQ(::link(home.file(target).c_str(), home.file(ring).c_str()), 0);
    }
    const std::string old_ring = home.read(c.ring);
    const run_result r = run_qex(home, {.args = c.args, .stdin_data = c.typed});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(home.read(c.ring), old_ring);
    EXPECT_TRUE(is_whole_ring(home.read(c.ring)));
    if (c.in_place) {
      EXPECT_EQ(home.read(std::string("keys/") + c.ring), home.read(c.ring));
    } else {
      EXPECT_EQ(home.read(backup_of(c.ring)), old_ring);
      EXPECT_EQ(home.read(std::string("keys/") + c.ring), old_ring);
    }
  }
}

}  // namespace
}  // namespace qex
