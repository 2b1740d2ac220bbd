// Key usage attributes: every verdict of check_key_usage in one table, the usage word
// swap for corresponding keys, and the warnings and question before an uncertified or
// revoked key is used.

#include "keys/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "key_fixture.h"
#include "keys/lookup.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// Sets TZ for the length of a test.
class time_zone {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive a change to the environment.
  explicit time_zone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) {
      m_old = old;
    }
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ for its local time conversions.
    tzset();
  }
  // An unset TZ and an empty one mean different things, so m_had decides between setting the old
  // value again and removing the variable.
  ~time_zone() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

constexpr std::uint32_t T = 1700000000;      // 2023-11-14 22:13:20 UTC
constexpr std::uint32_t NOON = 1704110400;   // 2024-01-01 12:00:00 UTC
constexpr std::uint32_t JAN10 = 1704844800;  // 2024-01-10 00:00:00 UTC
constexpr std::uint32_t DAY = SECONDS_PER_DAY;

// One call of check_key_usage: its inputs, the verdict, and the validity left behind. Validity
// counts days from creation, and the last second still belongs to the period: with validity 1 a
// key is good at T + DAY and expired at T + DAY + 1.
struct usage_row {
  const char* name;
  // Usage words count in a parenthesised group that closes at the very end of the user ID and does
  // not open at its first character, or anywhere in an ID that starts with "certs@". They match as
  // case-sensitive substrings, so ENCRYPT counts as ENCR, and both words together restrict
  // nothing.
  const char* userid;  // null: no user ID
  // The moment the key is judged at; one second before creation already gives KEY_NOT_YET_VALID.
  std::optional<std::uint32_t> reference;
  // Without a creation time an EXPIRE date has nothing to count from, so only the usage words take
  // effect and validity stays 0.
  std::optional<std::uint32_t> creation;
  // Zero means no validity is stored, which lets an EXPIRE date supply one. A nonzero value wins
  // over the date, as the row with 10 days and a date in 2000 shows.
  std::uint16_t validity_in;
  int expected;
  // Differs from validity_in only where an EXPIRE date was turned into days; a date that lies
  // before creation expires the key and leaves 0.
  std::uint16_t validity_out;
};

class CheckKeyUsage : public ::testing::TestWithParam<usage_row> {};

TEST_P(CheckKeyUsage, Verdict) {
  // EXPIRE dates are read as local midnight, so the zone must be fixed for the day counts in the
  // table to hold on every machine.
  time_zone utc("UTC");
  const usage_row& r = GetParam();
  uid_buffer uid(r.userid != nullptr ? r.userid : "");
  // A copy, because the function writes its result through the pointer and the row is const.
  std::uint16_t validity = r.validity_in;
  EXPECT_EQ(check_key_usage(r.userid != nullptr ? uid.get() : nullptr, r.reference, r.creation,
                            &validity),
            r.expected);
  EXPECT_EQ(validity, r.validity_out);
}

// A derived validity is the whole days from creation to the date, plus one. From noon on 1 January
// to midnight on 10 January is 734400 seconds, or 8.5 days, so 8 + 1 = 9, and the key lasts until
// noon on the 10th. Created at the date's own midnight, it gets 0 + 1 = 1. In the last row
// 3999999999 + 65535 * 86400 is 9662223999; cut to 32 bits it would be 1072289407, and the key
// would wrongly count as expired.
const usage_row usage_rows[] = {
    {"sign group", "Alice (SIGN)", T, T, 0, KEY_USE_SIGN, 0},
    {"encr group", "Alice <a@b> (ENCR)", T, T, 0, KEY_USE_ENCR, 0},
    {"both words", "Alice (ENCR SIGN)", T, T, 0, KEY_USE_ANY, 0},
    {"case matters", "Alice (sign)", T, T, 0, KEY_USE_ANY, 0},
    {"substring counts", "Alice (ENCRYPT)", T, T, 0, KEY_USE_ENCR, 0},
    {"not the last group", "Alice (SIGN) <a@b>", T, T, 0, KEY_USE_ANY, 0},
    {"nested group", "Alice (x (SIGN))", T, T, 0, KEY_USE_SIGN, 0},
    {"group never closes", "Alice SIGN)", T, T, 0, KEY_USE_ANY, 0},
    {"opening at the first character", "(SIGN)", T, T, 0, KEY_USE_ANY, 0},
    {"authority prefix", "certs@example.org SIGN", T, T, 0, KEY_USE_SIGN, 0},
    {"prefix not at the start", " certs@example.org SIGN", T, T, 0, KEY_USE_ANY, 0},
    {"prefix is case-sensitive", "Certs@example.org SIGN", T, T, 0, KEY_USE_ANY, 0},
    {"no user ID", nullptr, T, T, 0, KEY_USE_ANY, 0},
    {"one second before creation", "Plain", T - 1, T, 0, KEY_NOT_YET_VALID, 0},
    {"last valid second", "Plain", T + DAY, T, 1, KEY_USE_ANY, 1},
    {"first expired second", "Plain", T + DAY + 1, T, 1, KEY_EXPIRED, 1},
    {"expire derives validity", "A (SIGN, EXPIRE:2024-01-10)", NOON, NOON, 0, KEY_USE_SIGN, 9},
    {"valid until noon of the expire day", "A (EXPIRE:2024-01-10)", NOON + 9 * DAY, NOON, 0,
     KEY_USE_ANY, 9},
    {"expired after noon of the expire day", "A (EXPIRE:2024-01-10)", NOON + 9 * DAY + 1, NOON, 0,
     KEY_EXPIRED, 9},
    {"expire on the creation day", "A (EXPIRE:2024-01-01)", NOON, NOON, 0, KEY_EXPIRED, 0},
    {"expire at creation midnight", "A (EXPIRE:2024-01-10)", JAN10, JAN10, 0, KEY_USE_ANY, 1},
    {"expire before creation", "A (EXPIRE:2000-01-01)", T, T, 0, KEY_EXPIRED, 0},
    {"stored validity wins", "A (EXPIRE:2000-01-01)", T, T, 10, KEY_USE_ANY, 10},
    {"two numbers ignored", "A (EXPIRE:2030-01)", T, T, 0, KEY_USE_ANY, 0},
    {"garbage ignored", "A (EXPIRE:soon)", T, T, 0, KEY_USE_ANY, 0},
    {"huge year ignored", "A (EXPIRE:99999999999-1-1)", T, T, 0, KEY_USE_ANY, 0},
    {"beyond 32-bit time ignored", "A (EXPIRE:2200-01-01)", T, T, 0, KEY_USE_ANY, 0},
    {"before 1970 ignored", "A (EXPIRE:1960-01-01)", T, T, 0, KEY_USE_ANY, 0},
    {"expire outside the options", "A EXPIRE:2000-01-01 (x)", T, T, 0, KEY_USE_ANY, 0},
    {"without creation only usage", "A (SIGN, EXPIRE:2000-01-01)", T, std::nullopt, 0, KEY_USE_SIGN,
     0},
    {"end beyond 2106 is not in the past", "Plain", 4000000000u, 3999999999u, 0xFFFF, KEY_USE_ANY,
     0xFFFF},
};

// Test names may hold only letters, digits and underscores, so other characters become
// underscores: "no user ID" turns into "no_user_ID". Row names must stay distinct after this
// replacement.
INSTANTIATE_TEST_SUITE_P(Table, CheckKeyUsage, ::testing::ValuesIn(usage_rows),
                         [](const auto& info) {
                           std::string s = info.param.name;
                           for (char& c : s) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return s;
                         });

TEST(CheckKeyUsageZone, ExpireDateIsMidnightLocalStandardTime) {
  // In July the zone keeps daylight time, but the date counts from standard time:
  // 2024-07-01 00:00 EST is 05:00 UTC.
  time_zone eastern("EST5EDT");
  const std::uint32_t july1_0500_utc = 1719810000;
  uid_buffer uid("A (EXPIRE:2024-07-01)");
  std::uint16_t validity = 0;
  // Exactly one day before standard midnight. If the date were taken as daylight time, midnight
  // would fall at 04:00 UTC, only 23 hours later, and the result would be 1 instead of 2.
  const std::uint32_t created = july1_0500_utc - DAY;
  EXPECT_EQ(check_key_usage(uid.get(), created, created, &validity), KEY_USE_ANY);
  EXPECT_EQ(validity, 2);  // one whole day, plus one
  // Must be cleared: the 2 left by the first call would count as a stored validity and override
  // the EXPIRE date.
  validity = 0;
  EXPECT_EQ(check_key_usage(uid.get(), july1_0500_utc + 1, july1_0500_utc + 1, &validity),
            KEY_EXPIRED);
}

// The text starts after the parenthesis that matches the final one, so nested groups stay inside
// it, and it runs to the end of the ID with the closing parenthesis included. A "certs@" ID is
// returned whole.
TEST(OptionsText, Groups) {
  EXPECT_EQ(userid_options_text("A (x (SIGN))"), "x (SIGN))");
  EXPECT_EQ(userid_options_text("Name (comment) <a@b>"), std::nullopt);
  EXPECT_EQ(userid_options_text("certs@x"), "certs@x");
  EXPECT_EQ(userid_options_text(")"), std::nullopt);
}

TEST(SwapUsageWord, ToTheCorrespondingKeySearch) {
  uid_buffer sign("Real Name <rn@example.org> (SIGN, EXPIRE:2030-01-01)");
  ASSERT_TRUE(swap_usage_word(sign.get(), usage_swap::SIGN_TO_ENCR));
  // The text is cut right after the new word. The options that follow may differ between the two
  // keys, and keeping them could spoil the substring match.
  EXPECT_EQ(sign.text(), "Real Name <rn@example.org> (ENCR");
  // The result finds the partner by substring search.
  EXPECT_TRUE(userid_matches("Real Name <rn@example.org> (ENCR, EXPIRE:2030-01-01)", sign.text(),
                             key("alice").n.data()));
  // With the word present twice, the first one is replaced and the cut removes the second.
  uid_buffer encr("X (ENCR) ENCR");
  ASSERT_TRUE(swap_usage_word(encr.get(), usage_swap::ENCR_TO_SIGN));
  EXPECT_EQ(encr.text(), "X (SIGN");
  uid_buffer none("Nobody (ENCR)");
  // When the word to replace is absent, the call returns false and leaves the buffer as it was.
  EXPECT_FALSE(swap_usage_word(none.get(), usage_swap::SIGN_TO_ENCR));
  EXPECT_EQ(none.text(), "Nobody (ENCR)");
}

// Each test builds a small ring with write_ring and calls confirm on it. Batch mode is on by
// default so that no warning leads to a question on stdin; the question test turns it off itself.
class ConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutable_settings().batchmode = true;
    run.opt_pipe = false;
  }
  void TearDown() override { mutable_settings().batchmode = false; }

  // A ring with one key whose user ID carries the trust byte, optionally revoked.
  std::uint32_t write_ring(std::uint8_t uid_trust, bool revoked) {
    // The key packet is a tag byte, a two-byte length with the high byte first, and the body. A
    // length of 01 0d is 269, which makes 272 bytes in all.
    const bytes file = public_key_file(dir, "bob", "Bob <bob@example.org>");
    const std::size_t key_len = 3 + (std::size_t{file[1]} << 8 | file[2]);
    // Keeps the key packet and the three bytes after it and drops the rest, so that the test can
    // place its own revocation, user ID and trust byte.
    bytes ring(file.begin(), file.begin() + static_cast<long>(key_len) + 3);
    // The revocation goes between the key and its first user ID.
    if (revoked) {
      append(ring, signature_packet(SIG_KEY_COMPROMISE, 1, key("bob").n.data()));
    }
    append(ring, userid_packet("Bob <bob@example.org>"));
    // Taken before the append, so it is the offset of the trust packet's tag; the trust byte
    // itself lies two bytes further on.
    trust_at = static_cast<long>(ring.size());
    append(ring, trust_packet(uid_trust));
    write_file(name, ring);
    return 0;
  }
  int confirm(bool checking) {
    // Only a fragment of the user ID. The warnings quote this buffer, while the revocation notice
    // shows the full ID from the ring.
    uid_buffer uid("bob@");
    return confirm_key_validity(name, 0, uid.get(), checking);
  }

  // Declared before name, whose initializer uses it.
  scratch_dir dir;
  std::string name = dir.file("pubring.qex");
  long trust_at = 0;
};

TEST_F(ConfirmTest, WarningsByValidity) {
  const std::string not_certified =
      "\a\nWARNING:  Because this public key is not certified with a trusted\nsignature, it is "
      "not known with high confidence that this public key\nactually belongs to: \"bob@\".\n";
  const std::string untrusted =
      "\a\nWARNING:  This public key is not trusted to actually belong to:\n\"bob@\".\n";
  const std::string marginal =
      "\a\nWARNING:  Because this public key is not certified with enough trusted\nsignatures, "
      "it is not known with high confidence that this public key\nactually belongs to: "
      "\"bob@\".\n";
  const std::string approved = "But you previously approved using this public key anyway.\n";
  // The low bits select the warning, and 0x80 records an earlier approval: 0x82 is 0x80 + 0x02,
  // the marginal warning followed by the approval line.
  const std::pair<std::uint8_t, std::string> rows[] = {
      {0x03, ""},       {0x00, not_certified},       {0x01, untrusted},
      {0x02, marginal}, {0x82, marginal + approved},
  };
  for (const auto& [trust, text] : rows) {
    write_ring(trust, false);
    // In batch mode the key is accepted with a warning alone, and the ring must stay unchanged
    // byte for byte.
    const bytes before = read_file(name);
    EXPECT_EQ(confirm(false), 0) << int{trust};
    EXPECT_EQ(dir.messages(), text) << int{trust};
    EXPECT_EQ(read_file(name), before);
  }
}

TEST_F(ConfirmTest, RevokedKeyIsRefusedOrFlagged) {
  // Trust 0x03 gives no warning of its own, so the text below comes from the revocation.
  write_ring(0x03, true);
  EXPECT_EQ(confirm(false), -1);
  // Fetched once and kept, because messages() hands over only what was printed since the last
  // call.
  const std::string shown = dir.messages();
  EXPECT_THAT(shown, HasSubstr("\nKey for user ID: Bob <bob@example.org>\n"));
  EXPECT_THAT(shown, HasSubstr("Key has been revoked.\n"));
  EXPECT_THAT(shown, HasSubstr("\a\nWARNING:  This key has been revoked by its owner,\npossibly "
                               "because the secret key was compromised.\nYou cannot use this "
                               "revoked key.\n"));
  // When a signature is being checked, the revoked key is flagged with 1 instead of being refused
  // with -1.
  EXPECT_EQ(confirm(true), 1);
  EXPECT_THAT(dir.messages(), HasSubstr("This could mean that this signature is a forgery.\n"));
}

TEST_F(ConfirmTest, AnsweredQuestionIsRememberedInPlace) {
  mutable_settings().batchmode = false;
  const std::string answers = dir.file("answers");
  // One answer for each question: the first confirm reads n and refuses, the second reads y and
  // accepts.
  write_file(answers, bytes{'n', '\n', 'y', '\n'});
  ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
  write_ring(0x01, false);
  const bytes before = read_file(name);
  EXPECT_EQ(confirm(false), -1);
  EXPECT_THAT(dir.messages(), HasSubstr("\nAre you sure you want to use this public key (y/N)? "));
  EXPECT_EQ(read_file(name), before);
  EXPECT_EQ(confirm(false), 0);
  bytes after = before;
  // Approval sets the high bit of the trust byte, 0x01 to 0x81, and touches no other byte of the
  // ring.
  after[static_cast<std::size_t>(trust_at) + 2] = 0x81;
  EXPECT_EQ(read_file(name), after);
  // Once approved, no question.
  EXPECT_EQ(confirm(false), 0);
  EXPECT_THAT(dir.messages(), HasSubstr("But you previously approved"));
  // Detaches stdin from the answers file, so that a later read meets end of file.
  std::freopen("/dev/null", "r", stdin);
}

}  // namespace
}  // namespace qex::test
