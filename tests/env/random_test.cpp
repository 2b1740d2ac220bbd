// The random pool, the cipher-based generator, the seed file and session keys, against
// the independent reference vectors/random_ref.py; keystroke accounting; the timed
// console line input. The pool and generator live a layer below the seed file and the
// console; the reference covers them together.

#include "crypto/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/process_state.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "crypto/primes.h"
#include "env/keyboard.h"
#include "env/seedfile.h"
#include "support/cipher_test_util.h"
#include "support/piped_console.h"
#include "support/scratch.h"

// The system's random source as this test program sees it: the real one, unless a test
// makes it fail. Defined here, it takes the place of the C library's for the code under
// test linked into this program.
namespace {
bool g_system_source_fails = false;
}  // namespace

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) noexcept {
  if (g_system_source_fails) {
    errno = ENOSYS;
    return -1;
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace qex {
namespace {

using test::byte_vector;

// The system's random source fails for the lifetime of this object.
class system_source_failure {
 public:
  system_source_failure() { g_system_source_fails = true; }
  ~system_source_failure() { g_system_source_fails = false; }
  system_source_failure(const system_source_failure&) = delete;
  system_source_failure& operator=(const system_source_failure&) = delete;
};
using test::from_hex;
using test::read_vec;

byte_vector pattern(const std::string& text) {
  unsigned a = 0;
  unsigned b = 0;
  std::size_t n = 0;
  EXPECT_EQ(3, std::sscanf(text.c_str(), "%u,%u,%zu", &a, &b, &n)) << text;
  byte_vector out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>((a * i + b) % 256);
  }
  return out;
}

byte_vector draw(std::size_t n) {
  byte_vector out(n);
  for (auto& b : out) {
    b = cipher_rng_byte();
  }
  return out;
}

class RandomTest : public test::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    random_reset();
    seed_file_reset();
    seed_file_install();
    mutable_settings().randseed = path("randseed.bin");
  }
  void TearDown() override {
    random_reset();
    seed_file_reset();
    scratch_test::TearDown();
  }
  void write_seed(const byte_vector& b) { test::write_bytes(settings.randseed, b); }
};

// ---- pool, generator and seed file against the reference --------------------------------

TEST_F(RandomTest, PoolGeneratorAndSeedFileMatchTheReference) {
  for (const auto& r : read_vec("random.vec")) {
    random_reset();
    const std::string& kind = test::field(r, "Case");
    const byte_vector expect = from_hex(test::field(r, "Out"));
    byte_vector got;
    if (kind == "stir") {
      const byte_vector in = pattern(test::field(r, "Pool"));
      pool_add(in.data(), in.size());
      got.resize(expect.size());
      pool_get(got.data(), got.size());
    } else if (kind == "generator") {
      const byte_vector in = pattern(test::field(r, "Pool"));
      pool_add(in.data(), in.size());
      cipher_rng_init(from_hex(test::field(r, "Key")).data(),
                      from_hex(test::field(r, "Seed")).data());
      got = draw(expect.size());
    } else {
      write_seed(pattern(test::field(r, "File")));
      if (test::field(r, "CfbKey").empty()) {
        ASSERT_EQ(0, seed_file_open(nullptr));
      } else {
        const byte_vector key = from_hex(test::field(r, "CfbKey"));
        cfb_context c;
        cfb_init(c, std::span<const std::uint8_t, 16>(key.data(), 16));
        ASSERT_EQ(0, seed_file_open(&c));
        cfb_wipe(c);
      }
      got = draw(expect.size());
    }
    EXPECT_EQ(got, expect) << kind << " " << r[1].second;
  }
}

TEST_F(RandomTest, AShortSeedFileCountsItsMissingBytesAsZeros) {
  byte_vector head = pattern("13,5,23");
  write_seed(head);
  EXPECT_EQ(-1, seed_file_open(nullptr)) << "23 bytes";
  const byte_vector from_short = draw(16);

  random_reset();
  head.push_back(0);
  write_seed(head);
  EXPECT_EQ(0, seed_file_open(nullptr)) << "24 bytes";
  EXPECT_EQ(draw(16), from_short);

  random_reset();
  std::remove(settings.randseed.c_str());
  EXPECT_EQ(-1, seed_file_open(nullptr)) << "missing";
}

TEST_F(RandomTest, AnUnkeyedGeneratorIsKeyedWithoutAsking) {
  // No seed file and no keystrokes: the pool keys it (the system's bytes went in first).
  EXPECT_TRUE(random_start()) << "the system's random source";
  const byte_vector a = draw(32);
  EXPECT_NE(a, byte_vector(32, 0));
  EXPECT_EQ(0u, true_rand_bits());

  // At exit the keyed generator renews the seed file, readable by the owner only.
  seed_file_save(nullptr);
  struct stat st {};
  ASSERT_EQ(0, stat(settings.randseed.c_str(), &st));
  EXPECT_EQ(RANDSEED_SIZE, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RandomTest, SeedFileWriteReportsFailures) {
  write_seed(pattern("1,2,1560"));
  EXPECT_EQ(0, seed_file_write(path("out.bin").c_str(), nullptr, 1000));
  EXPECT_EQ(1000u, test::read_bytes(path("out.bin")).size());
  EXPECT_EQ(-1, seed_file_write(path("no/such/dir").c_str(), nullptr, 10));
  EXPECT_EQ(-1, seed_file_write("/dev/full", nullptr, 10));
}

// The new seed file takes the old one's place only once it is whole: a write that fails
// (past the file size limit, as on a full disk) leaves the old file, and nothing else.
TEST_F(RandomTest, AFailedSeedFileWriteLeavesTheOldFile) {
  const byte_vector seed = pattern("5,9,1560");
  write_seed(seed);
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const rlimit small{1000, old_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int rc = seed_file_write(settings.randseed.c_str(), nullptr, RANDSEED_SIZE);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(test::read_bytes(settings.randseed), seed);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path(""))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("randseed.bin", "messages"));
}

// A link in the seed file's place is replaced by the new file, which only its owner may
// read; what the link pointed to stays as it was.
TEST_F(RandomTest, ASeedFileLinkIsReplaced) {
  const byte_vector notes = pattern("7,3,2000");
  test::write_bytes(path("notes"), notes);
  ASSERT_EQ(::symlink("notes", settings.randseed.c_str()), 0);
  EXPECT_EQ(0, seed_file_write(settings.randseed.c_str(), nullptr, RANDSEED_SIZE));
  EXPECT_EQ(test::read_bytes(path("notes")), notes);
  struct stat st {};
  ASSERT_EQ(::lstat(settings.randseed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, RANDSEED_SIZE);
}

TEST_F(RandomTest, SessionKeysRenewTheSeedFileUnderTheKeyOnly) {
  const byte_vector seed = pattern("3,1,1560");
  write_seed(seed);
  std::uint8_t key[24];
  std::memset(key, 0xAA, sizeof key);
  ASSERT_EQ(16, make_session_key(key, 16));
  EXPECT_EQ(byte_vector(key, key + 16), byte_vector(16, 0xAA)) << "pass phrase key kept";
  EXPECT_NE(byte_vector(key + 16, key + 24), byte_vector(8, 0xAA));

  const byte_vector renewed = test::read_bytes(settings.randseed);
  EXPECT_EQ(static_cast<std::size_t>(RANDSEED_SIZE), renewed.size());
  EXPECT_NE(renewed, seed);
  // Saved under a key in this run: the plain save at exit leaves it alone.
  seed_file_save(nullptr);
  EXPECT_EQ(test::read_bytes(settings.randseed), renewed);

  ASSERT_EQ(16, make_session_key(key, 0));
  EXPECT_NE(byte_vector(key, key + 16), byte_vector(16, 0xAA));
  EXPECT_NE(test::read_bytes(settings.randseed), renewed);
}

TEST_F(RandomTest, TheStoredDigestKeysTheReadingOfTheSeedFile) {
  // From a fresh state and the same seed file a session key is the same every time: only
  // the digest stored by encryption or signing changes how the file is read.
  const byte_vector seed = pattern("7,3,1560");
  const auto session_key = [&](const std::uint8_t* digest) {
    random_reset();
    write_seed(seed);
    if (digest != nullptr) {
      set_seed_digest(digest);
    }
    std::uint8_t key[24];
    EXPECT_EQ(16, make_session_key(key, 0));
    return byte_vector(key, key + 24);
  };
  std::uint8_t digest[16];
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<std::uint8_t>(11 * i + 1);
  }
  const byte_vector plain = session_key(nullptr);
  const byte_vector under_digest = session_key(digest);
  EXPECT_NE(under_digest, plain);
  EXPECT_EQ(session_key(digest), under_digest);
  EXPECT_TRUE(seed_digest_stored()) << "stays set for the rest of the run";
  const std::uint8_t zeros[16] = {};
  EXPECT_EQ(session_key(zeros), plain) << "no digest reads the file under the zero key";
}

// A reset forgets the pool, the bits, the request, the key history and the generator's
// key, and keeps the keyer that was installed: the next byte is keyed through it again.
TEST_F(RandomTest, AResetForgetsTheStateAndKeepsTheKeyer) {
  static int keyer_calls = 0;
  keyer_calls = 0;
  set_generator_keyer([] { ++keyer_calls; });
  usleep(300);
  (void)key_event('b');
  usleep(300);
  (void)key_event('b');  // one more 'b' now would be a held key, worth nothing
  request_true_bits(40);
  const byte_vector before = draw(16);
  ASSERT_EQ(keyer_calls, 1);
  ASSERT_GT(true_rand_bits(), 0u);

  random_reset();
  EXPECT_EQ(true_rand_bits(), 0u);
  EXPECT_EQ(pending_true_bits(), 0u);
  EXPECT_FALSE(cipher_rng_keyed());
  // The same bytes from an empty pool twice: nothing of the earlier pool is left.
  const byte_vector first = draw(16);
  EXPECT_EQ(keyer_calls, 2);
  random_reset();
  EXPECT_EQ(draw(16), first);
  EXPECT_NE(first, before);
  // Nothing of the key history either: the third 'b' is a new key.
  usleep(300);
  EXPECT_GT(key_event('b'), 0u);
  seed_file_install();
}

// ---- keystroke accounting ---------------------------------------------------------------

TEST_F(RandomTest, KeysEarnAtMostEightBitsAndAHeldKeyEarnsNothing) {
  unsigned total = 0;
  for (int i = 0; i < 40; ++i) {
    usleep(300);  // a few hundred microseconds: enough for the full 8 bits
    const unsigned bits = key_event(static_cast<std::uint16_t>('a' + i % 2));
    EXPECT_LE(bits, 8u);
    total += bits;
  }
  EXPECT_EQ(total, true_rand_bits());
  EXPECT_GT(total, 0u);

  usleep(300);
  EXPECT_GT(key_event('x'), 0u);
  usleep(300);
  EXPECT_GT(key_event('x'), 0u) << "the second of a pair still counts";
  for (int i = 0; i < 5; ++i) {
    usleep(300);
    EXPECT_EQ(0u, key_event('x')) << "repeat " << i;
  }
  usleep(300);
  EXPECT_GT(key_event('y'), 0u);
}

TEST_F(RandomTest, TheEstimateNeverExceedsThePoolSize) {
  for (int i = 0; i < 1700; ++i) {
    usleep(150);
    static_cast<void>(key_event(static_cast<std::uint16_t>(i % 3)));
  }
  EXPECT_LE(true_rand_bits(), MAX_TRUE_BITS);
  consume_true_bits(100);
  EXPECT_LE(true_rand_bits(), MAX_TRUE_BITS - 100);
}

// The pool's first bytes after a reset and whatever fed does to it.
byte_vector pool_after(void (*fed)()) {
  random_reset();
  fed();
  byte_vector out(32);
  pool_get(out.data(), out.size());
  return out;
}

TEST_F(RandomTest, WithoutATerminalTheBitsComeFromTheSystemSource) {
  test::piped_console keys("the answer to the next prompt\n");
  ::testing::internal::CaptureStderr();
  collect_keystrokes(61);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(true_rand_bits(), 64u) << "whole bytes, each worth 8 bits";
  EXPECT_THAT(said, ::testing::HasSubstr("Random bits taken from the system's random source.\n"));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("keystrokes")));

  // A request made ahead is collected with the next byte drawn: 736 more bits.
  request_true_bits(800);
  ::testing::internal::CaptureStderr();
  static_cast<void>(true_rand_byte());
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(true_rand_bits(), 800u) << "the pool holds the 800 bits asked for";
  EXPECT_EQ(pending_true_bits(), 0u);

  // Nothing was read from the input: the next prompt still gets its answer.
  char line[64] = {};
  ::testing::internal::CaptureStderr();
  const int n = read_keyboard_line(line, 63, false);
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::string(line, static_cast<std::size_t>(std::max(n, 0))),
            "the answer to the next prompt");

  // The bits are really mixed in: the pool no longer gives what an empty one gives.
  test::piped_console none("");
  const byte_vector empty = pool_after([] {});
  const byte_vector fed = pool_after([] {
    ::testing::internal::CaptureStderr();
    collect_keystrokes(256);
    static_cast<void>(::testing::internal::GetCapturedStderr());
  });
  EXPECT_NE(empty, fed);
  EXPECT_EQ(pool_after([] {}), empty) << "an empty pool is deterministic";
}

TEST_F(RandomTest, WhenTheSystemSourceFailsTooCollectionEndsTheRunAsInterrupted) {
  const system_source_failure failing;
  {
    test::piped_console keys("typed into a pipe, not a terminal\n");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(collect_keystrokes(64), run_interrupted);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, ::testing::HasSubstr("We need to generate 64 random bits"));
    EXPECT_THAT(said, ::testing::HasSubstr("Cannot collect random keystrokes"));
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("system's random source")));
    EXPECT_EQ(true_rand_bits(), 0u) << "nothing credited for a source that failed";
  }
  {
    test::piped_console keys("");
    request_true_bits(8);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(static_cast<void>(true_rand_byte()), run_interrupted);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("Cannot collect random keystrokes"));
  }
  // Enough bits already: nothing is asked.
  collect_keystrokes(0);
}

// The program's key generation shows the prime search's marks on standard output, each
// as it comes: "*" for every Fermat base passed, nothing for a candidate that fails.
TEST_F(RandomTest, TheKeystrokeSourceShowsTheSearchMarks) {
  set_prime_random_source(keystroke_prime_source());
  const precision_guard precision(2);
  big_integer prime{};
  big_init(prime.data(), 0xFFFB);
  prime[1] = 0xFFFF;  // 2^32 - 5
  big_integer composite{};
  big_init(composite.data(), 0xFFFF);  // 3 x 5 x 17 x 257
  ::testing::internal::CaptureStdout();
  const bool prime_passed = probable_prime_test(prime.data());
  const bool composite_passed = probable_prime_test(composite.data());
  const std::string shown = ::testing::internal::GetCapturedStdout();
  set_prime_random_source(nullptr);
  EXPECT_TRUE(prime_passed);
  EXPECT_FALSE(composite_passed);
  EXPECT_EQ(shown, "****");
}

// ---- console line input -----------------------------------------------------------------

struct line_case {
  const char* what;
  std::string keys;
  int max_len;
  bool echo;
  std::string stored;
  std::string shown;  // on the error console
};

class ReadKeyboardLine : public ::testing::TestWithParam<line_case> {};

TEST_P(ReadKeyboardLine, EditsAndEndsLinesAsTyped) {
  const line_case& c = GetParam();
  random_reset();
  test::piped_console keys(c.keys);
  std::vector<char> buf(static_cast<std::size_t>(c.max_len) + 1, 'Z');
  ::testing::internal::CaptureStderr();
  const int n = read_keyboard_line(buf.data(), c.max_len, c.echo);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, static_cast<int>(c.stored.size()));
  EXPECT_EQ(std::string(buf.data()), c.stored);
  EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadKeyboardLine,
    ::testing::Values(
        line_case{"max_len_ends_the_line", "abcdefg\n", 5, true, "abcde", "abcde\a*\n"},
        line_case{"carriage_return", "hi\rnext", 10, true, "hi", "hi\r\n"},
        line_case{"backspace_and_delete",
                  "ab\x7f"
                  "c\b\bd\n",
                  10, true, "d", "ab\b \bc\b \b\b \bd\n"},
        line_case{"backspace_on_empty_rings", "\bx\n", 10, true, "x", "\ax\n"},
        line_case{"control_keys_ring", std::string("\x01y\x1b\n"), 10, true, "y", "\ay\a\n"},
        line_case{"extended_key_swallows_its_code", std::string("\0Kq\n", 4), 10, true, "q",
                  "\aq\n"},
        line_case{"high_bytes_are_kept", "\xe9t\xe9\n", 10, true, "\xe9t\xe9", "\xe9t\xe9\n"},
        line_case{"no_echo_shows_nothing", "secret\n", 20, false, "secret", ""},
        line_case{"no_echo_still_rings", "\bs\n", 20, false, "s", "\a"},
        line_case{"end_of_input_ends_the_line", "abc", 10, true, "abc", "abc"},
        line_case{"nothing_at_all", "", 10, true, "", ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ReadKeyboardLineBreak, CtrlCEndsTheRunAsInterrupted) {
  test::piped_console keys(
      "ab\x03"
      "cd\n");
  char buf[16];
  run.message_stream = stderr;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(static_cast<void>(read_keyboard_line(buf, 15, true)), run_interrupted);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("Stopped at user request"));
}

TEST(ReadKeyboardLineTiming, EveryKeyGoesToThePool) {
  random_reset();
  test::piped_console keys("abcdef\n");
  char buf[16];
  static_cast<void>(read_keyboard_line(buf, 15, false));
  // Six distinct keys and the line end were timed; the pool was changed by them.
  std::uint8_t first[8];
  pool_get(first, sizeof first);
  random_reset();
  std::uint8_t empty[8];
  pool_get(empty, sizeof empty);
  EXPECT_NE(0, std::memcmp(first, empty, 8));
  random_reset();
}

}  // namespace
}  // namespace qex
