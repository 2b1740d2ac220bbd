// Editing, disabling and revoking keys, in-process: where a new user ID goes on each
// ring and that it is certified, the secret key rewritten under a new pass phrase (or in
// clear) with nothing else changed, the trust bytes written in place, the owner-trust
// edit for keys without a secret key, and the disabled mark switched both ways.

#include "keycmd/keyedit.h"

#include <string>

#include "keycmd/key_commands_fixture.h"
#include "keys/lookup.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";

// Shared ground for the tests below: both rings are built on disk, and the commands read their
// answers from a string. The expected pictures spell a ring as its packets in order, with a trust
// byte as a bare hex number, so "pub(bob) 06" is Bob's key followed by trust byte 0x06.
class Editing : public key_commands_test {
 protected:
  void SetUp() override {
    key_commands_test::SetUp();
    // With batch mode off the commands ask their questions, so the piped answers must match them
    // in order, one line each.
    mutable_settings().batchmode = false;
    alice = known("alice", ALICE);
    bob = known("bob", BOB);
    carol = known("carol", CAROL);
    build(0x87, 0x06);
    // Carol's key goes in first so that Alice's is not at the start of the secret ring: an edit
    // then has packets in front of it that must survive.
    append_secret(settings.secring, carol, pass_of(carol));
    append_secret(settings.secring, alice, pass_of(alice));
  }
  // Alice's own key and Bob's, with the owner trust bytes given.
  void build(std::uint8_t alice_trust, std::uint8_t bob_trust) {
    // A test may call build() again after SetUp() to get other trust bytes. The ring is then
    // replaced, not extended, and the two saved copies are taken anew, so later comparisons refer
    // to the ring the command really met.
    ring_builder r(settings.pubring);
    r.key(alice, alice_trust).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
    r.key(bob, bob_trust).userid(BOB, 0x03).cert(alice, 0x10, 0xC7);
    public_before = read_string(settings.pubring);
    public_picture = pub();
  }
  int edit(const std::string& userid, const std::string& answers) {
    piped_console keys(answers);
    return edit_key_command(userid, settings.pubring);
  }
  int disable(const std::string& userid, const std::string& answers) {
    piped_console keys(answers);
    return disable_key_command(userid, settings.pubring);
  }
  // 0 when Alice's secret key opens with the pass phrase (empty: none tried).
  int unlock_alice_with(const std::string& pass) {
    // Starting from an empty list makes the given pass phrase the one candidate; nothing left from
    // before can open the key.
    run.env_pass_list.clear();
    if (!pass.empty()) {
      pass_hash_entry entry;
      hash_pass_phrase(pass.data(), pass.size(), entry.hash);
      run.env_pass_list.push_back(entry);
    }
    const bool batch = settings.batchmode;
    // Batch mode is on for this one call, so that a wrong pass phrase ends in an error code
    // instead of a question. The test's own setting is put back afterwards.
    mutable_settings().batchmode = true;
    const key_id id = id_of(alice);
    big_integer n{}, e{}, d{}, p{}, q{}, u{};
    const int rc =
        unlock_secret_key(FIND_ONCE, settings.secring, &id, nullptr, nullptr, nullptr, nullptr,
                          nullptr, n.data(), e.data(), d.data(), p.data(), q.data(), u.data());
    mutable_settings().batchmode = batch;
    // Unlike batch mode, the list is emptied and not restored, so call this after the command
    // under test, not before it.
    run.env_pass_list.clear();
    return rc;
  }
  // The cipher byte of Alice's secret key packet: 1 enciphered, 0 in clear.
  int alice_cipher_byte() {
    const key_id id = id_of(alice);
    for (const ring_packet& p : ring_packets(read_string(settings.secring))) {
      if (p.tag == 0x95 && public_key_of(p).key_id == std::string(id.begin(), id.end())) {
        // The cipher byte stands right behind the public exponent, so its offset comes from
        // parsing the packet. The cast keeps a byte such as 0xFF from becoming -1, the result for
        // a key that is not found.
        return static_cast<std::uint8_t>(p.body[public_key_of(p).after_e]);
      }
    }
    return -1;
  }

  test_key alice, bob, carol;
  std::string public_before;
  std::string public_picture;
};

// Holds for build() with 0x06 as Bob's trust; tests that change his trust byte spell his part out
// themselves.
const std::string BOB_PART = "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7";

struct new_userid_case {
  const char* name;
  std::string primary_answer;
  std::string public_after;
  std::string secret_after;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the struct's bytes.
void PrintTo(const new_userid_case& c, std::ostream* os) {
  *os << c.name;
}

class NewUserId : public Editing, public ::testing::WithParamInterface<new_userid_case> {};

TEST_P(NewUserId, GoesToBothRingsCertifiedByTheKey) {
  const new_userid_case& c = GetParam();
  const std::string secret_before = read_string(settings.secring);
  // Supplies the pass phrase beforehand. Without it the first answers would be used up as pass
  // phrases, as happens on purpose in the test with three wrong ones.
  remember(alice);
  // The answers are: y to add a user ID, its text, whether it becomes the primary one, and n to
  // keep the pass phrase. The streamed messages() is evaluated only if the assertion fails.
  ASSERT_EQ(edit("alice", "y\nAlice at home\n" + c.primary_answer + "\nn\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said,
              HasSubstr("\nEditing userid \"alice\" in key ring: '" + settings.pubring + "'.\n"));
  EXPECT_THAT(said, HasSubstr("\nCurrent user ID: " + ALICE));
  EXPECT_THAT(said, HasSubstr("\nSecret key ring updated...\n"));
  EXPECT_THAT(said, HasSubstr("Key signature certificate added."));
  EXPECT_THAT(said, HasSubstr("Public key ring updated.\n"));
  EXPECT_EQ(pub(), c.public_after + " " + BOB_PART);
  // On the secret ring the new user ID goes in front whichever answer was given, and without a
  // certificate.
  EXPECT_EQ(sec(), "sec(carol) uid(Carol <carol@example.org>) " + c.secret_after);
  // One backup of each ring, from before the command.
  EXPECT_EQ(read_string(path("pubring.bak")), public_before);
  EXPECT_EQ(read_string(path("secring.bak")), secret_before);
  EXPECT_EQ(unlock_alice_with(pass_of(alice)), 0);
  expect_no_temps();
}

// With "n" the new user ID goes behind the old one's certificate and trust byte, not directly
// behind the old user ID, where it would cut that ID off from its certificate. With "y" it goes
// straight behind the key's trust byte 87.
INSTANTIATE_TEST_SUITE_P(
    Answers, NewUserId,
    ::testing::Values(
        new_userid_case{"AfterTheMatchedUserId", "n",
                        "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
                        "uid(Alice at home) 03 sig10(alice) C7",
                        "sec(alice) uid(Alice at home) uid(Alice <alice@example.org>)"},
        new_userid_case{"AsThePrimaryUserId", "y",
                        "pub(alice) 87 uid(Alice at home) 03 sig10(alice) C7 "
                        "uid(Alice <alice@example.org>) 03 sig10(alice) C7",
                        "sec(alice) uid(Alice at home) uid(Alice <alice@example.org>)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Editing, ANewPassPhraseReplacesTheOldOneOnTheSecretRingAlone) {
  const std::string secret_before = read_string(settings.secring);
  remember(alice);
  // Here n declines a new user ID, y asks for a new pass phrase, and the phrase is typed twice.
  ASSERT_EQ(edit("alice", "n\ny\nnew words\nnew words\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said,
              HasSubstr("\nSecret key ring updated...\n(No need to update public key ring)\n"));
  EXPECT_EQ(alice_cipher_byte(), 1);
  EXPECT_EQ(unlock_alice_with("new words"), 0);
  EXPECT_NE(unlock_alice_with(pass_of(alice)), 0);
  // The key keeps its place and its user ID; Carol's key is untouched.
  EXPECT_EQ(sec(),
            "sec(carol) uid(Carol <carol@example.org>) sec(alice) uid(Alice <alice@example.org>)");
  const auto before = ring_packets(secret_before);
  const auto after = ring_packets(read_string(settings.secring));
  // Packet 0 is Carol's secret key. Comparing bytes catches a rewrite that the picture, which
  // shows just names and order, would miss.
  EXPECT_EQ(after[0].bytes, before[0].bytes);
  EXPECT_EQ(read_string(path("secring.bak")), secret_before);
  EXPECT_EQ(read_string(settings.pubring), public_before);
  EXPECT_FALSE(file_exists(path("pubring.bak")));
  expect_no_temps();
}

TEST_F(Editing, AnEmptyNewPassPhraseStoresTheKeyInClear) {
  remember(alice);
  // The two empty lines are the new pass phrase and its repetition.
  ASSERT_EQ(edit("alice", "n\ny\n\n\n"), 0) << messages();
  EXPECT_EQ(alice_cipher_byte(), 0);
  EXPECT_EQ(unlock_alice_with(""), 0);
  EXPECT_THAT(messages(), HasSubstr("This RSA secret key is not protected by a passphrase."));
}

TEST_F(Editing, AKeyStoredInClearLeavesNoBackupOfItselfOnceProtected) {
  // Drops the keys added by SetUp(), so that Alice's copy in clear is the whole ring.
  write_string(settings.secring, "");
  append_secret(settings.secring, alice, "");
  // No remember() is needed: a key in clear asks for no pass phrase, so the first answer already
  // goes to the user ID question.
  ASSERT_EQ(edit("alice", "n\ny\nnew words\nnew words\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nThe backup '" + path("secring.bak") +
                                    "' held the secret key without a pass phrase: it has been "
                                    "wiped.\n"));
  // A backup left here would keep an unprotected copy of the key beside the protected one and
  // defeat the new pass phrase.
  EXPECT_FALSE(file_exists(path("secring.bak")));
  EXPECT_EQ(alice_cipher_byte(), 1);
  EXPECT_EQ(unlock_alice_with("new words"), 0);
  expect_no_temps();
}

TEST_F(Editing, NoAnswerYesChangesNothing) {
  const std::string secret_before = read_string(settings.secring);
  remember(alice);
  ASSERT_EQ(edit("alice", "n\nn\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("(No changes will be made.)\n"));
  EXPECT_EQ(read_string(settings.pubring), public_before);
  EXPECT_EQ(read_string(settings.secring), secret_before);
  EXPECT_FALSE(file_exists(path("pubring.bak")));
  EXPECT_FALSE(file_exists(path("secring.bak")));
}

TEST_F(Editing, TheUltimateTrustIsWrittenInPlaceAtOnce) {
  // Below ultimate trust, Alice's own key brings up one more question ahead of the others. At 0x87
  // it is not asked, which is why the other edits answer the user ID question first.
  build(0x06, 0x06);
  remember(alice);
  ASSERT_EQ(edit("alice", "y\nn\nn\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nUse this key as an ultimately-trusted introducer (y/N)? "));
  // The yes turns 0x06 into 0x87: the low three bits go from 6 to 7 and bit 0x80 is set. It is
  // kept although both later questions were answered with n.
  EXPECT_EQ(pub(), "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 " + BOB_PART);
  EXPECT_FALSE(file_exists(path("pubring.bak")));
}

TEST_F(Editing, ASecretRingIsRefusedForThePublicRing) {
  remember(alice);
  // The command is called directly because edit() always passes the public ring.
  piped_console keys("n\nn\n");
  ASSERT_EQ(edit_key_command("alice", settings.secring), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nThis operation may not be performed on a secret keyring.\n"
                              "Defaulting to public keyring."));
  EXPECT_THAT(said, HasSubstr("in key ring: '" + settings.pubring + "'."));
}

struct trust_case {
  const char* name;
  std::uint8_t before;
  std::string answer;
  std::string message;
  std::string after;  // Bob's trust byte afterwards
};

void PrintTo(const trust_case& c, std::ostream* os) {
  *os << c.name;
}

class OwnerTrustEdit : public Editing, public ::testing::WithParamInterface<trust_case> {};

TEST_P(OwnerTrustEdit, ForAKeyWithoutItsSecretKey) {
  const trust_case& c = GetParam();
  build(0x87, c.before);
  // Bob has no key on the secret ring, so no pass phrase is asked for and a single answer is
  // enough.
  ASSERT_EQ(edit("bob", c.answer + "\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nNo secret key available.  Editing public key trust parameter.\n"));
  EXPECT_THAT(said, HasSubstr("Current trust for this key's owner is: "));
  EXPECT_THAT(said, HasSubstr(c.message));
  EXPECT_EQ(pub(), "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 pub(bob) " +
                       c.after + " uid(Bob <bob@example.org>) 03 sig10(alice) C7");
  EXPECT_FALSE(file_exists(path("pubring.bak")));
}

// Answers 1 to 4 set the low three bits to 1, 2, 5 and 6 and leave the rest of the byte alone. For
// 0x41 and answer 3, bit 0x40 stays and the low bits go from 1 to 5, giving 0x45.
INSTANTIATE_TEST_SUITE_P(
    Answers, OwnerTrustEdit,
    ::testing::Values(trust_case{"Unknown", 0x00, "1", "is: undefined\n", "01"},
                      trust_case{"Untrusted", 0x05, "2", "is: marginal\n", "02"},
                      trust_case{"MarginalKeepsTheOtherBits", 0x41, "3", "Public key ring updated.",
                                 "45"},
                      trust_case{"Complete", 0x02, "4", "Public key ring updated.", "06"},
                      trust_case{"TheSameAnswerWritesNothing", 0x06, "4", "is: complete\n", "06"},
                      trust_case{"AnUnclearAnswerKeepsIt", 0x05, "x", "is: marginal\n", "05"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Editing, AWrongPassPhraseThreeTimesLeadsToTheOwnerTrustEdit) {
  // Without remember(), the first three lines are taken as pass phrases and the fourth answers the
  // trust question.
  ASSERT_EQ(edit("alice", "one\ntwo\nthree\n1\n"), 0) << messages();
  const std::string said = messages();
  std::size_t bad = 0;
  for (auto at = said.find("Bad pass phrase."); at != std::string::npos;
       at = said.find("Bad pass phrase.", at + 1)) {
    ++bad;
  }
  EXPECT_EQ(bad, 3u);
  EXPECT_THAT(said, HasSubstr("No secret key available.  Editing public key trust parameter."));
  // Answer 1 replaces the low bits of 0x87 and leaves bit 0x80, hence 0x81.
  EXPECT_THAT(pub(), HasSubstr("pub(alice) 81 "));
}

// ---- disabling and revoking ----------------------------------------------------------------

TEST_F(Editing, DisablingTwiceEnablesAgain) {
  ASSERT_EQ(disable("bob", "y\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nDisable this key (y/N)? "));
  // The disabled mark is bit 0x20, so 0x06 becomes 0x26; enabling clears it and brings back the
  // picture as built.
  EXPECT_THAT(pub(), HasSubstr("pub(bob) 26 "));
  ASSERT_EQ(disable("bob", "y\n"), 0) << messages();
  EXPECT_THAT(
      messages(),
      HasSubstr("\nKey is already disabled.\nDo you want to enable this key again (y/N)? "));
  EXPECT_EQ(pub(), public_picture);
  EXPECT_FALSE(file_exists(path("pubring.bak")));
  // Declining returns -1, the same code as a refusal, with the ring unchanged.
  EXPECT_EQ(disable("bob", "n\n"), -1);
  EXPECT_EQ(pub(), public_picture);
}

TEST_F(Editing, TheOwnerIsOfferedTheRevocationFirst) {
  remember(alice);
  ASSERT_EQ(disable("alice", "y\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("by issuing a secret key compromise certificate\nfor \"" +
                                    ALICE + "\" (y/N)? "));
  // The certificate goes behind the key's trust byte and before the first user ID, since it
  // concerns the whole key. Inserting a packet leaves a backup, whereas switching the disabled
  // mark does not.
  EXPECT_EQ(pub(), "pub(alice) 87 sig20(alice) uid(Alice <alice@example.org>) 03 sig10(alice) C7 " +
                       BOB_PART);
  EXPECT_EQ(read_string(path("pubring.bak")), public_before);
}

TEST_F(Editing, TheOwnerMayDisableInstead) {
  // No remember() here: n turns down the revocation and y disables the key, which takes no pass
  // phrase. The trust byte goes from 0x87 to 0xA7.
  ASSERT_EQ(disable("alice", "n\ny\n"), 0) << messages();
  EXPECT_THAT(pub(), HasSubstr("pub(alice) A7 uid("));
  EXPECT_THAT(pub(), Not(HasSubstr("sig20")));
}

TEST_F(Editing, OnlyKeysOnAPublicRingCanBeDisabled) {
  piped_console keys("n\n");
  EXPECT_EQ(disable_key_command("carol", settings.secring), -1);
  EXPECT_THAT(messages(), HasSubstr("\n\aFile '" + settings.secring +
                                    "' is not a public keyring.\nYou can only disable keys on your "
                                    "public keyring.\n"));
}

}  // namespace
}  // namespace qex::test
