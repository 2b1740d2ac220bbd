// Key listing, ring checking and trust maintenance run as a user would: listings
// compared with the expected texts in data/, the certification check and the removal of
// bad certifications, the trust table and the owner-trust question, key files met while
// taking files apart, and damaged rings that end with their exit code and change nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fixed_keys.h"
#include "support/harness.h"
#include "support/ring_builder.h"

namespace qex {
namespace {

using test::fake_key;
using test::fixed_key;
using test::id_of;
using test::ring_builder;
using test::run_options;
using test::run_result;
using test::temp_home;
using test::test_key;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* BATCH = "+batchmode=on";
constexpr int PTY_WAIT_MS = 60000;
constexpr std::uint32_t OLD = 700000000;      // 1992/03/07 20:26 GMT
constexpr std::uint32_t RECENT = 1600000000;  // 2020/09/13 12:26 GMT
constexpr std::uint32_t FUTURE = 4102444800;  // 2100/01/01 00:00 GMT

std::string expected(const std::string& name) {
  return test::read_file(std::string(QEX_TEST_DATA_DIR) + "/data/" + name);
}

run_result qex(const temp_home& home, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {},
               std::string stdin_data = "") {
  run_options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdin_data = std::move(stdin_data);
  return test::run_qex(home, o);
}

const test_key& alice() {
  static const test_key k = fixed_key("alice", "Alice <alice@example.org>", OLD);
  return k;
}
const test_key& bob() {
  static const test_key k = fixed_key("bob", "Bob <bob@example.org> (SIGN)", RECENT, 30000);
  return k;
}
const test_key& carol() {
  static const test_key k = fixed_key("carol", "Carol <carol@example.org>", OLD);
  return k;
}

// Keys in every state a listing shows.
void listing_ring(const std::string& path) {
  const test_key dave = fixed_key("dave", "Dave <dave@example.org>", OLD, 10);
  ring_builder r(path);
  r.key(alice(), 0x06)
      .userid(alice().userid, 0x03)
      .cert(bob(), 0x13, 0x40)
      .cert(carol(), 0x30, 0x00)
      .fake_cert(id_of(fake_key("Stranger")), 0x10, 0x40);
  r.userid("Alice Work <alice@work.example>", 0).cert(bob(), 0x10, 0x40);
  r.key(bob(), 0x06).userid(bob().userid, 0x03);
  r.key(carol(), 0x26).compromise(carol()).userid(carol().userid, 0);
  r.key(dave, 0x06).userid(dave.userid, 0);
  r.key(fake_key("Eve", OLD), 0x06).userid("Eve <eve@example.org> (ENCR)", 0);
  r.key(fake_key("Future", FUTURE), 0x06).userid("Future <future@example.org>", 0);
  std::string broken = test::key_packet_of(fake_key("Broken"), path + ".broken");
  broken[3] = 7;  // a version this program does not know
  r.raw(broken).trust(0x06).userid("Broken <broken@example.org>", 0);
}

// ---- listings ---------------------------------------------------------------------------

struct listing_case {
  const char* name;
  std::vector<std::string> args;
  const char* expected_file;
};

class KeyListing : public ::testing::TestWithParam<listing_case> {};

TEST_P(KeyListing, MatchesTheExpectedText) {
  const listing_case& c = GetParam();
  temp_home home;
  listing_ring(home.file("keys.qex"));
  const auto before = home.snapshot();
  const run_result r = qex(home, c.args);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, expected(c.expected_file));
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeyListing,
    ::testing::Values(
        listing_case{"AllKeys", {"-kv", "keys.qex"}, "list_kv.txt"},
        listing_case{"Star", {"-kv", "*", "keys.qex"}, "list_kv.txt"},
        listing_case{"WithCertifications", {"-kvv", "keys.qex"}, "list_kvv.txt"},
        listing_case{"SeparateSecondV", {"-kv", "-v", "keys.qex"}, "list_kvv.txt"},
        listing_case{
            "UnknownSigners", {"-kvv", "keys.qex", "+unknown_certs=on"}, "list_kvv_unknown.txt"},
        listing_case{"Fingerprints", {"-kvc", "alice", "keys.qex"}, "list_kvc_alice.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyListingSearch, CountsAndRingNames) {
  temp_home home;
  listing_ring(home.file("pubring.qex"));
  struct search_case {
    std::vector<std::string> args;
    const char* shows;
    const char* count;
  };
  const std::vector<search_case> cases = {
      // A key whose second user ID matches is shown with that user ID on its key line.
      {{"-kv", "work"},
       "pub   512/E25F1073 1992/03/07 Alice Work <alice@work.example>\n",
       "1 matching key found.\n"},
      {{"-kv", "example.org"}, "Future <future@example.org>", "7 matching keys found.\n"},
      {{"-kv", "0x8f8e40a9"}, "Carol <carol@example.org>", "1 matching key found.\n"},
      {{"-kv", "nobody"}, "looking for user ID \"nobody\".", "0 matching keys found.\n"},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const run_result r = qex(home, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Key ring: '" + home.file("pubring.qex") + "'"));
    EXPECT_THAT(r.out, HasSubstr(c.shows));
    EXPECT_THAT(r.out, HasSubstr(c.count));
  }
  // Quiet: no header, the count all the same.
  const run_result r = qex(home, {"-kv", "alice", "+verbose=0"});
  EXPECT_EQ(r.out,
            "pub   512/E25F1073 1992/03/07 Alice <alice@example.org>\n"
            "                              Alice Work <alice@work.example>\n"
            "1 matching key found.\n");
}

TEST(KeyListingFailure, DamagedOrMissingRing) {
  temp_home home;
  listing_ring(home.file("keys.qex"));
  const std::string ring = home.read("keys.qex");
  home.write("cut.qex", ring.substr(0, ring.size() - 5));
  const auto before = home.snapshot();
  struct bad_case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<bad_case> cases = {
      {{"-kv", "cut.qex"}, "Could not read key from file 'cut.qex'."},
      {{"-kvv", "cut.qex"}, "Could not read key from file 'cut.qex'."},
      {{"-kv", "missing.qex"}, "Can't open key ring file 'missing.qex'"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const run_result r = qex(home, c.args);
    EXPECT_EQ(r.exit_code, 15) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(c.said));
    EXPECT_THAT(r.out, HasSubstr("Keyring view error."));
    EXPECT_EQ(home.snapshot(), before);
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

// -m diverts the listing into a temporary file that the pager shows afterwards.
TEST(KeyListingPaged, DivertedThenShown) {
  temp_home home;
  listing_ring(home.file("keys.qex"));
  const run_result r = qex(home, {"-kv", "-m", "keys.qex"}, {{"PAGER", "cat"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "Just a moment...\n" + expected("list_kv.txt"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

// ---- a key file taken apart ---------------------------------------------------------------

TEST(IncomingKeyFile, ListedAndOfferedForAdding) {
  temp_home home;
  ring_builder file(home.file("friend.qex"));
  file.key(bob(), 0x06).userid(bob().userid, 0).cert(alice(), 0x10, 0x40);
  ring_builder(home.file("pubring.qex")).key(alice(), 0x06).userid(alice().userid, 0x03);
  const auto before = home.snapshot();
  const std::string listed =
      "File contains key(s).  Contents follow...\n"
      "Key ring: 'friend.qex'\n"
      "Type Bits/KeyID    Date       User ID\n"
      "pub   512/F433D91B 2020/09/13 Bob <bob@example.org> (SIGN)\n"
      "           Expire: 2102/11/03 SIGNature only\n"
      "sig       E25F1073             Alice <alice@example.org>\n"
      "1 matching key found.\n";
  // Batch mode: listed, nothing added, and no signature is wanted from a key file.
  run_result r = qex(home, {"friend.qex", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(listed));
  EXPECT_THAT(r.out, Not(HasSubstr("Do you want to add")));
  EXPECT_EQ(home.snapshot(), before);
  // Asked, and answered no.
  r = qex(home, {"friend.qex"}, {}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(listed));
  EXPECT_THAT(r.out, HasSubstr("Do you want to add this keyfile to keyring '" +
                               home.file("pubring.qex") + "' (y/N)? "));
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

// ---- checking certifications --------------------------------------------------------------

// Alice's user ID carries one certification of each kind the check tells apart.
void check_ring(const std::string& path) {
  const test_key dave = fixed_key("dave", "Dave <dave@example.org> (ENCR)", OLD);
  ring_builder r(path);
  r.key(alice(), 0x06).userid(alice().userid, 0x00);
  r.cert(bob(), 0x13, 0x00);                           // good
  r.cert(carol(), 0x10, 0x00);                         // carol's key is revoked
  std::string altered = r.certification(bob(), 0x10);  // its class changed after signing
  altered[5] = 0x11;
  r.raw(altered).trust(0x00);
  r.cert(bob(), 0x10, 0x00, OLD + 86400);                // before bob's key existed
  r.cert(dave, 0x10, 0x00);                              // dave's key only encrypts
  r.fake_cert(id_of(fake_key("Stranger")), 0x10, 0x00);  // not on the rings
  std::string newer = r.certification(bob(), 0x10);
  newer[3] = 9;  // a version this program does not know
  r.raw(newer).trust(0x00);
  r.key(bob(), 0x06).userid(bob().userid, 0x00);
  r.key(carol(), 0x06).compromise(carol()).userid(carol().userid, 0x00);
  r.key(dave, 0x06).userid(dave.userid, 0x00);
}

TEST(RingCheck, EveryResultReportedAndBadOnesRemoved) {
  temp_home home;
  home.write("secring.qex", "");
  check_ring(home.file("check.qex"));
  const std::string original = home.read("check.qex");
  const run_result r = qex(home, {"-kc", "*", "check.qex", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string want = expected("check_kc.txt");
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_THAT(r.out, HasSubstr("  KeyID    Trust     Validity  User ID\n"));
  EXPECT_TRUE(home.leftover_temps().empty());

  // The old ring is the backup; the new one lacks the five bad certifications and
  // their trust packets, and the good one is marked checked.
  const std::string bak = home.read("check.bak");
  const std::string now = home.read("check.qex");
  ASSERT_FALSE(bak.empty());
  const auto old_packets = test::split_packets(bak);
  const auto new_packets = test::split_packets(now);
  EXPECT_EQ(old_packets.size(), new_packets.size() + 10);
  std::size_t sigs = 0;
  for (std::size_t i = 0; i + 1 < new_packets.size(); ++i) {
    if ((new_packets[i].tag & 0x7C) == 0x08 && new_packets[i + 1].tag == 0xB0) {
      ++sigs;
      if (i == 3) {  // bob's good certification, right after Alice's user ID
        EXPECT_EQ(new_packets[i + 1].body[0] & 0x40, 0x40);
      }
    }
  }
  EXPECT_EQ(sigs, 2u);  // the good one and the stranger's, which cannot be checked
  EXPECT_EQ(test::split_packets(original).size(), old_packets.size());

  // Checked again, nothing is bad any more and nothing is asked.
  const run_result again = qex(home, {"-kc", "*", "check.qex", BATCH});
  EXPECT_EQ(again.exit_code, 0) << again.describe();
  EXPECT_THAT(again.out, Not(HasSubstr("Remove bad signatures")));
  EXPECT_THAT(again.out, Not(HasSubstr("****")));
}

TEST(RingCheck, BadCertificationsKeptWhenTheUserSaysNo) {
  temp_home home;
  home.write("secring.qex", "");
  check_ring(home.file("check.qex"));
  const run_result r = qex(home, {"-kc", "*", "check.qex"}, {}, "n\nn\n");
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Remove bad signatures (Y/n)? "));
  EXPECT_FALSE(home.exists("check.bak"));
  // Only the checked bit of the good certification changed, in place.
  const std::string now = home.read("check.qex");
  std::string original = now;
  check_ring(home.file("fresh.qex"));
  original = home.read("fresh.qex");
  ASSERT_EQ(now.size(), original.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    differing += now[i] != original[i] ? 1 : 0;
  }
  EXPECT_EQ(differing, 1u);
  EXPECT_TRUE(home.leftover_temps().empty());
}

// Checking one user's key checks only its certifications, and no maintenance follows.
TEST(RingCheck, OneUserIdOnly) {
  temp_home home;
  home.write("secring.qex", "");
  check_ring(home.file("check.qex"));
  const auto before = home.snapshot();
  const run_result r = qex(home, {"-kc", "carol", "check.qex", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(", looking for user ID \"carol\".\n"));
  EXPECT_THAT(r.out, HasSubstr("com!      8F8E40A9 1992/03/08 Carol <carol@example.org>\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Alice")));
  EXPECT_THAT(r.out, Not(HasSubstr("Remove bad signatures")));
  EXPECT_THAT(r.out, Not(HasSubstr("  KeyID    Trust")));
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

// ---- trust maintenance ----------------------------------------------------------------

// alice is the user's own key; bob is completely and carol marginally trusted; the
// stranger is not on the ring. Every certification is verified already.
void trust_ring(const temp_home& home) {
  const test_key dave = fixed_key("dave", "Dave <dave@example.org>", OLD);
  test::write_secret_ring(home.file("secring.qex"), {alice()});
  ring_builder r(home.file("pubring.qex"));
  r.key(alice(), 0x87).userid(alice().userid, 0x03);
  r.key(bob(), 0x06).userid(bob().userid, 0x00).cert(alice(), 0x10, 0x40);
  r.key(carol(), 0x05).userid(carol().userid, 0x00).cert(bob(), 0x10, 0x40);
  r.userid("Carol Second <carol2@example.org>", 0x00)
      .fake_cert(id_of(fake_key("Stranger")), 0x10, 0x00);
  r.key(dave, 0x00).userid(dave.userid, 0x00).cert(carol(), 0x10, 0x40);
}

TEST(Maintenance, CheckListsTheTrustTableAndChangesNothing) {
  temp_home home;
  trust_ring(home);
  const auto before = home.snapshot();
  run_result r = qex(home, {"-km"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, expected("maint_km.txt"));
  EXPECT_EQ(home.snapshot(), before);
  // With -c the passes are shown at work.
  r = qex(home, {"-kmc"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("\nPass 1: Looking for the \"ultimately-trusted\" keys...\n"
                               "* E25F1073  Alice <alice@example.org>\n"
                               "\nPass 2: Tracing signature chains...\n"
                               "* Alice <alice@example.org>\n"
                               "  > Bob <bob@example.org> (SIGN)\n"
                               "    > Carol <carol@example.org>\n"
                               "      > Dave <dave@example.org>\n"));
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(Maintenance, RingCheckUpdatesTheRingInBatchMode) {
  temp_home home;
  trust_ring(home);
  const run_result r = qex(home, {"-kc", BATCH});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("6 \"trust parameter(s)\" changed.\n"
                               "Update public keyring '" +
                               home.file("pubring.qex") + "' (Y/n)? "));
  EXPECT_TRUE(home.exists("pubring.bak"));
  // Now the check finds nothing to change.
  const run_result again = qex(home, {"-km"});
  EXPECT_EQ(again.exit_code, 0) << again.describe();
  EXPECT_THAT(again.out, Not(HasSubstr("changed")));
  EXPECT_THAT(again.out, HasSubstr("  38FFFFAD undefined marginal  Dave <dave@example.org>\n"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

// Under -m the trust table is collected and paged, and shown before a question is asked:
// the question itself never goes into the diversion.
TEST(Maintenance, PagedTableComesBeforeTheQuestion) {
  temp_home home;
  trust_ring(home);
  test::pty_session s(home, {.args = {"-kc", "-m"}, .env = {{"PAGER", "cat"}}});
  ASSERT_TRUE(s.expect("Just a moment...", PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.expect("  KeyID    Trust     Validity  User ID\n", PTY_WAIT_MS));
  ASSERT_TRUE(s.expect("6 \"trust parameter(s)\" changed.\n", PTY_WAIT_MS));
  ASSERT_TRUE(
      s.expect("Update public keyring '" + home.file("pubring.qex") + "' (Y/n)? ", PTY_WAIT_MS))
      << s.transcript();
  s.line("n");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
  EXPECT_FALSE(home.exists("pubring.bak"));
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(Maintenance, QuestionsAboutNewIntroducers) {
  temp_home home;
  // alice is the user's own key and has certified bob, whose trust is not known yet.
  test::write_secret_ring(home.file("secring.qex"), {alice()});
  ring_builder r(home.file("pubring.qex"));
  r.key(alice(), 0x87).userid(alice().userid, 0x03);
  r.key(bob(), 0x00).userid(bob().userid, 0x00).cert(alice(), 0x10, 0x40);

  // Check mode cannot ask: the question is counted.
  run_result km = qex(home, {"-km"});
  EXPECT_EQ(km.exit_code, 0) << km.describe();
  EXPECT_THAT(km.out, HasSubstr("\n1 \"trust parameter(s)\" need to be changed.\n"));

  const auto before_check = home.snapshot();
  test::pty_session s(home, {.args = {"-kc"}});
  ASSERT_TRUE(s.expect("1 \"trust parameter(s)\" need to be changed.\n", PTY_WAIT_MS))
      << s.transcript();
  ASSERT_TRUE(s.expect("Continue with '" + home.file("pubring.qex") + "' (Y/n)? ", PTY_WAIT_MS));
  s.line("y");
  ASSERT_TRUE(
      s.expect("\nWould you trust \"Bob <bob@example.org> (SIGN)\"\n"
               "to act as an introducer and certify other people's public keys to "
               "you?\n(1=I don't know. 2=No. 3=Usually. 4=Yes, always.) ? ",
               PTY_WAIT_MS));
  s.line("3");
  ASSERT_TRUE(
      s.expect("Update public keyring '" + home.file("pubring.qex") + "' (Y/n)? ", PTY_WAIT_MS));
  s.line("y");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
  EXPECT_NE(home.snapshot(), before_check);
  const auto packets = test::split_packets(home.read("pubring.qex"));
  // bob's key packet, then its trust: marginal.
  ASSERT_GT(packets.size(), 5u);
  EXPECT_EQ(static_cast<std::uint8_t>(packets[5].body[0]), 0x05);
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(Maintenance, FailuresEndWithTheirCodeAndKeepTheRing) {
  temp_home home;
  trust_ring(home);
  std::string ring = home.read("pubring.qex");
  // D's user ID loses its trust packet (the last 3 bytes before D's certification).
  const auto packets = test::split_packets(ring);
  const std::size_t cut = packets[packets.size() - 3].offset;
  ring.erase(cut, 3);
  home.write("pubring.qex", ring);
  struct fail_case {
    std::vector<std::string> args;
    int code;
    const char* said;
  };
  // A ring without certifications, whose check finds nothing to remove, and whose user
  // ID lacks its trust packet.
  ring_builder(home.file("plain.qex")).key(alice(), 0x06).bare_userid(alice().userid);
  const auto before = home.snapshot();
  const std::vector<fail_case> cases = {
      {{"-km"}, 17, "Maintenance pass error."},
      {{"-kc", "*", "plain.qex", BATCH}, 17, "Maintenance pass error."},
      {{"-km", "secring.qex"}, 17, "is not a public keyring"},
      {{"-kc", "*", "missing.qex", BATCH}, 17, "Keyring check error."},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const run_result r = qex(home, c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(c.said));
    EXPECT_EQ(home.snapshot(), before);
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

}  // namespace
}  // namespace qex
