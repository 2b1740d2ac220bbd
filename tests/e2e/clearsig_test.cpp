// Clear-signed text through the program: -sta with CLEARSIG writes the text as it stands
// (dash-escaped) and the armored signature; reading it back checks the signature on the
// text exactly as signed, and one changed character fails it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const BATCH = "+BATCHMODE=ON";

class ClearSignRun : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_secret(home.file("secring.qex"), alice, "alice pass");
    test::write_seed_file(home.file("randseed.bin"));
  }

  // A batch run of args, with Alice's pass phrase in the environment when she signs.
  static test::run_options batch(std::vector<std::string> args, bool with_pass = false) {
    test::run_options o;
    o.args = std::move(args);
    o.args.push_back(BATCH);
    if (with_pass) {
      o.env.emplace_back("QEXPASS", "alice pass");
    }
    return o;
  }

  test::temp_home home;
  test::test_key alice;
};

// Trailing blanks, lines that need the "- " escape, a "from " that does not, a line
// longer than a line piece, and no line end after the last line.
const std::string LETTER =
    "Dear Bob,   \n-- not a signature line\nFrom the office\nfrom home\n- x\n" +
    std::string(120, 'w') + " \n\nlast line without end";

TEST_F(ClearSignRun, ClearSignedTextVerifiesAsSigned) {
  home.write("letter.txt", LETTER);
  auto r = test::run_qex(home, batch({"-sta", "letter.txt", "-u", "alice"}, true));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Clear signature file: letter.asc"));
  const std::string armored = home.read("letter.asc");
  const std::string head =
      "-----BEGIN QEX SIGNED MESSAGE-----\n\nDear Bob,   \n- -- not a signature line\n"
      "- From the office\nfrom home\n- - x\n" +
      std::string(120, 'w') + " \n\nlast line without end\n-----BEGIN QEX SIGNATURE-----\n";
  EXPECT_EQ(armored.substr(0, head.size()), head);
  EXPECT_THAT(armored, HasSubstr("\nCharset: "));

  std::remove(home.file("letter.txt").c_str());
  r = test::run_qex(home, batch({"letter.asc"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\"."));
  // The text as signed: trailing blanks gone, no line end added after the last line.
  EXPECT_EQ(home.read("letter"),
            "Dear Bob,\n-- not a signature line\nFrom the office\nfrom home\n- x\n" +
                std::string(120, 'w') + "\n\nlast line without end");

  // Mail that strips the trailing blanks and turns line ends into CR LF changes nothing.
  std::string mailed;
  for (std::size_t i = 0; i < armored.size(); ++i) {
    if (armored[i] == '\n') {
      while (!mailed.empty() && mailed.back() == ' ') {
        mailed.pop_back();
      }
      mailed += "\r\n";
    } else {
      mailed += armored[i];
    }
  }
  home.write("mailed.asc", "From: alice\r\n\r\n" + mailed + "> quoted\r\n");
  r = test::run_qex(home, batch({"mailed.asc", "-o", "mailed.txt"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user"));
}

TEST_F(ClearSignRun, ClearSigningWorksAsAFilter) {
  test::run_options o;
  o.args = {"-staf", "-u", "alice", BATCH};
  o.env.emplace_back("QEXPASS", "alice pass");
  o.stdin_data = LETTER;
  auto r = test::run_qex(home, o);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("-----BEGIN QEX SIGNED MESSAGE-----\n\nDear Bob,   \n- -- not", 0), 0u)
      << r.describe();
  test::run_options back;
  back.args = {"-f", BATCH};
  back.stdin_data = r.out;
  r = test::run_qex(home, back);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("Dear Bob,\n-- not a signature line\n", 0), 0u) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Good signature from user"));
}

TEST_F(ClearSignRun, OneChangedCharacterFailsTheSignature) {
  home.write("letter.txt", LETTER);
  ASSERT_EQ(test::run_qex(home, batch({"-sta", "letter.txt", "-u", "alice"}, true)).exit_code, 0);
  const std::string armored = home.read("letter.asc");
  for (const std::string& from : {std::string("Dear Bob"), std::string("From the office"),
                                  std::string("last line without end")}) {
    SCOPED_TRACE(from);
    std::string changed = armored;
    const std::size_t at = changed.find(from);
    ASSERT_NE(at, std::string::npos);
    changed[at + 1] = changed[at + 1] == 'x' ? 'y' : 'x';
    home.write("changed.asc", changed);
    const auto r = test::run_qex(home, batch({"changed.asc", "-o", "changed.txt"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();  // batch mode: no good signature
    EXPECT_THAT(r.out, Not(HasSubstr("Good signature")));
    EXPECT_THAT(r.out, HasSubstr("Bad signature"));
    std::remove(home.file("changed.txt").c_str());
  }
}

TEST_F(ClearSignRun, EncryptingOrSeparateSignaturesAreNotClearSigned) {
  const std::vector<std::vector<std::string>> cases = {
      {"-sta", "letter.txt", "-u", "alice", "+clearsig=off"},
      {"-esta", "letter.txt", "alice", "-u", "alice"},
      {"-sbta", "letter.txt", "-u", "alice"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    home.write("letter.txt", LETTER);
    std::remove(home.file("letter.asc").c_str());
    const auto r = test::run_qex(home, batch(args, true));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(home.read("letter.asc").rfind("-----BEGIN QEX MESSAGE-----\n", 0), 0u);
    EXPECT_THAT(r.out, Not(HasSubstr("Clear signature file")));
  }
}

}  // namespace
}  // namespace qex
