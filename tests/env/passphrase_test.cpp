// Pass phrase entry: the hash, the prompts, the confirmation loop, SHOWPASS and the
// line end after unechoed entry in filter or quiet mode.

#include "env/passphrase.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/process_state.h"
#include "crypto/random.h"
#include "support/piped_console.h"
#include "support/scratch.h"

namespace qex {
namespace {

using digest = std::array<std::uint8_t, 16>;

// Two digits a byte, so b needs a third place for the end mark. Digests compared as text are
// readable when a test fails.
std::string hex(const digest& d) {
  std::string s;
  char b[3];
  for (auto x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

TEST(HashPassPhrase, IsTheDigestOfExactlyTheCharacters) {
  digest d{};
  hash_pass_phrase("abc", 3, d);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321's "abc"
  hash_pass_phrase("abc\n", 3, d);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72") << "only the length given counts";
}

struct ask_case {
  const char* what;
  std::string keys;
  int mode;
  bool showpass;
  bool quiet;
  int result;
  std::string phrase;    // whose digest is expected when result is 1
  std::string messages;  // on the message stream
  std::string console;   // echo and bells on the error console
  bool filter = false;   // -f given
};

// showpass, quiet_mode and opt_pipe belong to the whole process, so TearDown() turns them off
// again before a later test can see them.
class AskPassPhrase : public test::scratch_test, public ::testing::WithParamInterface<ask_case> {
 protected:
  void TearDown() override {
    mutable_settings().showpass = false;
    mutable_settings().quiet_mode = false;
    run.opt_pipe = false;
    random_reset();
    scratch_test::TearDown();
  }
};

TEST_P(AskPassPhrase, AsksAsTheModeSays) {
  const ask_case& c = GetParam();
  mutable_settings().showpass = c.showpass;
  mutable_settings().quiet_mode = c.quiet;
  run.opt_pipe = c.filter;
  test::piped_console keys(c.keys);
  digest out{};
  // A known pattern, so that a call with result 0 can be shown to have left the digest alone.
  out.fill(0x5A);
  ::testing::internal::CaptureStderr();
  const int r = ask_pass_phrase(out, c.mode);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, c.result);
  digest expect{};
  if (c.result == 1) {
    // The expected digest comes from hash_pass_phrase(), which the test above checks against a
    // known value.
    hash_pass_phrase(c.phrase.data(), c.phrase.size(), expect);
  } else {
    expect.fill(0x5A);  // not written
  }
  EXPECT_EQ(hex(out), hex(expect));
  EXPECT_EQ(messages(), c.messages);
  EXPECT_EQ(console, c.console);
}

const std::string ASK = "\nEnter pass phrase: ";
const std::string AGAIN = "\nEnter same pass phrase again: ";
const std::string DIFFER = "\n\aError: Pass phrases were different.  Try again.";

// With PASS_CONFIRM the two entries must agree exactly, case included, or both prompts are asked
// again; two empty entries agree and give 0. SHOWPASS turns the confirmation into one echoed
// entry, which leaves the second line of keys unread. Without echo nothing ends the prompt line,
// so filter and quiet mode add one line end after the last prompt; with echo the typed line end
// has done that. In the longest case 253 of 260 characters count, and the console gets a bell, a
// star and a line end although echo is off.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskPassPhrase,
    ::testing::Values(
        ask_case{"once_unechoed", "abc\n", PASS_ONCE, false, false, 1, "abc", ASK, ""},
        ask_case{"once_echoed", "abc\n", PASS_ECHO, false, false, 1, "abc", ASK, "abc\n"},
        ask_case{"twice_alike", "my key\nmy key\n", PASS_CONFIRM, false, false, 1, "my key",
                 ASK + AGAIN, ""},
        ask_case{"differing_only_in_case_asks_again", "Secret\nsecret\nok\nok\n", PASS_CONFIRM,
                 false, false, 1, "ok", ASK + AGAIN + DIFFER + ASK + AGAIN, ""},
        ask_case{"empty_line", "\n", PASS_ONCE, false, false, 0, "", ASK, ""},
        ask_case{"end_of_input_is_empty", "", PASS_CONFIRM, false, false, 0, "", ASK + AGAIN, ""},
        ask_case{"showpass_asks_once_with_echo", "abc\nnot read\n", PASS_CONFIRM, true, false, 1,
                 "abc", ASK, "abc\n"},
        ask_case{"quiet_ends_the_prompt_line", "abc\n", PASS_ONCE, false, true, 1, "abc",
                 ASK + "\n", ""},
        ask_case{"quiet_echoed_needs_no_line_end", "abc\n", PASS_ECHO, false, true, 1, "abc", ASK,
                 "abc\n"},
        ask_case{"filter_ends_the_prompt_line", "abc\nabc\n", PASS_CONFIRM, false, false, 1, "abc",
                 ASK + AGAIN + "\n", "", true},
        ask_case{"filter_echoed_needs_no_line_end", "abc\n", PASS_ECHO, false, false, 1, "abc", ASK,
                 "abc\n", true},
        ask_case{"longest_phrase", std::string(260, 'p') + "\n", PASS_ONCE, false, false, 1,
                 std::string(253, 'p'), ASK, "\a*\n"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qex
