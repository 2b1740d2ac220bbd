// What a running program keeps to itself: no core file, /proc files nobody else may
// read, and no plaintext, pass phrase or secret key left behind in its memory once the
// streams, codecs and buffers that carried them are closed. The program is held at a
// question that comes after the secret work is done, and its memory is read from
// outside (the tests run as root, which may read a process's memory).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "support/harness.h"
#include "support/test_keys.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int PTY_WAIT_MS = 120000;

// Mappings larger than this are the sanitizers' shadow and reserve areas, not the
// program's own data.
constexpr unsigned long long LARGEST_MAPPING = 512ULL << 20;

// A secret to look for, and what to call it when it is found.
struct needle {
  std::string what;
  std::string bytes;
};

// Where the needles occur in the writable memory of pid. The stack is left out: the
// frames below the current one hold whatever deeper calls left there until the way out
// overwrites them.
std::vector<std::string> secrets_in_memory(pid_t pid, const std::vector<needle>& needles) {
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  std::ifstream mem(proc + "/mem", std::ios::binary);
  if (!maps || !mem) {
    ADD_FAILURE() << "cannot read the memory of process " << pid;
    return found;
  }
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || name == "[stack]" ||
        name.rfind("[v", 0) == 0) {
      continue;
    }
    const auto dash = range.find('-');
    const unsigned long long begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > LARGEST_MAPPING) {
      continue;
    }
    std::string data(end - begin, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(begin));
    mem.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(mem.gcount()));
    for (const auto& n : needles) {
      if (data.find(n.bytes) != std::string::npos) {
        found.push_back(n.what + " in " + (name.empty() ? std::string("anonymous memory") : name));
      }
    }
  }
  return found;
}

// A secret integer as the program holds it (16-bit units, least significant first) and
// as its packets carry it (most significant byte first), its low 24 bytes each.
std::vector<needle> integer_needles(const std::string& what, const big_integer& x) {
  const auto* units = reinterpret_cast<const char*>(x.data());
  std::size_t bytes = 2 * x.size();
  while (bytes > 0 && ((x[(bytes - 1) / 2] >> (8 * ((bytes - 1) % 2))) & 0xff) == 0) {
    --bytes;
  }
  std::string internal(units, 24);
  std::string external;
  for (std::size_t i = 0; i < 24 && i < bytes; ++i) {
    const std::size_t at = bytes - 1 - i;
    external.insert(external.begin(), static_cast<char>((x[at / 2] >> (8 * (at % 2))) & 0xff));
  }
  return {{what + " (as held)", internal}, {what + " (as stored)", external}};
}

const char* const LETTER_LINE = "The vault code is QZXWKPJVMRTLBNHGFDSYUCEIOA-4417.";
const char* const PHRASE = "correct horse battery staple";

// 2000 lines (about 120 KB) go through the stages on their threads; 100 lines are small
// enough to go through them on the main thread.
std::string letter_text(int lines = 2000) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += LETTER_LINE;
    text += " line " + std::to_string(i) + "\n";
  }
  return text;
}

const test_key& alice() {
  static const test_key k = make_key(512, "Alice <alice@example.org>");
  return k;
}

struct held_case {
  const char* name;
  std::function<void(const temp_home&)> prepare;
  run_options options;
  std::vector<std::pair<std::string, std::string>> answers;  // prompt, line typed
  std::string question;     // held here, after the secret work is done
  bool secret_key = false;  // alice's secret key was unlocked on the way
};

void PrintTo(const held_case& c, std::ostream* os) {
  *os << c.name;
}

void letter_home(const temp_home& h, int lines = 2000) {
  h.seed();
  h.write("letter.txt", letter_text(lines));
}

void alices_home(const temp_home& h, int lines = 2000) {
  letter_home(h, lines);
  append_public(h.file("pubring.qex"), alice());
  append_secret(h.file("secring.qex"), alice(), PHRASE);
}

// The cases run for letters of both sizes.
held_case conventional_decryption(int lines) {
  return {"ConventionalDecryption",
          [lines](const temp_home& h) {
            letter_home(h, lines);
            const auto r = run_qex(h, {.args = {"-c", "letter.txt", "-z", PHRASE, "+batchmode"}});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            h.write("letter", "an older letter\n");
          },
          {.args = {"letter.qex"}},
          {{"Enter pass phrase: ", PHRASE}},
          "Overwrite (y/N)? "};
}

held_case signing_with_armor(int lines) {
  return {"SigningWithArmor",
          [lines](const temp_home& h) {
            alices_home(h, lines);
            h.write("letter.asc", "an older message\n");
          },
          {.args = {"-sa", "letter.txt", "-u", "alice"}},
          {{"Enter pass phrase: ", PHRASE}},
          "Overwrite (y/N)? ",
          true};
}

const held_case HELD[] = {
    conventional_decryption(2000),
    {"ConventionalEncryption",
     [](const temp_home& h) {
       letter_home(h);
       h.write("letter.qex", "an older message\n");
     },
     {.args = {"-c", "letter.txt"}},
     {{"Enter pass phrase: ", PHRASE}, {"Enter same pass phrase again: ", PHRASE}},
     "Overwrite (y/N)? "},
    {"FilterInput",
     [](const temp_home& h) {
       h.seed();
       h.write("out.qex", "an older message\n");
     },
     {.args = {"-fc", "-o", "out.qex"}, .stdin_data = letter_text()},
     {{"Enter pass phrase: ", PHRASE}, {"Enter same pass phrase again: ", PHRASE}},
     "Overwrite (y/N)? "},
    signing_with_armor(2000),
    {"SignedAndEncryptedArmoredMessage",
     [](const temp_home& h) {
       alices_home(h);
       const auto r =
           run_qex(h, {.args = {"-esa", "letter.txt", "alice", "-u", "alice", "+batchmode"},
                       .env = {{"QEXPASS", PHRASE}}});
       ASSERT_EQ(r.exit_code, 0) << r.describe();
       h.write("letter", "an older letter\n");
     },
     {.args = {"letter.asc"}},
     {{"Enter pass phrase: ", PHRASE}},
     "Overwrite (y/N)? ",
     true},
};

class HeldAtQuestion : public ::testing::TestWithParam<held_case> {};

TEST_P(HeldAtQuestion, LeavesNoSecretInMemory) {
  const auto& c = GetParam();
  temp_home home;
  ASSERT_NO_FATAL_FAILURE(c.prepare(home));
  pty_session s(home, c.options);
  for (const auto& [prompt, line] : c.answers) {
    ASSERT_TRUE(s.expect(prompt, PTY_WAIT_MS)) << s.transcript();
    s.line(line);
  }
  ASSERT_TRUE(s.expect(c.question, PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.wait_for_reader(PTY_WAIT_MS)) << s.transcript();

  std::vector<needle> needles = {{"the plaintext", LETTER_LINE}, {"the pass phrase", PHRASE}};
  if (c.secret_key) {
    for (const auto& [what, x] : {std::pair<const char*, const big_integer*>{"d", &alice().d},
                                  {"p", &alice().p},
                                  {"q", &alice().q}}) {
      const auto more = integer_needles(std::string("the secret key's ") + what, *x);
      needles.insert(needles.end(), more.begin(), more.end());
    }
  }
  EXPECT_THAT(secrets_in_memory(s.pid(), needles), IsEmpty());
  s.type("\x03");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 6) << s.transcript();
}

INSTANTIATE_TEST_SUITE_P(Secrets, HeldAtQuestion, ::testing::ValuesIn(HELD),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for a short letter, whose stages run on the main thread.
const held_case HELD_SHORT[] = {conventional_decryption(100), signing_with_armor(100)};

INSTANTIATE_TEST_SUITE_P(SecretsOfShortLetters, HeldAtQuestion, ::testing::ValuesIn(HELD_SHORT),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits and the owner of the /proc files of a program waiting at a question.
struct proc_view {
  std::string core_limit_line;
  uid_t proc_owner = 0;
};

proc_view look_at_waiting_program(const temp_home& home, bool unprivileged) {
  proc_view v;
  pty_session s(home, {.args = {"-c", "letter.txt"}, .unprivileged = unprivileged});
  if (!s.expect("Enter pass phrase: ", PTY_WAIT_MS) || !s.wait_for_reader(PTY_WAIT_MS)) {
    return v;
  }
  const std::string proc = "/proc/" + std::to_string(s.pid());
  std::ifstream limits(proc + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      v.core_limit_line = line;
    }
  }
  struct stat st {};
  if (::stat((proc + "/status").c_str(), &st) == 0) {
    v.proc_owner = st.st_uid;
  }
  s.type("\x03");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 6) << s.transcript();
  return v;
}

TEST(ProcessPrivacy, NoCoreFileAndProcFilesBelongToRoot) {
  temp_home home;
  letter_home(home);
  const proc_view own = look_at_waiting_program(home, false);
  std::istringstream fields(own.core_limit_line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << own.core_limit_line;
  EXPECT_EQ(hard, "0") << own.core_limit_line;

  home.give_to_nobody();
  const proc_view nobody = look_at_waiting_program(home, true);
  EXPECT_EQ(nobody.proc_owner, 0u) << "the /proc files of an unprivileged run are its user's";
}

// Without the system's random source the run says so once and goes on with what it has:
// here the seed file, so no keystrokes are needed.
TEST(SystemRandomSource, MissingIsReportedOnce) {
  temp_home home;
  letter_home(home);
  const auto r = run_qex(
      home, {.args = {"-c", "letter.txt", "-z", PHRASE, "+batchmode"}, .no_getrandom = true});
  if (r.exit_code == 251) {
    GTEST_SKIP() << "no seccomp filter on this system";
  }
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string all = r.out + r.err;
  const std::string warning = "the system's random number source is not available";
  const auto first = all.find(warning);
  EXPECT_NE(first, std::string::npos) << r.describe();
  EXPECT_EQ(all.find(warning, first + 1), std::string::npos) << "reported more than once";
  const auto back = run_qex(home, {.args = {"letter.qex", "-o", "back.txt", "-z", PHRASE}});
  EXPECT_EQ(back.exit_code, 0) << back.describe();
  EXPECT_EQ(home.read("back.txt"), letter_text());
  EXPECT_THAT(back.out + back.err, ::testing::Not(HasSubstr(warning)));
}

}  // namespace
}  // namespace qex::test
