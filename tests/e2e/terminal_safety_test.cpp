// Text that comes from outside the program reaches the terminal without its control
// bytes: user IDs of keys (as the signer of a message, in listings, when a key is
// chosen), armor header lines and names stored in messages print each byte 0x00-0x1F
// (other than tab) and 0x7F as '?'. The bytes themselves are kept: the keys are still
// found and the signatures still check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// A user ID that sets the terminal's title and clears its screen when printed raw.
const std::string HOSTILE_ID = "Mallory \x1b]0;owned\x07\x1b[2J <mallory@example.org>";
const std::string SHOWN_ID = "Mallory ?]0;owned??[2J <mallory@example.org>";
const char* const PHRASE = "mallory's pass phrase";

class HostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    home.seed();
    const test_key mallory = make_key(512, HOSTILE_ID);
    append_public(home.file("pubring.qex"), mallory);
    append_secret(home.file("secring.qex"), mallory, PHRASE);
    home.write("letter.txt", "Dear Bob,\nplease trust me.\n");
  }

  run_result qex(std::vector<std::string> args) {
    args.push_back("+batchmode");
    return run_qex(home, {.args = std::move(args), .env = {{"QEXPASS", PHRASE}}});
  }

  // No escape byte reached the terminal, and the user ID was shown in its safe form.
  static void expect_shown_safely(const run_result& r) {
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << r.describe();
    EXPECT_THAT(all, HasSubstr(SHOWN_ID)) << r.describe();
  }

  temp_home home;
};

TEST_F(HostileText, SignerOfAMessage) {
  auto r = qex({"-s", "letter.txt", "-u", "mallory"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.describe();
  r = qex({"letter.qex", "-o", "letter.out"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();  // a good signature, found by the stored bytes
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"" + SHOWN_ID + "\""));
  expect_shown_safely(r);
}

TEST_F(HostileText, RecipientOfAMessage) {
  auto r = qex({"-e", "letter.txt", "mallory"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  expect_shown_safely(r);
  r = run_qex(home, {.args = {"letter.qex", "-o", "letter.out", "-z", PHRASE}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  expect_shown_safely(r);
  EXPECT_EQ(home.read("letter.out"), home.read("letter.txt"));
}

// A header line in the second part of a multi-part message.
TEST(HostileArmor, HeaderLineOfALaterPart) {
  temp_home home;
  home.seed();
  std::string text;
  for (int i = 0; i < 30; ++i) {
    text += "line " + std::to_string(i) + " of a letter in several parts\n";
  }
  home.write("letter.txt", text);
  auto r =
      run_qex(home, {.args = {"-a", "letter.txt", "+compress=off", "+armorlines=5", "+batchmode"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(home.exists("letter.as2")) << r.describe();
  std::string part = home.read("letter.as2");
  part.insert(part.find('\n') + 1, "\x1b[2J\x1b]0;owned\x07 header\n");
  home.write("letter.as2", part);

  r = run_qex(home, {.args = {"letter.as1", "+batchmode"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.out + r.err,
              HasSubstr("Invalid ASCII armor header line: \"?[2J?]0;owned? header\""));
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.describe();
}

// The stored name of a literal packet, shown in verbose mode.
TEST(HostileName, StoredFileNameInVerboseMode) {
  temp_home home;
  const std::string stored = "report\x1b[2J.txt";
  std::string body = "b";
  body += static_cast<char>(stored.size());
  body += stored + std::string(4, '\0') + "data\n";
  std::string packet = "\xad";
  packet += static_cast<char>(0);
  packet += static_cast<char>(body.size());
  home.write("msg.qex", packet + body);
  const auto r = run_qex(home, {.args = {"msg.qex", "-l", "+force"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Original plaintext file name was: 'report?[2J.txt'"));
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.describe();
  EXPECT_EQ(home.read("msg"), "data\n");
}

}  // namespace
}  // namespace qex::test
