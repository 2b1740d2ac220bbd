// End to end: a failing message ends alike armored and in binary, a binary separate
// signature covers the bytes as they stand, a signature saved apart goes with a failed
// run, and conventional encryption leaves nothing in the TMP directory, failing when a
// write there fails.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_qex;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const BATCH = "+batchmode";

class MessageChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    bob = test::make_key(512, "Bob <bob@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_public(home.file("pubring.qex"), bob);
    test::append_secret(home.file("secring.qex"), alice, "alice pass");
    home.seed();
    for (int i = 0; i < 40; ++i) {
      letter += "line " + std::to_string(i) + " of the letter\n";
    }
    home.write("letter.txt", letter);
  }

  test::run_result qex(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    test::run_options o;
    o.args = std::move(args);
    o.env = std::move(env);
    return run_qex(home, o);
  }

  test::temp_home home;
  test::test_key alice, bob;
  std::string letter;
};

// The same failure, met in the packets of a binary file or of its armored form, ends
// the run with the same exit code.
TEST_F(MessageChecks, AnArmoredMessageFailsWithTheExitCodeOfItsBinaryForm) {
  ASSERT_EQ(qex({"-c", "letter.txt", "-o", "conv.qex", "-z", "right pass", BATCH}).exit_code, 0);
  ASSERT_EQ(qex({"-c", "+compress=off", "letter.txt", "-o", "plain.qex", "-z", "right pass", BATCH})
                .exit_code,
            0);
  ASSERT_EQ(qex({"-e", "letter.txt", "bob", "-o", "bob.qex", BATCH}).exit_code, 0);
  // The literal packet inside: its length's high byte changed (CFB keeps the change
  // in place), so that it promises more data than there is.
  std::string damaged = home.read("plain.qex");
  ASSERT_GT(damaged.size(), 17u);
  damaged[16] = static_cast<char>(damaged[16] ^ 0x40);
  home.write("damaged.qex", damaged);
  struct failure_case {
    const char* what;
    const char* message;
    std::vector<std::string> args;
    int exit_code;
    const char* said;
  };
  const std::vector<failure_case> cases = {
      // In batch mode the pass phrase that does not fit is followed by no question.
      {"wrong pass phrase",
       "conv.qex",
       {"-z", "wrong pass"},
       32,
       "You need a pass phrase to decrypt this file."},
      {"damaged inner packet", "damaged.qex", {"-z", "right pass"}, 3, "damaged or cut short"},
      {"no fitting secret key",
       "bob.qex",
       {"-z", "alice pass"},
       31,
       "You do not have the secret key needed to decrypt this file."},
  };
  for (const auto& c : cases) {
    const std::string binary = c.message;
    const std::string armored = binary + ".asc";
    // FORCE: the message is armored as it stands, not wrapped as data.
    ASSERT_EQ(qex({"-a", binary, "-o", armored, BATCH, "+force"}).exit_code, 0) << c.what;
    for (const std::string& input : {binary, armored}) {
      auto args = c.args;
      args.insert(args.begin(), {input, "-o", "out.txt"});
      args.push_back(BATCH);
      const auto before = home.snapshot({"randseed.bin"});
      const auto r = qex(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ", " << input << "\n" << r.describe();
      EXPECT_THAT(r.out + r.err, HasSubstr(c.said)) << c.what << ", " << input;
      EXPECT_TRUE(home.snapshot({"randseed.bin"}) == before) << c.what << ", " << input;
    }
  }
}

// Without -t a separate signature covers the file's bytes: CR LF line ends are part of
// what was signed, and the same text with LF line ends does not check.
TEST_F(MessageChecks, ABinarySeparateSignatureOverCrLfTextIsBadForLfText) {
  std::string crlf;
  for (const char c : letter) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  home.write("crlf.txt", crlf);
  ASSERT_EQ(qex({"-sb", "crlf.txt", "-u", "alice", "-z", "alice pass", BATCH}).exit_code, 0);
  ASSERT_TRUE(home.exists("crlf.sig"));
  auto r = qex({"crlf.sig", "crlf.txt", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\"."));
  r = qex({"crlf.sig", "letter.txt", BATCH});
  EXPECT_THAT(r.out, HasSubstr("WARNING: Bad signature, doesn't match file contents!"))
      << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Good signature")));
  // In batch mode a run without a good signature ends with 1.
  EXPECT_EQ(r.exit_code, 1) << r.describe();
}

// -b saves the signature of a message apart only when the whole message is taken apart:
// a layer after the signature that fails (here the encryption it signs, opened with the
// wrong pass phrase) leaves no signature file.
TEST_F(MessageChecks, ASignatureSavedApartIsNotLeftWhenALaterLayerFails) {
  ASSERT_EQ(qex({"-c", "letter.txt", "-o", "conv.qex", "-z", "right pass", BATCH}).exit_code, 0);
  // FORCE: the encrypted file is signed as it stands, so the signature comes first.
  ASSERT_EQ(qex({"-s", "conv.qex", "-o", "signed.qex", "-u", "alice", "-z", "alice pass", BATCH,
                 "+force"})
                .exit_code,
            0);
  auto r = qex({"signed.qex", "-b", "-o", "out.txt", "-z", "wrong pass", BATCH});
  EXPECT_EQ(r.exit_code, 32) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\"."));
  EXPECT_FALSE(home.exists("out.sig"));
  EXPECT_FALSE(home.exists("out.txt"));

  r = qex({"signed.qex", "-b", "-o", "out.txt", "-z", "right pass", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(home.exists("out.sig"));
  EXPECT_EQ(home.read("out.txt"), letter);
}

// Conventional encryption leaves nothing in the TMP directory, and a write that fails
// (the file size limit stops the ciphertext part way) fails the run without a
// ciphertext.
TEST_F(MessageChecks, ConventionalEncryptionLeavesNothingInTmpAndFailsOnAFailedWrite) {
  std::filesystem::create_directory(home.file("tmp"));
  const std::vector<std::pair<std::string, std::string>> tmp = {{"TMP", home.file("tmp")}};
  const auto tmp_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.file("tmp"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  auto r = qex({"-c", "letter.txt", "-z", "a pass", BATCH}, tmp);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(home.exists("letter.qex"));
  EXPECT_THAT(tmp_entries(), ::testing::IsEmpty());
  std::remove(home.file("letter.qex").c_str());

  // Text that compresses well: the ciphertext is a few kilobytes, more than the limit.
  std::string big;
  while (big.size() < 100000) {
    big += "a line of text that compresses well, number " + std::to_string(big.size()) + "\n";
  }
  home.write("big.txt", big);
  test::run_options o;
  o.args = {"-c", "big.txt", "-z", "a pass", BATCH};
  o.env = tmp;
  o.file_size_limit = 1000;
  r = run_qex(home, o);
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("write error")) << r.describe();
  EXPECT_FALSE(home.exists("big.qex"));
  EXPECT_THAT(tmp_entries(), ::testing::IsEmpty());
  EXPECT_EQ(home.read("big.txt"), big);
}

}  // namespace
}  // namespace qex
