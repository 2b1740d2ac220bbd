// Random numbers and pass phrases as a user meets them: the keystroke collection that a
// missing seed file leads to, typed on a terminal; Ctrl-C during it and during pass
// phrase entry; the seed file sizes; files of random bytes (+makerandom).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/keystrokes.h"

namespace qex {
namespace {

using test::press;
using test::pty_session;
using test::run_options;
using test::run_result;
using test::temp_home;
using test::wants_more;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks where the program gets its random bits and how it reads secrets from a terminal. A
// missing or short seed file leads to keystroke collection, which the tests drive key by key: wait
// for the countdown, press a key, ask wants_more whether to go on, and call wait for the exit code
// at the end. Without a terminal the system's source takes over, and a sufficient seed file avoids
// both. The pass phrase tests call home.seed() first, so that collection does not come between the
// prompts.
constexpr const char* COLLECT = "We need to generate 192 random bits.";
constexpr const char* ENOUGH = test::ENOUGH_KEYS;

// Permission bits only, without the file type: 0100600 & 0777 gives 0600. A file that cannot be
// examined yields 0, which fails a comparison with 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The marks printed for the keys so far ('.' earned bits, '?' earned none), each after
// the countdown that preceded its key.
std::string marks(const std::string& transcript) {
  // The countdown is redrawn after a carriage return, so a transcript holding "\r 192 ." followed
  // by "\r 180 ?" yields ".?". The closing "\r   0 *" is not counted, as '*' is neither mark.
  static const std::regex mark("\r *[0-9]+ ([.?])");
  std::string out;
  for (std::sregex_iterator it(transcript.begin(), transcript.end(), mark), end; it != end; ++it) {
    out += (*it)[1].str();
  }
  return out;
}

// The pass phrase comes from -z, so the first thing that can wait for the terminal is the
// keystroke collection. The seed file is left to the caller: with none in home, collection starts.
pty_session encrypt_on_terminal(const temp_home& home) {
  home.write("letter.txt", "Dear Bob,\nthe keys are under the mat.\n");
  run_options o;
  o.args = {"-c", "letter.txt", "-z", "pass word"};
  return pty_session(home, o);
}

// An interrupted run must not leave a message behind, not even a partial one.
void expect_no_ciphertext(const temp_home& home) {
  EXPECT_FALSE(home.exists("letter.qex"));
}

TEST(KeystrokeCollection, RandomTypingFillsThePoolUntilTheBeep) {
  temp_home home;
  pty_session s = encrypt_on_terminal(home);
  ASSERT_TRUE(s.expect("Preparing random session key..."));
  ASSERT_TRUE(s.expect(COLLECT));
  ASSERT_TRUE(s.expect("until you hear the beep:\n"));
  ASSERT_TRUE(s.expect("\r 192 "));
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789";
  bool enough = false;
  // The text has 54 characters, so at most 216 keys are sent. A program that is never satisfied
  // then fails the assertion below instead of keeping the loop going.
  for (std::size_t i = 0; i < 4 * text.size() && !enough; ++i) {
    press(s, text[i % text.size()]);
    enough = !wants_more(s);
  }
  ASSERT_TRUE(enough) << s.transcript();
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  // Checked once the run is over: the line end may come in a later write than the text.
  EXPECT_THAT(s.transcript(), HasSubstr("\r   0 *\a -Enough, thank you.\n"));
  // No key earns more than 8 bits: at least 24 keys were needed.
  EXPECT_GE(marks(s.transcript()).size(), 24u);
  EXPECT_TRUE(home.exists("letter.qex"));
  // Read only after wait(), because the seed file is saved as the run ends. It must be readable
  // and writable by its owner alone, since later random numbers depend on it.
  EXPECT_EQ(home.read("randseed.bin").size(), 1560u);
  EXPECT_EQ(mode_of(home.file("randseed.bin")), 0600u);
}

TEST(KeystrokeCollection, InFilterModeTheKeysComeFromTheTerminal) {
  temp_home home;
  const std::string data = "standard input is the data, not the keyboard\n";
  run_options o;
  o.args = {"-cf", "-z", "pw"};
  // Input is taken up by the data, so the keys have to be read from the terminal itself, which is
  // where press() sends them.
  o.stdin_data = data;
  // Keeps the ciphertext apart from the prompts; mixed into the transcript it could not be
  // recovered byte for byte.
  o.separate_stdout = true;
  pty_session s(home, o);
  ASSERT_TRUE(s.expect(COLLECT));
  ASSERT_TRUE(s.expect("\r 192 "));
  bool enough = false;
  for (int i = 0; i < 200 && !enough; ++i) {
    // Walks through the alphabet so that no key equals the one before it and none is treated as
    // held down.
    press(s, static_cast<char>('a' + i % 26));
    enough = !wants_more(s);
  }
  ASSERT_TRUE(enough) << s.transcript();
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  home.write("msg.qex", s.stdout_data());
  // Getting the exact data back shows that no keystroke slipped into the plaintext and no prompt
  // into the ciphertext.
  const run_result r = test::run_qex(home, {.args = {"msg.qex", "-o", "back.txt", "-z", "pw"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("back.txt"), data);
}

TEST(KeystrokeCollection, AHeldKeyEarnsNothingAndCtrlCStops) {
  temp_home home;
  pty_session s = encrypt_on_terminal(home);
  ASSERT_TRUE(s.expect("\r 192 "));
  for (char k : std::string("aaaab")) {
    press(s, k);
  }
  // The first two a's earn bits, the third and fourth earn none, and the change to b earns again:
  // a key repeated beyond twice in a row is worthless.
  EXPECT_EQ(marks(s.transcript()), "..??.");
  // The byte a terminal sends for Ctrl-C.
  s.type("\x03");
  EXPECT_EQ(s.wait(), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr("Stopped at user request"));
  expect_no_ciphertext(home);
  // A pool that was only partly filled must not be saved, or the next run would take it for a
  // proper seed.
  EXPECT_FALSE(home.exists("randseed.bin"));
}

TEST(KeystrokeCollection, KeysTypedAheadAreDiscarded) {
  temp_home home;
  pty_session s = encrypt_on_terminal(home);
  ASSERT_TRUE(s.expect("\r 192 "));
  // The burst has to arrive while the program is already waiting for a key; otherwise it would not
  // be clear which keys were typed ahead.
  ASSERT_TRUE(s.wait_for_reader());
  s.burst("qwertyuiopasdfghjklzxcvbnm");  // far more than 192 bits if each counted
  ASSERT_TRUE(s.expect("\r"));
  s.type("\x03");  // once the program waits again, the rest discarded
  EXPECT_EQ(s.wait(), 6);
  // Of the 26 keys sent at once only the first was counted; the other 25 were waiting in the input
  // and were thrown away.
  EXPECT_EQ(marks(s.transcript()).size(), 1u) << s.transcript();
  EXPECT_THAT(s.transcript(), Not(HasSubstr(ENOUGH)));
  expect_no_ciphertext(home);
}

constexpr const char* SYSTEM_BITS = "Random bits taken from the system's random source.\n";

// The first run has no seed file and draws on the system; it saves one, and the second run must
// then manage without any fresh random bits.
TEST(KeystrokeCollection, WithoutATerminalTheSystemSourceGivesTheBits) {
  temp_home home;
  home.write("letter.txt", "text\n");
  // What stands on standard input is not taken for keystrokes.
  run_result r =
      test::run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw"}, .stdin_data = "keys\n"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.err, HasSubstr(SYSTEM_BITS));
  EXPECT_THAT(r.err, Not(HasSubstr("keystrokes")));
  EXPECT_EQ(home.read("randseed.bin").size(), 1560u);
  EXPECT_TRUE(home.leftover_temps().empty());

  r = test::run_qex(home, {.args = {"letter.qex", "-o", "back.txt", "-z", "pw"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("back.txt"), "text\n");
  EXPECT_THAT(r.err, Not(HasSubstr("random"))) << "the seed file served the second run";
}

TEST(KeystrokeCollection, WithoutATerminalOrASystemSourceTheRunEndsAsInterrupted) {
  temp_home home;
  home.write("letter.txt", "text\n");
  // As on a system without a random source.
  const run_result r = test::run_qex(
      home,
      {.args = {"-c", "letter.txt", "-z", "pw"}, .stdin_data = "keys\n", .no_getrandom = true});
  // The same exit code as after Ctrl-C. The program gives up rather than encrypt with a key that
  // is not random enough, and it writes neither a message nor a seed file.
  EXPECT_EQ(r.exit_code, 6) << r.describe();
  EXPECT_THAT(r.err, HasSubstr(COLLECT));
  EXPECT_THAT(r.err, HasSubstr("Cannot collect random keystrokes"));
  EXPECT_THAT(r.err, Not(HasSubstr(SYSTEM_BITS)));
  expect_no_ciphertext(home);
  EXPECT_FALSE(home.exists("randseed.bin"));
}

TEST(SeedFile, TwentyThreeBytesLeadToCollectionTwentyFourDoNot) {
  // Tries both sides of the limit: 24 bytes are 192 bits, just what the collection asks for, while
  // 23 bytes are 184 and fall short.
  for (std::size_t size : {23u, 24u}) {
    SCOPED_TRACE(size);
    temp_home home;
    home.write("randseed.bin", std::string(size, '\x5c'), 0600);
    pty_session s = encrypt_on_terminal(home);
    if (size == 23) {
      ASSERT_TRUE(s.expect(COLLECT));
      s.expect("\r 192 ");
      // That the collection started is all this branch has to show, so the run is stopped instead
      // of being fed.
      s.type("\x03");
      EXPECT_EQ(s.wait(), 6);
      expect_no_ciphertext(home);
    } else {
      EXPECT_EQ(s.wait(), 0) << s.transcript();
      EXPECT_THAT(s.transcript(), Not(HasSubstr("random bits")));
      EXPECT_TRUE(home.exists("letter.qex"));
      EXPECT_EQ(home.read("randseed.bin").size(), 1560u) << "renewed in full";
    }
  }
}

TEST(PassPhraseEntry, NothingIsEchoedAndCtrlCStops) {
  temp_home home;
  home.seed();
  home.write("letter.txt", "text\n");
  pty_session s(home, {.args = {"-c", "letter.txt"}});
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  // Sent without a line end, so that Ctrl-C arrives in the middle of the entry.
  s.type("hidden words");
  s.type("\x03");
  EXPECT_EQ(s.wait(), 6);
  EXPECT_THAT(s.transcript(), Not(HasSubstr("hidden")));
  EXPECT_THAT(s.transcript(), HasSubstr("Stopped at user request"));
  expect_no_ciphertext(home);
}

TEST(PassPhraseEntry, TheConfirmationMustMatchExactly) {
  temp_home home;
  home.seed();
  home.write("letter.txt", "text\n");
  pty_session s(home, {.args = {"-c", "letter.txt"}});
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line("Open Sesame");
  ASSERT_TRUE(s.expect("Enter same pass phrase again: "));
  // Differs from the first entry in upper and lower case only, which must be enough to reject it.
  // After the error both prompts start over.
  s.line("open sesame");
  ASSERT_TRUE(s.expect("Error: Pass phrases were different.  Try again."));
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line("Open Sesame");
  ASSERT_TRUE(s.expect("Enter same pass phrase again: "));
  s.line("Open Sesame");
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  EXPECT_THAT(s.transcript(), Not(HasSubstr("Sesame")));

  // Decrypting with the phrase shows that the second round's entry was the one used, with nothing
  // left over from the failed first round.
  const run_result r =
      test::run_qex(home, {.args = {"letter.qex", "-o", "back.txt", "-z", "Open Sesame"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("back.txt"), "text\n");
}

TEST(PassPhraseEntry, ShowpassEchoesAndAsksOnce) {
  temp_home home;
  home.seed();
  home.write("letter.txt", "text\n");
  pty_session s(home, {.args = {"-c", "letter.txt", "+showpass=on"}});
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line("plainly seen");
  ASSERT_TRUE(s.expect("plainly seen"));
  EXPECT_EQ(s.wait(), 0) << s.transcript();
  // "again" occurs in the confirmation prompt; when the typing is visible, there is no need to
  // have it repeated.
  EXPECT_THAT(s.transcript(), Not(HasSubstr("again")));
  const run_result r =
      test::run_qex(home, {.args = {"letter.qex", "-o", "back.txt", "-z", "plainly seen"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("back.txt"), "text\n");
}

TEST(MakeRandom, WritesTheFileAndEndsOrFeedsTheRun) {
  temp_home home;
  run_result r = test::run_qex(home, {.args = {"+makerandom=1000", "noise.bin"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("File noise.bin created containing 1000 random bytes.\n"));
  const std::string noise = home.read("noise.bin");
  ASSERT_EQ(noise.size(), 1000u);
  // A thousand random bytes are all zero with no practical probability, so this catches a file
  // that was sized but never filled.
  EXPECT_NE(noise, std::string(1000, '\0'));
  // The generator was keyed without keystrokes, and its seed file saved at exit.
  EXPECT_THAT(r.err, Not(HasSubstr("random bits")));
  EXPECT_EQ(home.read("randseed.bin").size(), 1560u);
  EXPECT_EQ(mode_of(home.file("randseed.bin")), 0600u);

  // The directory does not exist, so the file cannot be created; the message must carry the
  // system's reason and the run must not end with 0.
  r = test::run_qex(home, {.args = {"+makerandom=10", "no/such/dir/noise.bin"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Error writing file \"no/such/dir/noise.bin\": "
                               "No such file or directory\n"));

  // With another operation the new file is its input.
  temp_home fresh;
  // A new home has no seed file, so this also shows that the run that makes random bytes and then
  // encrypts them asks for no keystrokes. key.bin is created first and then read as the input,
  // which gives key.qex.
  r = test::run_qex(fresh, {.args = {"+makerandom=300", "key.bin", "-c", "-z", "pw"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.err, Not(HasSubstr("random bits")));
  ASSERT_TRUE(fresh.exists("key.qex"));
  // Taken apart as a filter: random plaintext may begin like a packet, and a saved file
  // would then be offered another extension.
  r = test::run_qex(fresh, {.args = {"-f", "-z", "pw"}, .stdin_data = fresh.read("key.qex")});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, fresh.read("key.bin"));
}

}  // namespace
}  // namespace qex
