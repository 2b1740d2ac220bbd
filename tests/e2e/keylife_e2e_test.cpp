// The life of two keys, typed at a terminal as a user would: made in one home, extracted
// armored, added to a second home and certified there, listed and checked, their pass
// phrase changed, one revoked (and the revocation carried to the second home, where
// encryption to it is then refused), a user ID removed, a key removed from both rings.
// After every step both rings of both homes read back packet by packet and -kc finds
// nothing to complain about.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/keystrokes.h"
#include "support/ring_packets.h"

namespace qex {
namespace {

using test::pty_session;
using test::ring_packet;
using test::ring_packets;
using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

// Key generation and the first use of a key are slow under the sanitizers.
constexpr int SLOW_MS = 300000;
const std::string ALICE = "Alice <alice@example.org>";
const std::string ALICE_WORK = "Alice at work <alice@work.example>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";
const std::string LETTER = "Dear Alice,\nthe keys work.\n";

// The 8 hex digits of the key whose primary user ID is userid on the ring, or "".
std::string key_id_of(const std::string& ring, const std::string& userid) {
  const auto p = ring_packets(ring);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].tag != 0x99 && p[i].tag != 0x95) {
      continue;
    }
    for (std::size_t j = i + 1; j < p.size() && p[j].tag != 0x99 && p[j].tag != 0x95; ++j) {
      if (p[j].tag == 0xB4) {
        if (p[j].body != userid) {
          break;
        }
        const std::string id = test::public_key_of(p[i]).key_id;
        char text[9];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", static_cast<std::uint8_t>(id[4]),
                      static_cast<std::uint8_t>(id[5]), static_cast<std::uint8_t>(id[6]),
                      static_cast<std::uint8_t>(id[7]));
        return text;
      }
    }
  }
  return "";
}

// The user IDs on the ring, in ring order.
std::vector<std::string> userids_of(const std::string& ring) {
  std::vector<std::string> ids;
  for (const ring_packet& p : ring_packets(ring)) {
    if (p.tag == 0xB4) {
      ids.push_back(p.body);
    }
  }
  return ids;
}

// Both rings of the home read back whole, and the check of the public ring finds no bad
// certification.
void expect_sound(const temp_home& home, const std::string& step) {
  SCOPED_TRACE(step);
  for (const char* ring : {"pubring.qex", "secring.qex"}) {
    if (home.exists(ring)) {
      std::size_t bytes = 0;
      for (const ring_packet& p : ring_packets(home.read(ring))) {
        bytes += p.bytes.size();
      }
      EXPECT_EQ(bytes, home.read(ring).size()) << ring;
    }
  }
  const run_result r = run_qex(home, {.args = {"-kc", "+batchmode"}, .timeout_seconds = 120});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Checking signatures..."));
  EXPECT_THAT(r.out, Not(HasSubstr("Remove bad signatures"))) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("****"))) << r.out;
}

void generate(const temp_home& home, const std::string& userid, const std::string& pass) {
  pty_session s(home, {.args = {"-kg", "512"}, .timeout_seconds = SLOW_MS / 1000});
  ASSERT_TRUE(s.expect("Enter a user ID for your public key: \n"));
  s.line(userid);
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line(pass);
  ASSERT_TRUE(s.expect("Enter same pass phrase again: "));
  s.line(pass);
  ASSERT_TRUE(s.expect("until you hear the beep:\n"));
  ASSERT_TRUE(test::type_through_key_generation(s, SLOW_MS)) << s.transcript();
  ASSERT_EQ(s.wait(SLOW_MS), 0) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr("Key generation completed."));
}

// Answers the questions of certifying a key: yes, the identity level, the pass phrase.
void certify_answers(pty_session& s, const std::string& pass) {
  ASSERT_TRUE(s.expect("above user ID (y/N)? "));
  s.line("y");
  ASSERT_TRUE(s.expect("3) Heavy-duty identification efforts, photo ID, direct contact...\n"));
  s.line("2");
  ASSERT_TRUE(s.expect("Enter pass phrase: "));
  s.line(pass);
  ASSERT_TRUE(s.expect("Key signature certificate added."));
}

TEST(KeyLifeCycle, TwoKeysFromMakingToRemoval) {
  temp_home first;
  temp_home second;
  first.seed();
  second.seed();

  // Two keys made in the first home.
  generate(first, ALICE, "alice pass");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  generate(first, BOB, "bob pass");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expect_sound(first, "generated");
  const std::string alice_id = key_id_of(first.read("pubring.qex"), ALICE);
  const std::string bob_id = key_id_of(first.read("pubring.qex"), BOB);
  ASSERT_EQ(alice_id.size(), 8u);
  ASSERT_EQ(bob_id.size(), 8u);

  // Each extracted armored: a listing before the key block, no binary key file.
  for (const auto& [who, file] : {std::pair{ALICE, "alice"}, std::pair{BOB, "bob"}}) {
    pty_session s(first, {.args = {"-kxa", who, file}});
    EXPECT_EQ(s.wait(), 0) << s.transcript();
    EXPECT_THAT(s.transcript(),
                HasSubstr(std::string("Key extracted to file '") + file + ".asc'."));
    const std::string armored = first.read(std::string(file) + ".asc");
    EXPECT_THAT(armored, HasSubstr(who + "\n\n-----BEGIN QEX PUBLIC KEY BLOCK-----\n"));
    EXPECT_FALSE(first.exists(std::string(file) + ".qex"));
    second.write(std::string(file) + ".asc", armored);
  }

  // The second home has a key of its own; the two keys are added there, and the first
  // one certified on the way.
  {
    const run_result r = run_qex(second, {.args = {"-kg", "512", "-u", CAROL},
                                          .stdin_data = "carol pass\ncarol pass\n",
                                          .timeout_seconds = SLOW_MS / 1000});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
  }
  const std::string second_before = second.read("pubring.qex");
  {
    pty_session s(second, {.args = {"-ka", "alice.asc"}, .timeout_seconds = SLOW_MS / 1000});
    ASSERT_TRUE(s.expect("Looking for new keys...\n"));
    ASSERT_TRUE(s.expect(alice_id));
    ASSERT_TRUE(s.expect("   1 new key(s)\n"));
    ASSERT_TRUE(s.expect("Do you want to certify any of these keys yourself (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Do you want to certify this key yourself (y/N)? "));
    s.line("y");
    certify_answers(s, "carol pass");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Alice's key is now valid through Carol's certification; whether she may certify
    // others is asked.
    ASSERT_TRUE(s.expect("to act as an introducer and certify other people's public keys"));
    s.line("2");
    EXPECT_EQ(s.wait(SLOW_MS), 0) << s.transcript();
  }
  EXPECT_EQ(second.read("pubring.bak"), second_before);
  {
    pty_session s(second, {.args = {"-ka", "bob.asc"}});
    ASSERT_TRUE(s.expect("Do you want to certify any of these keys yourself (y/N)? "));
    s.line("n");
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  EXPECT_EQ(userids_of(second.read("pubring.qex")), (std::vector<std::string>{BOB, ALICE, CAROL}));
  expect_sound(second, "added");

  // Listed with the certification, and the trust the second home has in each.
  {
    const run_result r = run_qex(second, {.args = {"-kvv"}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("3 matching keys found."));
    EXPECT_THAT(r.out, HasSubstr("sig+      " + key_id_of(second.read("pubring.qex"), CAROL) +
                                 "             " + CAROL + "\n"));
    const run_result m = run_qex(second, {.args = {"-km"}});
    EXPECT_EQ(m.exit_code, 0) << m.describe();
    EXPECT_THAT(m.out, HasSubstr("  " + alice_id + " untrusted complete  " + ALICE));
    EXPECT_THAT(m.out, HasSubstr("  " + bob_id + " undefined undefined " + BOB));
  }

  // Alice changes her pass phrase; a letter the second home encrypts to her opens with
  // the new one only.
  {
    pty_session s(first, {.args = {"-ke", "alice"}});
    ASSERT_TRUE(s.expect("Enter pass phrase: "));
    s.line("alice pass");
    ASSERT_TRUE(s.expect("Do you want to add a new user ID (y/N)? "));
    s.line("n");
    ASSERT_TRUE(s.expect("Do you want to change your pass phrase (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Enter pass phrase: "));
    s.line("alice new pass");
    ASSERT_TRUE(s.expect("Enter same pass phrase again: "));
    s.line("alice new pass");
    ASSERT_TRUE(s.expect("Secret key ring updated..."));
    ASSERT_TRUE(s.expect("(No need to update public key ring)"));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
    EXPECT_THAT(s.transcript(), Not(HasSubstr("alice new pass")));
  }
  {
    // Alice's secret key packet is new (enciphered afresh), Bob's as it was, in the same
    // order with the same user IDs.
    const auto now = ring_packets(first.read("secring.qex"));
    const auto before = ring_packets(first.read("secring.bak"));
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      const bool alice_key = now[i].tag == 0x95 && i + 1 < now.size() && now[i + 1].body == ALICE;
      EXPECT_EQ(now[i].bytes == before[i].bytes, !alice_key) << i;
    }
  }
  expect_sound(first, "pass phrase changed");
  second.write("letter.txt", LETTER);
  {
    const run_result r = run_qex(second, {.args = {"-e", "letter.txt", "alice", "+batchmode"}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    first.write("letter.qex", second.read("letter.qex"));
  }
  {
    const run_result old_pass = run_qex(
        first, {.args = {"letter.qex", "-o", "back.txt", "+batchmode", "-z", "alice pass"}});
    EXPECT_EQ(old_pass.exit_code, 31) << old_pass.describe();
    EXPECT_FALSE(first.exists("back.txt"));
    // Not in batch mode, where a letter without a good signature ends with exit code 1.
    const run_result new_pass =
        run_qex(first, {.args = {"letter.qex", "-o", "back.txt", "-z", "alice new pass"}});
    EXPECT_EQ(new_pass.exit_code, 0) << new_pass.describe();
    EXPECT_EQ(first.read("back.txt"), LETTER);
  }

  // Bob revokes his key; the revocation is carried to the second home, where encryption
  // to Bob is then refused.
  {
    pty_session s(first, {.args = {"-kd", "bob"}});
    ASSERT_TRUE(
        s.expect("by issuing a secret key compromise certificate\nfor \"" + BOB + "\" (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Enter pass phrase: "));
    s.line("bob pass");
    ASSERT_TRUE(s.expect("Key compromise certificate created."));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  expect_sound(first, "revoked");
  {
    const run_result x = run_qex(first, {.args = {"-kxa", "bob", "bob-revoked", "+batchmode"}});
    ASSERT_EQ(x.exit_code, 0) << x.describe();
    second.write("bob-revoked.asc", first.read("bob-revoked.asc"));
    pty_session s(second, {.args = {"-ka", "bob-revoked.asc"}});
    ASSERT_TRUE(s.expect("Key revocation certificate from \"" + BOB + "\"."));
    ASSERT_TRUE(s.expect("   1 new revocation(s)\n"));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  expect_sound(second, "revocation added");
  {
    const run_result r =
        run_qex(second, {.args = {"-e", "letter.txt", "bob", "+batchmode", "+force"}});
    EXPECT_EQ(r.exit_code, 21) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr("Sorry, this key has been revoked by its owner."));
  }

  // Alice gets a second user ID and then loses it again, on both rings.
  {
    pty_session s(first, {.args = {"-ke", "alice"}});
    ASSERT_TRUE(s.expect("Enter pass phrase: "));
    s.line("alice new pass");
    ASSERT_TRUE(s.expect("Do you want to add a new user ID (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Enter the new user ID: "));
    s.line(ALICE_WORK);
    ASSERT_TRUE(s.expect("Make this user ID the primary user ID for this key (y/N)? "));
    s.line("n");
    ASSERT_TRUE(s.expect("Do you want to change your pass phrase (y/N)? "));
    s.line("n");
    ASSERT_TRUE(s.expect("Public key ring updated."));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  EXPECT_EQ(userids_of(first.read("pubring.qex")),
            (std::vector<std::string>{BOB, ALICE, ALICE_WORK}));
  EXPECT_EQ(userids_of(first.read("secring.qex")),
            (std::vector<std::string>{BOB, ALICE_WORK, ALICE}));
  expect_sound(first, "user ID added");
  {
    pty_session s(first, {.args = {"-kr", "alice"}});
    ASSERT_TRUE(s.expect("Do you want to remove the whole key (y/N)? "));
    s.line("n");
    ASSERT_TRUE(s.expect("Remove \"" + ALICE + "\" (y/N)? "));
    s.line("n");
    ASSERT_TRUE(s.expect("Remove \"" + ALICE_WORK + "\" (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("User ID removed from key ring."));
    ASSERT_TRUE(s.expect("Do you also want to remove it from the secret keyring (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("User ID removed from key ring."));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  EXPECT_EQ(userids_of(first.read("pubring.qex")), (std::vector<std::string>{BOB, ALICE}));
  EXPECT_EQ(userids_of(first.read("secring.qex")), (std::vector<std::string>{BOB, ALICE}));
  expect_sound(first, "user ID removed");

  // Bob's key leaves both rings.
  {
    pty_session s(first, {.args = {"-kr", "bob"}});
    ASSERT_TRUE(s.expect("Are you sure you want this key removed (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Key removed from key ring."));
    ASSERT_TRUE(s.expect("Do you also want to remove it from the secret keyring (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Are you sure you want this key removed (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("Key removed from key ring."));
    EXPECT_EQ(s.wait(), 0) << s.transcript();
  }
  EXPECT_EQ(userids_of(first.read("pubring.qex")), (std::vector<std::string>{ALICE}));
  EXPECT_EQ(userids_of(first.read("secring.qex")), (std::vector<std::string>{ALICE}));
  EXPECT_EQ(key_id_of(first.read("pubring.qex"), ALICE), alice_id);
  expect_sound(first, "key removed");
}

}  // namespace
}  // namespace qex
