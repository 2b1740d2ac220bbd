// Key generation as a user runs it: with the answers piped in (a script or a container:
// the random bits then come from the system) and typed at a terminal (the keystrokes
// timed); the rings it writes, the keys used right afterwards in the same home, the
// user ID options, cancellation at every prompt and the failures that leave the rings as
// they were.

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/keystrokes.h"
#include "support/ring_packets.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::pty_session;
using test::ring_packets;
using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

// The leading bell makes a match on this constant check the beep along with the text. The public
// ring failure test spells the sentence out without the bell, so there its absence is shown on the
// text alone.
const char* const COMPLETED = "\aKey generation completed.\n";
const char* const KEYGEN_ERROR = "Keygen error. ";
// Tells the two sources of randomness apart: piped runs must print it on standard error, and a
// terminal session must not show it at all.
const char* const SYSTEM_BITS = "Random bits taken from the system's random source.";
const char* const LETTER = "Dear Sam,\nthe new key works.\n";
// Key generation and the first use of a key are slow under the sanitizers.
constexpr int SLOW_MS = 300000;

// Input for a run that asks everything, in prompt order with the pass phrase given twice: ("384",
// "A", "pw") becomes "384\nA\npw\npw\n". An empty pass phrase yields two empty lines, which count
// as an answer. When the size or the user ID comes from the command line its prompt is gone, so
// such tests build their input by hand.
std::string answers(const std::string& size, const std::string& userid, const std::string& pass) {
  return size + "\n" + userid + "\n" + pass + "\n" + pass + "\n";
}

// Runs -kg with the typed text on standard input. The extra arguments follow -kg directly, so a
// size or an exponent size given there lands in its expected position.
run_result keygen(const temp_home& home, const std::string& typed,
                  std::vector<std::string> extra = {}, long long file_size_limit = -1) {
  run_options o;
  o.args = {"-kg"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.stdin_data = typed;
  o.file_size_limit = file_size_limit;
  // SLOW_MS is in milliseconds, as the terminal sessions take it, while this option is in seconds:
  // 300000 / 1000 gives 300.
  o.timeout_seconds = SLOW_MS / 1000;
  return run_qex(home, o);
}

// Returns just the permission bits. A file that cannot be examined gives 0, so a missing file
// fails a comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// yyyy-mm-dd of the day the given number of days from now (UTC, the tests' time zone).
std::string date_in_days(int days) {
  // A day is taken as exactly 86400 seconds, which holds because the date is worked out in UTC
  // without clock changes. Negative values give past days: -1 is yesterday. The cast comes before
  // the multiplication so that the product has the width of time_t.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Signs and encrypts the letter for the recipient with the key of `signer`, and takes it
// apart again; the pass phrases are given with -z.
void expect_round_trip(const temp_home& home, const std::string& recipient,
                       const std::string& signer, const std::vector<std::string>& passes,
                       const std::string& good_from) {
  home.write("letter.txt", LETTER);
  std::vector<std::string> args = {"-es",  "letter.txt", recipient, "-u",
                                   signer, "+batchmode", "+force"};
  for (const auto& p : passes) {
    args.insert(args.end(), {"-z", p});
  }
  run_result r = run_qex(home, {.args = args, .timeout_seconds = SLOW_MS / 1000});
  // A fatal failure here leaves only this helper; the calling test carries on. That does little
  // harm as long as the round trip stays the last step of a test.
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  args = {"letter.qex", "-o", "back.txt", "+batchmode", "+force"};
  for (const auto& p : passes) {
    args.insert(args.end(), {"-z", p});
  }
  // The second run gets the same pass phrases, though it needs only the one for the recipient's
  // key; the signature is checked with the public ring.
  r = run_qex(home, {.args = args, .timeout_seconds = SLOW_MS / 1000});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  // The full user ID is expected here, not the fragment used for the lookup, which proves that the
  // intended key signed. Both streams are joined so the check does not depend on which one carries
  // the message.
  EXPECT_THAT(r.out + r.err, HasSubstr("Good signature from user \"" + good_from + "\"."));
  EXPECT_EQ(home.read("back.txt"), LETTER);
  EXPECT_TRUE(home.leftover_temps().empty());
}

// A home with a key pair of someone else already on its rings.
void with_old_rings(const temp_home& home) {
  // The same pair goes on both rings, the secret half under "old pass", so tests can compare the
  // old bytes and also go on using the old key.
  const test::test_key old = test::make_key(512, "Old Timer <old@example.org>");
  test::append_public(home.file("pubring.qex"), old);
  test::append_secret(home.file("secring.qex"), old, "old pass");
}

// ---- answers piped in --------------------------------------------------------------------

TEST(KeygenPiped, MakesAKeyPairThatSignsEncryptsAndDecrypts) {
  temp_home home;
  // Taken before the run so that the key's creation time can be bounded from both sides: not
  // before this moment and not after the check further down.
  const std::uint32_t start = static_cast<std::uint32_t>(std::time(nullptr));
  const run_result r = keygen(home, answers("512", "Sam <sam@example.org>", "sam pass"));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Generating an RSA key with a 512-bit modulus.\n"));
  EXPECT_THAT(r.out, HasSubstr("Note that key generation is a lengthy process.\n"));
  EXPECT_THAT(r.out, HasSubstr("**** "));
  EXPECT_THAT(r.out, HasSubstr("Key signature certificate added."));
  EXPECT_THAT(r.out, HasSubstr(COMPLETED));
  // The program must not repeat the pass phrase in its output, even though it was read from a
  // pipe.
  EXPECT_THAT(r.out, Not(HasSubstr("sam pass")));
  EXPECT_THAT(r.err, HasSubstr(SYSTEM_BITS));
  EXPECT_THAT(r.err, Not(HasSubstr("keystrokes")));

  // The public ring: the key, its owner trust, the user ID, its validity, and the key's
  // own certification with its trust.
  const auto pub = ring_packets(home.read("pubring.qex"));
  // Fatal because the checks below index packets up to 5; with fewer packets they would read past
  // the end of the vector.
  ASSERT_EQ(pub.size(), 6u);
  EXPECT_EQ(pub[0].tag, 0x99);
  const test::key_fields key = test::public_key_of(pub[0]);
  EXPECT_EQ(key.version, 3);
  EXPECT_GE(key.created, start);
  EXPECT_LE(key.created, static_cast<std::uint32_t>(std::time(nullptr)));
  EXPECT_EQ(key.validity, 0);
  EXPECT_EQ(key.algorithm, 1);
  EXPECT_EQ(key.n_bits, 512u);
  // `after_e` is the offset just behind the public exponent. Equality with the body size means
  // that nothing follows the public part in this packet.
  EXPECT_EQ(key.after_e, pub[0].body.size());
  EXPECT_EQ(pub[1].bytes, std::string("\xB0\x01\x87", 3));
  EXPECT_EQ(pub[2].bytes, std::string("\xB4\x15") + "Sam <sam@example.org>");
  EXPECT_EQ(pub[3].bytes, std::string("\xB0\x01\x03", 3));
  const test::signature_fields sig = test::signature_of(pub[4]);
  EXPECT_EQ(sig.sig_class, 0x10);
  // The signer being the key itself makes this a self-certification. Compare the ENCR and SIGN
  // pair below, where the signer is the partner key.
  EXPECT_EQ(sig.signer, key.key_id);
  // What is signed is the complete key packet, header included, followed by the bare text of the
  // user ID without its packet header.
  EXPECT_TRUE(test::signature_verifies(pub[4], pub[0].bytes + "Sam <sam@example.org>", key));
  EXPECT_EQ(pub[5].bytes, std::string("\xB0\x01\xC7", 3));

  // The secret ring: the secret key (the same public part, enciphered) and the user ID.
  const auto sec = ring_packets(home.read("secring.qex"));
  ASSERT_EQ(sec.size(), 2u);
  EXPECT_EQ(sec[0].tag, 0x95);
  // The secret packet repeats the public part byte for byte, so its first `after_e` bytes equal
  // the whole public body. The byte at that offset tells whether the secret numbers are
  // enciphered: 1 here, 0 for the key without a pass phrase.
  EXPECT_EQ(sec[0].body.substr(0, key.after_e), pub[0].body);
  EXPECT_EQ(sec[0].body[key.after_e], '\x01') << "protected by the pass phrase";
  EXPECT_EQ(sec[1].bytes, pub[2].bytes);
  EXPECT_EQ(mode_of(home.file("secring.qex")), 0600u);
  EXPECT_FALSE(home.exists("secring.bak")) << "there was no secret ring before";
  // Even a first run leaves a random seed file in the home. The failure tests therefore treat
  // randseed.bin apart when they compare snapshots of the home.
  EXPECT_EQ(home.read("randseed.bin").size(), 1560u);
  EXPECT_TRUE(home.leftover_temps().empty());

  expect_round_trip(home, "sam", "sam", {"sam pass"}, "Sam <sam@example.org>");
}

// An empty line cancels at the size and user ID prompts, but at the pass phrase prompts it is a
// valid answer that leaves the key unprotected.
TEST(KeygenPiped, AnEmptyPassPhraseStoresTheSecretKeyInClear) {
  temp_home home;
  const run_result r = keygen(home, answers("384", "Clara <clara@example.org>", ""));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("This RSA secret key is not protected by a passphrase."));
  const auto pub = ring_packets(home.read("pubring.qex"));
  const auto sec = ring_packets(home.read("secring.qex"));
  ASSERT_FALSE(pub.empty());
  ASSERT_FALSE(sec.empty());
  const test::key_fields key = test::public_key_of(pub[0]);
  EXPECT_EQ(key.n_bits, 384u);
  EXPECT_EQ(sec[0].body[key.after_e], '\x00') << "stored in clear";
  // No pass phrase is handed over, and batch mode cannot ask for one, so signing and decrypting
  // work only if the key really is usable in clear.
  expect_round_trip(home, "clara", "clara", {}, "Clara <clara@example.org>");
}

// One way of choosing the size. With `args` filled the size comes from the command line and the
// prompt must not appear; otherwise `typed` answers the prompt.
struct size_case {
  std::vector<std::string> args;  // after -kg
  std::string typed;              // the answer at the size prompt
  int bits;                       // 0: cancelled at the size prompt
};

class KeygenSizes : public ::testing::TestWithParam<size_case> {};

// Cancelled at the user ID prompt, after the size was chosen.
TEST_P(KeygenSizes, TheAnswerOrTheArgumentChoosesTheModulus) {
  const size_case& c = GetParam();
  temp_home home;
  // A typed "1" is sent as "1\n\n": the first line picks the size and the empty second one cancels
  // at the user ID. With nothing typed a single newline is sent, which cancels at the size prompt
  // or, when an argument already gave a valid size, at the user ID prompt.
  const run_result r = keygen(home, c.typed.empty() ? "\n" : c.typed + "\n\n", c.args);
  EXPECT_EQ(r.exit_code, 10) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(KEYGEN_ERROR));
  // Both ways of stopping end with the same exit code and error text, so the "Generating" line is
  // what shows whether the size was accepted.
  if (c.bits == 0) {
    EXPECT_THAT(r.out, Not(HasSubstr("Generating")));
  } else {
    EXPECT_THAT(r.out, HasSubstr("\nGenerating an RSA key with a " + std::to_string(c.bits) +
                                 "-bit modulus.\n"));
    EXPECT_THAT(r.out, HasSubstr("Enter a user ID for your public key: \n"));
  }
  // Holds in both directions: the size prompt is shown without an argument and is missing with
  // one.
  EXPECT_EQ(c.args.empty(), r.out.find("Pick your RSA key size:") != std::string::npos);
  EXPECT_TRUE(home.snapshot().empty()) << "nothing written";
}

// 1, 2 and 3 are menu choices for 1024, 1535 and 2048 bits. Other numbers are bit counts brought
// into 384 to 8192: 100 becomes 384, 8193 becomes 8192, and 777 stays. Reading stops at the first
// character that is no digit, so "1024x" is 1024, while "x", "0" and an empty line give no size
// and cancel. An argument follows the same rules, as "3" giving 2048 shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, KeygenSizes,
    ::testing::Values(size_case{{}, "1", 1024}, size_case{{}, "2", 1535}, size_case{{}, "3", 2048},
                      size_case{{}, "100", 384}, size_case{{}, "9999", 8192},
                      size_case{{}, "1024x", 1024}, size_case{{}, "8193", 8192},
                      size_case{{}, "777", 777}, size_case{{}, "", 0}, size_case{{}, "0", 0},
                      size_case{{}, "x", 0}, size_case{{"3"}, "", 2048},
                      size_case{{"100000"}, "", 8192}, size_case{{"0"}, "", 0}));

TEST(KeygenPiped, TheModulusHasExactlyTheBitsAsked) {
  // 100 is raised to the minimum of 384. 777 is 97 * 8 + 1, so the top byte of that modulus holds
  // a single bit, which would expose a size rounded to whole bytes.
  for (const char* bits : {"100", "777"}) {
    SCOPED_TRACE(bits);
    temp_home home;
    const run_result r = keygen(home, answers(bits, "Odd <odd@example.org>", "pw"));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto pub = ring_packets(home.read("pubring.qex"));
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(test::public_key_of(pub[0]).n_bits, std::string(bits) == "100" ? 384u : 777u);
  }
}

TEST(KeygenPiped, TheUserIdOfMinusUAndTheExponentSize) {
  temp_home home;
  // Size, exponent size and user ID all come from the command line, so the input holds nothing but
  // the pass phrase, twice. Using answers() here would feed the size in as the pass phrase.
  const run_result r = keygen(home, "pw\npw\n", {"512", "3", "-u", "Una <una@example.org>"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Generating RSA key-pair with UserID \"Una <una@example.org>\".\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("You need a user ID")));
  const auto pub = ring_packets(home.read("pubring.qex"));
  ASSERT_GE(pub.size(), 3u);
  EXPECT_EQ(pub[2].body, "Una <una@example.org>");
  // An exponent size of 3 bits: e = 2^2 + 1, or the next odd number coprime to phi.
  const test::key_fields key = test::public_key_of(pub[0]);
  const precision_guard precision(max_units);
  // The search starts at 5 and moves up through odd numbers, so the test cannot name one exact
  // value. Four bits allow an exponent up to 15, which leaves room for a few steps when 5 divides
  // phi.
  EXPECT_LE(big_bit_length(key.e.data()), 4u);
  EXPECT_GE(key.e[0], 5);
}

// `what` becomes the last part of the test's name, so it must be unique within the suite and made
// of letters, digits and underscores.
struct option_case {
  const char* what;
  std::string userid;
  std::uint16_t validity;  // in both key packets
};

class KeygenOptions : public ::testing::TestWithParam<option_case> {};

TEST_P(KeygenOptions, TheExpiryDateBecomesTheValidityPeriod) {
  const option_case& c = GetParam();
  temp_home home;
  const run_result r = keygen(home, answers("384", c.userid, "pw"));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const auto pub = ring_packets(home.read("pubring.qex"));
  const auto sec = ring_packets(home.read("secring.qex"));
  ASSERT_GE(pub.size(), 5u);
  ASSERT_GE(sec.size(), 2u);
  // The validity is counted in days from the creation of the key, and the secret packet must carry
  // the same number as the public one.
  EXPECT_EQ(test::public_key_of(pub[0]).validity, c.validity);
  EXPECT_EQ(test::public_key_of(sec[0]).validity, c.validity);
  // The options are not cut off: the user ID is stored exactly as typed, with the brackets and the
  // date.
  EXPECT_EQ(pub[2].body, c.userid);
  EXPECT_EQ(test::signature_of(pub[4]).sig_class, 0x10) << "self-certified";
}

// The dates are computed relative to today so that the expected day counts stay the same whenever
// the tests run. "2001-02" lacks a day and is ignored, giving 0, although a complete date that far
// back would be refused.
INSTANTIATE_TEST_SUITE_P(
    UserIds, KeygenOptions,
    ::testing::Values(
        option_case{"none", "Ned <ned@example.org>", 0},
        option_case{"thirty_days", "Ned <ned@example.org> (EXPIRE:" + date_in_days(30) + ")", 30},
        option_case{"tomorrow", "Ned <ned@example.org> (SIGN, EXPIRE:" + date_in_days(1) + ")", 1},
        option_case{"two_numbers_ignored", "Ned <ned@example.org> (EXPIRE:2001-02)", 0},
        option_case{"signing_only", "Ned <ned@example.org> (SIGN)", 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(KeygenPiped, AnExpiryDateInThePastIsRefused) {
  // Yesterday probes the edge of the rule, and the fixed date lies far behind it.
  for (const std::string& date : {date_in_days(-1), std::string("1999-12-31")}) {
    SCOPED_TRACE(date);
    temp_home home;
    with_old_rings(home);
    // No file is set apart here, unlike in the later failure tests: the refusal comes before the
    // pass phrase is asked for, and not even the random seed file may change.
    const auto before = home.snapshot();
    const run_result r =
        keygen(home, answers("384", "Past <past@example.org> (EXPIRE:" + date + ")", "pw"));
    EXPECT_EQ(r.exit_code, 10) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("The user ID typed in has garbled options!\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Enter pass phrase")));
    EXPECT_EQ(home.snapshot(), before);
  }
}

TEST(KeygenPiped, TheNewKeyComesFirstAndTheOldRingsAreKept) {
  temp_home home;
  with_old_rings(home);
  // Read before the run because both files are replaced by it; the same bytes are then expected in
  // the .bak files and at the end of the new rings.
  const std::string old_pub = home.read("pubring.qex");
  const std::string old_sec = home.read("secring.qex");
  const run_result r =
      keygen(home, answers("384", "Newt <newt@example.org>", "pw"), {"+autosign=off"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr("Key signature certificate added.")));
  EXPECT_EQ(home.read("pubring.bak"), old_pub);
  EXPECT_EQ(home.read("secring.bak"), old_sec);
  const std::string pub = home.read("pubring.qex");
  const std::string sec = home.read("secring.qex");
  // Without the automatic certification the new key group is key, trust, user ID, trust.
  const auto packets = ring_packets(pub);
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets[2].body, "Newt <newt@example.org>");
  // The first byte behind the new key's fourth packet. From there on the ring must equal the old
  // one byte for byte, so nothing was dropped, reordered or rewritten.
  const std::size_t group = packets[3].offset + packets[3].bytes.size();
  EXPECT_EQ(pub.substr(group), old_pub);
  const auto secret = ring_packets(sec);
  ASSERT_GE(secret.size(), 2u);
  EXPECT_EQ(secret[1].body, "Newt <newt@example.org>");
  EXPECT_EQ(sec.substr(secret[1].offset + secret[1].bytes.size()), old_sec);
  EXPECT_EQ(mode_of(home.file("secring.qex")), 0600u);

  // The old key still works beside the new one; the new one is found first.
  expect_round_trip(home, "newt", "old timer", {"pw", "old pass"}, "Old Timer <old@example.org>");
}

TEST(KeygenPiped, AnEncryptionKeyWithoutItsSigningPartnerIsWrittenUncertified) {
  temp_home home;
  const run_result r = keygen(home, answers("384", "Ida <ida@example.org> (ENCR)", "pw"));
  // A missing signing partner is no failure: the key is still written and the run ends with 0,
  // only without a certification.
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  // The name searched for stops before the closing bracket, so it also fits a partner whose
  // options go on, such as "(SIGN, EXPIRE:...)".
  EXPECT_THAT(r.out, HasSubstr("Key matching userid 'Ida <ida@example.org> (SIGN' not found"));
  EXPECT_THAT(r.out, HasSubstr(COMPLETED));
  const auto pub = ring_packets(home.read("pubring.qex"));
  // Key, trust, user ID and trust make four packets; a certification and its trust packet would
  // bring them to six.
  EXPECT_EQ(pub.size(), 4u) << "no certification";
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(KeygenPiped, ENCRThatIsNotTheKeysOnlyUseLeavesTheKeyToCertifyItself) {
  // The first user ID has the letters ENCR outside an option, as the start of a word; the second
  // names both uses. Neither may send the program looking for a signing partner, so six packets
  // signed by the key itself are expected.
  for (const std::string userid :
       {"ENCRYPTO Joe <joe@example.org>", "Joe <joe@example.org> (ENCR SIGN)"}) {
    SCOPED_TRACE(userid);
    temp_home home;
    const run_result r = keygen(home, answers("384", userid, "pw"));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const auto pub = ring_packets(home.read("pubring.qex"));
    ASSERT_EQ(pub.size(), 6u) << r.describe();
    const test::key_fields key = test::public_key_of(pub[0]);
    EXPECT_EQ(test::signature_of(pub[4]).signer, key.key_id);
    EXPECT_TRUE(test::signature_verifies(pub[4], pub[0].bytes + userid, key));
  }
}

// ---- failures that leave the rings as they were ----------------------------------------

// A public ring far larger than the secret ring, so that a file size limit between
// them lets the secret ring be written and stops the public one.
void with_big_public_ring(const temp_home& home) {
  // The secret ring keeps its single small key while the public one is filled with copies of the
  // same key to at least 12000 bytes. The test then sets its limit at 8000, between the two sizes.
  with_old_rings(home);
  const std::string one = home.read("pubring.qex");
  std::string ring;
  while (ring.size() < 12000) {
    ring += one;
  }
  home.write("pubring.qex", ring);
}

TEST(KeygenFailures, ADiskFullForTheSecretRingWritesNothing) {
  temp_home home;
  with_old_rings(home);
  std::string sec = home.read("secring.qex");
  // The ring on disk is not touched inside the loop, so each read adds one more copy of the
  // original. At 12000 bytes or more the new secret ring must exceed the limit of 8000.
  while (sec.size() < 12000) {
    sec += home.read("secring.qex");
  }
  home.write("secring.qex", sec, 0600);
  const auto before = home.snapshot({"randseed.bin"});
  const run_result r = keygen(home, answers("384", "Dee <dee@example.org>", "pw"), {}, 8000);
  EXPECT_EQ(r.exit_code, 10) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Unable to update secret key ring."));
  // The secret ring is written first, and its failure must end the run before the public ring is
  // tried.
  EXPECT_THAT(r.out, Not(HasSubstr("public key ring")));
  EXPECT_THAT(r.out, HasSubstr(KEYGEN_ERROR));
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(KeygenFailures, WhenThePublicRingFailsTheSecretRingIsPutBack) {
  // Undoing the secret ring means two different things: the old file comes back if there was one,
  // and the newly written file disappears if there was none.
  for (const bool secret_ring_before : {true, false}) {
    SCOPED_TRACE(secret_ring_before ? "with a secret ring" : "without a secret ring");
    temp_home home;
    with_big_public_ring(home);
    if (!secret_ring_before) {
      std::remove(home.file("secring.qex").c_str());
    }
    const auto before = home.snapshot({"randseed.bin"});
    const run_result r = keygen(home, answers("384", "Dee <dee@example.org>", "pw"), {}, 8000);
    EXPECT_EQ(r.exit_code, 10) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Unable to update public key ring."));
    EXPECT_THAT(r.out, Not(HasSubstr("Key generation completed.")));
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
    // Without an old secret ring a leftover file would hold a secret key whose public half was
    // never stored.
    EXPECT_EQ(home.exists("secring.qex"), secret_ring_before);
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

TEST(KeygenFailures, AReadOnlyRingIsNotReplaced) {
  for (const char* ring : {"secring.qex", "pubring.qex"}) {
    SCOPED_TRACE(ring);
    temp_home home;
    with_old_rings(home);
    // The files change owner so that the unprivileged run can work in the home. Running without
    // privileges matters because root may write to a file whatever its mode, and 0444 would then
    // stop nothing.
    home.give_to_nobody();
    ::chmod(home.file(ring).c_str(), 0444);
    const auto before = home.snapshot({"randseed.bin"});
    run_options o;
    o.args = {"-kg"};
    o.stdin_data = answers("384", "Reed <reed@example.org>", "pw");
    o.unprivileged = true;
    const run_result r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, 10) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Key ring file '" + home.file(ring) + "' is read-only."));
    EXPECT_THAT(
        r.out, HasSubstr(std::string(ring) == "secring.qex" ? "Unable to update secret key ring."
                                                            : "Unable to update public key ring."));
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
    // When the public ring is the read-only one, the secret ring has already been replaced, with
    // its old version kept as .bak. Going back moves that file into place, so no .bak may remain.
    EXPECT_FALSE(home.exists("secring.bak")) << "put back in its place";
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

TEST(KeygenFailures, RefusedInBatchAndFilterMode) {
  temp_home home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-kg", "+batchmode"}, std::vector<std::string>{"-kg", "-f"}}) {
    // Complete answers are supplied, so the refusal cannot come from missing input. The exit code
    // 4 also differs from the 10 of a cancelled or failed generation.
    const run_result r =
        run_qex(home, {.args = args, .stdin_data = answers("384", "B <b@example.org>", "pw")});
    EXPECT_EQ(r.exit_code, 4) << r.describe();
    EXPECT_TRUE(home.snapshot().empty());
  }
}

// ---- typed at a terminal -----------------------------------------------------------------

// Answers the prompts of -kg up to the keystroke collection and types until it has
// enough.
void generate_on_terminal(pty_session& s, const std::string& size, const std::string& userid,
                          const std::string& pass) {
  // A failed assertion returns only from this helper, so callers test HasFatalFailure()
  // afterwards; otherwise they would go on waiting for a program stuck at an earlier prompt.
  ASSERT_TRUE(s.expect("Choose 1, 2, or 3, or enter desired number of bits (384...8192): "));
  s.line(size);
  ASSERT_TRUE(s.expect("Enter a user ID for your public key: \n"));
  s.line(userid);
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line(pass);
  ASSERT_TRUE(s.expect("Enter same pass phrase again: "));
  s.line(pass);
  ASSERT_TRUE(s.expect("Note that key generation is a lengthy process.\n"));
  // The match begins after the number of bits asked for, so the helper serves keys of different
  // sizes.
  ASSERT_TRUE(s.expect("random bits.  This is done by measuring the"));
  ASSERT_TRUE(s.expect("until you hear the beep:\n"));
  ASSERT_TRUE(test::type_through_key_generation(s, SLOW_MS)) << s.transcript();
}

TEST(KeygenOnATerminal, A1024BitKeyTypedAtThePromptsThenUsed) {
  temp_home home;
  home.seed();
  pty_session s(home, {.args = {"-kg"}});
  generate_on_terminal(s, "1", "Tess <tess@example.org>", "tess pass");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(s.wait(SLOW_MS), 0) << s.transcript();
  const std::string shown = s.transcript();
  EXPECT_THAT(shown, HasSubstr("Generating an RSA key with a 1024-bit modulus."));
  EXPECT_THAT(shown, HasSubstr(COMPLETED));
  EXPECT_THAT(shown, Not(HasSubstr("tess pass")));
  // At a terminal the randomness must come from the timed keystrokes, so the notice about the
  // system's source has to be missing.
  EXPECT_THAT(shown, Not(HasSubstr(SYSTEM_BITS)));
  const auto pub = ring_packets(home.read("pubring.qex"));
  ASSERT_EQ(pub.size(), 6u);
  EXPECT_EQ(test::public_key_of(pub[0]).n_bits, 1024u);
  expect_round_trip(home, "tess", "tess", {"tess pass"}, "Tess <tess@example.org>");
}

TEST(KeygenOnATerminal, AnEncryptionAndSigningPairServesEachOther) {
  temp_home home;
  home.seed();
  const std::string sign_id = "Eve <eve@example.org> (SIGN)";
  const std::string encr_id = "Eve <eve@example.org> (ENCR)";
  {
    // The block ends the first session before the second starts, so the signing key is already on
    // the rings when its partner looks for it.
    pty_session s(home, {.args = {"-kg"}});
    generate_on_terminal(s, "512", sign_id, "sign pass");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(s.wait(SLOW_MS), 0) << s.transcript();
  }
  {
    pty_session s(home, {.args = {"-kg"}});
    generate_on_terminal(s, "512", encr_id, "encr pass");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The encryption key is certified by its signing partner, which has a pass phrase
    // of its own.
    ASSERT_TRUE(s.expect("Key for user ID: " + sign_id, SLOW_MS));
    // This prompt is for the signing key. The new key's own pass phrase was typed earlier in
    // generate_on_terminal, and "sign pass" differs from it, so mixing up the two keys would fail.
    ASSERT_TRUE(s.expect("Enter pass phrase: "));
    s.line("sign pass");
    EXPECT_EQ(s.wait(SLOW_MS), 0) << s.transcript();
    EXPECT_THAT(s.transcript(), HasSubstr("Key signature certificate added."));
  }
  const auto pub = ring_packets(home.read("pubring.qex"));
  // Two groups of six packets, the newest first: the encryption key takes 0 to 5 and the signing
  // key 6 to 11. That is why the signer is read from packet 6 and the certification from packet 4.
  ASSERT_EQ(pub.size(), 12u);
  EXPECT_EQ(pub[2].body, encr_id);
  EXPECT_EQ(pub[8].body, sign_id);
  const test::key_fields signer = test::public_key_of(pub[6]);
  EXPECT_EQ(test::signature_of(pub[4]).signer, signer.key_id);
  EXPECT_TRUE(test::signature_verifies(pub[4], pub[0].bytes + encr_id, signer));

  // Signing with the user ID of the encryption key switches to the signing key;
  // encrypting to the signing key switches to the encryption key.
  home.write("letter.txt", LETTER);
  // Both user IDs share name and address, so the fragments run on into the option to pick one key.
  // They are deliberately crossed: the recipient names the signing key and -u the encryption key,
  // and the program has to swap both.
  run_result r = run_qex(
      home, {.args = {"-es", "letter.txt", "eve@example.org> (sign", "-u", "eve@example.org> (encr",
                      "+batchmode", "-z", "encr pass", "-z", "sign pass"},
             .timeout_seconds = SLOW_MS / 1000});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("This key is an ENCRyption only key.\n"
                               "Try to obtain the corresponding SIGN key.\n"));
  EXPECT_THAT(r.out, HasSubstr("is SIGN only.\nI'll try the corresponding ENCR key.\n"));
  // Only the encryption key's pass phrase is given, so success shows that the letter was encrypted
  // to that key. The signature line below likewise names the signing key.
  r = run_qex(home, {.args = {"letter.qex", "-o", "back.txt", "+batchmode", "-z", "encr pass"},
                     .timeout_seconds = SLOW_MS / 1000});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Good signature from user \"" + sign_id + "\"."));
  EXPECT_EQ(home.read("back.txt"), LETTER);
}

TEST(KeygenOnATerminal, AnExpiryDateInThePastIsRefused) {
  temp_home home;
  // With the size on the command line the user ID prompt is the first to appear.
  pty_session s(home, {.args = {"-kg", "512"}});
  ASSERT_TRUE(s.expect("Enter a user ID for your public key: \n"));
  s.line("Pat <pat@example.org> (EXPIRE:" + date_in_days(-1) + ")");
  ASSERT_TRUE(s.expect("The user ID typed in has garbled options!\n"));
  EXPECT_EQ(s.wait(), 10) << s.transcript();
  EXPECT_THAT(s.transcript(), Not(HasSubstr("pass phrase")));
  EXPECT_TRUE(home.snapshot().empty());
}

struct cancel_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> steps;  // prompt, then the line typed
  std::string prompt;                                      // where the user stops
  std::string keys;                                        // and what is typed there
  int exit_code;
};

class KeygenCancelled : public ::testing::TestWithParam<cancel_case> {};

TEST_P(KeygenCancelled, LeavesTheRingsExactlyAsTheyWere) {
  const cancel_case& c = GetParam();
  temp_home home;
  with_old_rings(home);
  home.seed();
  const auto before = home.snapshot({"randseed.bin"});
  pty_session s(home, {.args = {"-kg"}});
  // Each prompt is awaited before its answer is typed, which keeps an answer from arriving while
  // the program is still at an earlier step.
  for (const auto& [prompt, typed] : c.steps) {
    ASSERT_TRUE(s.expect(prompt));
    s.line(typed);
  }
  ASSERT_TRUE(s.expect(c.prompt));
  // Sent as raw keys without a line end: "\r" is the Enter key and "\x03" is Ctrl-C, which must
  // act at once without Enter.
  s.type(c.keys);
  EXPECT_EQ(s.wait(), c.exit_code) << s.transcript();
  EXPECT_THAT(s.transcript(),
              c.exit_code == 6 ? HasSubstr("Stopped at user request") : HasSubstr(KEYGEN_ERROR));
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  // A successful run turns the old rings into .bak files, so their absence shows that no ring was
  // replaced even for a moment.
  EXPECT_FALSE(home.exists("pubring.bak"));
  EXPECT_FALSE(home.exists("secring.bak"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

// Only the tail of the size prompt; expect() looks for text within the output, so this is enough.
// Each pair is used whole as a step already answered, or by its prompt alone as the place to stop.
const std::pair<std::string, std::string> SIZE{"(384...8192): ", "512"};
const std::pair<std::string, std::string> USER{"Enter a user ID for your public key: \n",
                                               "Quinn <quinn@example.org>"};
const std::pair<std::string, std::string> PASS{"Enter pass phrase: ", "quit pass"};
const std::pair<std::string, std::string> AGAIN{"Enter same pass phrase again: ", "quit pass"};

// Each stage adds one answered prompt before stopping. Enter alone counts as cancelling and gives
// 10; Ctrl-C gives 6 everywhere, also during the keystroke collection. The pass phrase prompts
// have no Enter case because an empty pass phrase is accepted.
INSTANTIATE_TEST_SUITE_P(
    Prompts, KeygenCancelled,
    ::testing::Values(cancel_case{"size_empty", {}, SIZE.first, "\r", 10},
                      cancel_case{"size_ctrl_c", {}, SIZE.first, "\x03", 6},
                      cancel_case{"userid_empty", {SIZE}, USER.first, "\r", 10},
                      cancel_case{"userid_ctrl_c", {SIZE}, USER.first, "\x03", 6},
                      cancel_case{"pass_ctrl_c", {SIZE, USER}, PASS.first, "\x03", 6},
                      cancel_case{"again_ctrl_c", {SIZE, USER, PASS}, AGAIN.first, "\x03", 6},
                      cancel_case{"keystrokes_ctrl_c",
                                  {SIZE, USER, PASS, AGAIN},
                                  "until you hear the beep:\n",
                                  "\x03",
                                  6}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qex
