// Removing keys, user IDs and certifications, in-process: what each answer removes from
// the public and the secret ring, the key found on the secret ring by its ID, the trust
// computed again on the ring that is left, and every refusal leaving the rings as they
// were.

#include "keycmd/keyremove.h"

#include <string>
#include <vector>

#include "keycmd/key_commands_fixture.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests search by a part of these texts: "at work" occurs only in ALICE_WORK, while "alice"
// occurs in both of Alice's addresses.
const std::string ALICE = "Alice <alice@example.org>";
const std::string ALICE_WORK = "Alice at work <alice@work.example>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";
const std::string DAVE = "Dave <dave@example.org>";

// The user ID packet of text.
std::string userid_packet(const std::string& text) {
  // The length takes a single byte, so the text must be shorter than 256 bytes. ALICE_WORK has 34
  // characters and becomes 0xB4, 0x22 and then the text.
  return std::string{static_cast<char>(0xB4), static_cast<char>(text.size())} + text;
}

// Fills a public ring of three keys and a secret ring of two, and keeps a copy of the bytes of
// both. Tests that need another ring build it over the one from SetUp.
class Removing : public key_commands_test {
 protected:
  void SetUp() override {
    key_commands_test::SetUp();
    alice = known("alice", ALICE);
    bob = known("bob", BOB);
    carol = known("carol", CAROL);
    dave = known("dave", DAVE);
    // A builder starts its ring anew, so a test that makes another one on settings.pubring gets a
    // ring without these keys.
    ring_builder r(settings.pubring);
    r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
    r.userid(ALICE_WORK, 0x03).cert(alice, 0x10, 0xC7);
    r.key(bob, 0x06).userid(BOB, 0x03).cert(alice, 0x10, 0xC7);
    r.key(carol, 0x06).userid(CAROL, 0x03).cert(alice, 0x11, 0xC7);
    append_secret(settings.secring, alice, pass_of(alice));
    // This packet must come before Bob's key is appended: a user ID belongs to the key it follows,
    // and this one is to be the second user ID of Alice's secret key.
    append_string(settings.secring, userid_packet(ALICE_WORK));
    append_secret(settings.secring, bob, pass_of(bob));
    // Taken once both rings are complete. A test that changes a ring and then calls
    // expect_unchanged() has to take the copy again.
    public_before = read_string(settings.pubring);
    secret_before = read_string(settings.secring);
  }
  // Runs the command with the answers waiting on the console, one line for each question in the
  // order asked. The console object lives until the command has returned.
  int remove(const std::string& userid, const std::string& answers) {
    piped_console keys(answers);
    return remove_key_command(userid, settings.pubring, true);
  }
  // Here the answers go to the certifications of the user ID found, one line for each.
  int remove_signatures(const std::string& userid, const std::string& answers) {
    piped_console keys(answers);
    return remove_signatures_command(userid, settings.pubring);
  }
  // Comparing the bytes would not show a ring rewritten with the same contents, so the absence of
  // both backups is checked as well.
  void expect_unchanged() {
    EXPECT_EQ(read_string(settings.pubring), public_before);
    EXPECT_EQ(read_string(settings.secring), secret_before);
    EXPECT_FALSE(file_exists(path("pubring.bak")));
    EXPECT_FALSE(file_exists(path("secring.bak")));
    expect_no_temps();
  }

  // Dave's key is on neither ring after SetUp; the test of the computed trust puts it on the
  // public one.
  test_key alice, bob, carol, dave;
  std::string public_before;
  std::string secret_before;
};

// The picture of a ring names each packet and puts its trust byte after it in hex: key(alice,
// 0x87) reads "pub(alice) 87", and cert(alice, 0x10, 0xC7) reads "sig10(alice) C7". The part ends
// in a space so that another can follow it.
const std::string ALICE_PART =
    "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
    "uid(Alice at work <alice@work.example>) 03 sig10(alice) C7 ";
// Where Bob's key becomes the last on the ring, the tests cut off the final space with substr.
const std::string BOB_PART = "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7 ";
const std::string CAROL_PART = "pub(carol) 06 uid(Carol <carol@example.org>) 03 sig11(alice) C7";
// Packets of the secret ring have no trust bytes in the picture. These two parts have no space at
// the end, so the tests join them with one.
const std::string ALICE_SECRET =
    "sec(alice) uid(Alice <alice@example.org>) uid(Alice at work <alice@work.example>)";
const std::string BOB_SECRET = "sec(bob) uid(Bob <bob@example.org>)";

struct removal_case {
  const char* name;
  std::string userid;
  std::string answers;
  bool force;
  // Only a part of the output, looked for anywhere in what the command printed.
  std::string message;
  // The picture of the whole ring afterwards, so that changed trust bytes on the keys that stay
  // show up too.
  std::string public_after;
  std::string secret_after;
};

// GoogleTest finds this overload by the type's namespace and prints the case name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const removal_case& c, std::ostream* os) {
  *os << c.name;
}

class Removals : public Removing, public ::testing::WithParamInterface<removal_case> {};

TEST_P(Removals, TakeWhatTheAnswersChose) {
  const removal_case& c = GetParam();
  mutable_settings().batchmode = false;
  mutable_settings().force = c.force;
  ASSERT_EQ(remove(c.userid, c.answers), 0) << messages();
  // Kept in a variable because two checks look at the same output.
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nRemoving from key ring: '" + settings.pubring + "', userid \"" +
                              c.userid + "\".\n"));
  EXPECT_THAT(said, HasSubstr(c.message));
  EXPECT_EQ(pub(), c.public_after);
  EXPECT_EQ(sec(), c.secret_after);
  // The backup must hold the ring from before the command, even where trust bytes changed as well
  // as the packets removed.
  EXPECT_EQ(read_string(path("pubring.bak")), public_before);
  // Whether a secret backup is due follows from the picture: if the secret ring still has both
  // keys and all their user IDs, it was not rewritten and there must be no backup.
  if (sec() != ALICE_SECRET + " " + BOB_SECRET) {
    EXPECT_EQ(read_string(path("secring.bak")), secret_before);
  } else {
    EXPECT_FALSE(file_exists(path("secring.bak")));
  }
  expect_no_temps();
}

// The answers follow the questions. For "n, n, y, n" on Alice: not the whole key, not her first
// user ID, but the second, and not from the secret ring. Carol has no secret key, so a single yes
// is enough. Bob's secret key goes only after three: for the public key, for the secret ring and
// for a last question, where a no keeps the secret key although the public one is gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Removals,
    ::testing::Values(
        removal_case{"AKeyWithOneUserId", "carol", "y\n", false, "\nKey removed from key ring.\n",
                     ALICE_PART + BOB_PART.substr(0, BOB_PART.size() - 1),
                     ALICE_SECRET + " " + BOB_SECRET},
        removal_case{
            "UnderForceWithoutTheQuestion", "carol", "", true, "\nKey removed from key ring.\n",
            ALICE_PART + BOB_PART.substr(0, BOB_PART.size() - 1), ALICE_SECRET + " " + BOB_SECRET},
        removal_case{"TheWholeKeyOfSeveralUserIds", "alice", "y\nn\n", false,
                     "Key has more than one user ID.\nDo you want to remove the whole key (y/N)? ",
                     // Without Alice's key nothing is certified by a trusted key.
                     "pub(bob) 06 uid(Bob <bob@example.org>) 00 sig10(alice) 40 "
                     "pub(carol) 06 uid(Carol <carol@example.org>) 00 sig11(alice) 40",
                     ALICE_SECRET + " " + BOB_SECRET},
        removal_case{"OneOfSeveralUserIds", "alice", "n\nn\ny\nn\n", false,
                     "\nUser ID removed from key ring.\n",
                     "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 " + BOB_PART +
                         CAROL_PART,
                     ALICE_SECRET + " " + BOB_SECRET},
        removal_case{"OneUserIdFromBothRings", "alice", "n\nn\ny\ny\n", false,
                     "Key or user ID is also present in secret keyring.",
                     "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 " + BOB_PART +
                         CAROL_PART,
                     "sec(alice) uid(Alice <alice@example.org>) " + BOB_SECRET},
        removal_case{"AKeyFromBothRings", "bob", "y\ny\ny\n", false,
                     "Do you also want to remove it from the secret keyring (y/N)? ",
                     ALICE_PART + CAROL_PART, ALICE_SECRET},
        removal_case{"TheSecretKeyKeptAtTheLastQuestion", "bob", "y\ny\nn\n", false,
                     "Do you also want to remove it from the secret keyring (y/N)? ",
                     ALICE_PART + CAROL_PART, ALICE_SECRET + " " + BOB_SECRET}),
    [](const auto& info) { return std::string(info.param.name); });

// No rings are listed here, because a refusal has one outcome for both of them:
// expect_unchanged().
struct refusal_case {
  const char* name;
  std::string userid;
  std::string answers;
  std::string message;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class RemovalRefused : public Removing, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RemovalRefused, ChangesNothing) {
  const refusal_case& c = GetParam();
  mutable_settings().batchmode = false;
  EXPECT_EQ(remove(c.userid, c.answers), -1);
  EXPECT_THAT(messages(), HasSubstr(c.message));
  expect_unchanged();
}

// NoUserIdChosen needs three answers: no to the whole key, then no to each of Alice's two user
// IDs, after which the command reports that there are no more and gives up.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalRefused,
    ::testing::Values(
        refusal_case{"UnknownUserId", "nobody", "", "\n\aKey not found in key ring '"},
        refusal_case{"Declined", "bob", "n\n", "Are you sure you want this key removed (y/N)? "},
        refusal_case{"NoUserIdChosen", "alice", "n\nn\nn\n", "\nNo more user ID's\n"},
        refusal_case{"EmptyUserId", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A ring may end in a 0x1A byte, after which nothing is read: removing its last key
// keeps that end mark, so that what follows it does not become part of the ring.
TEST_F(Removing, TheLastKeyBeforeAnEndMarkGoesAndTheMarkStays) {
  // The space after \x99 also ends the escape. A hex escape takes in every hex digit that follows,
  // so text starting with a letter from a to f would be read as part of it.
  const std::string after_the_end = "\x1a\x99 bytes after the end of the ring";
  append_string(settings.pubring, after_the_end);
  mutable_settings().force = true;
  ASSERT_EQ(remove("carol", ""), 0) << messages();
  const std::string ring = read_string(settings.pubring);
  // Stops the test before the subtractions below, which are unsigned and would wrap round on a
  // ring shorter than the tail.
  ASSERT_GT(ring.size(), after_the_end.size());
  EXPECT_EQ(ring.substr(ring.size() - after_the_end.size()), after_the_end);
  // The part before the mark goes to a file of its own, so that its picture shows the ring alone.
  write_string(path("kept.qex"), ring.substr(0, ring.size() - after_the_end.size()));
  EXPECT_EQ(picture(path("kept.qex")), ALICE_PART + BOB_PART.substr(0, BOB_PART.size() - 1));
  expect_no_temps();
}

TEST_F(Removing, ADisabledKeyIsNotFoundByItsUserId) {
  ring_builder r(settings.pubring);
  // 0x26 is the 0x06 of the other tests with the bit 0x20 added, which marks the key as disabled.
  r.key(bob, 0x26).userid(BOB, 0x03);
  // The ring was built anew, so the copy from SetUp no longer describes it.
  public_before = read_string(settings.pubring);
  mutable_settings().force = true;
  EXPECT_EQ(remove("bob", ""), -1);
  EXPECT_THAT(messages(), HasSubstr("Key not found in key ring"));
  expect_unchanged();
}

TEST_F(Removing, TheSecretKeyIsFoundByItsKeyIdNotByItsUserId) {
  // Another secret key with Bob's user ID stands before his own.
  write_string(settings.secring, "");
  // The fake key comes first, so a search of the secret ring by user ID text would stop at it and
  // remove the wrong key.
  append_secret(settings.secring, fake_key(BOB), "");
  append_secret(settings.secring, bob, pass_of(bob));
  ring_builder r(settings.pubring);
  r.key(bob, 0x06).userid(BOB, 0x03);
  mutable_settings().force = true;
  mutable_settings().batchmode = false;
  // Under force the one answer goes to the question about the secret ring; without it, removing
  // Bob from both rings takes three.
  ASSERT_EQ(remove("bob", "y\n"), 0) << messages();
  EXPECT_EQ(pub(), "");
  // The key left is the fake one, for which the picture has no name. Had Bob's own key stayed, it
  // would read "sec(bob)".
  EXPECT_EQ(sec(), "sec(?) uid(Bob <bob@example.org>)");
  expect_no_temps();
}

TEST_F(Removing, TheTrustIsComputedAgainOnTheRingThatIsLeft) {
  // Dave's user ID is valid only through Carol, whom Alice certified and trusts.
  ring_builder r(settings.pubring);
  r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
  r.key(carol, 0x06).userid(CAROL, 0x03).cert(alice, 0x10, 0xC7);
  // Carol alone certifies Dave, so his validity rests on her key being on the ring.
  r.key(dave, 0x06).userid(DAVE, 0x03).cert(carol, 0x10, 0xC6);
  mutable_settings().force = true;
  ASSERT_EQ(remove("carol", ""), 0) << messages();
  // Dave's packets all stay, Carol's certification included. Only the trust bytes fall: his user
  // ID goes from 03 to 00 and the certification from C6 to 40.
  EXPECT_EQ(pub(),
            "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
            "pub(dave) 06 uid(Dave <dave@example.org>) 00 sig10(carol) 40");
}

// ---- certifications ------------------------------------------------------------------------

TEST_F(Removing, ChosenCertificationsGoWithTheirTrustPackets) {
  ring_builder r(settings.pubring);
  r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
  r.key(bob, 0x06).userid(BOB, 0x03).cert(alice, 0x10, 0xC7).cert(carol, 0x12, 0x40);
  // The stranger's key signs but is not put on the ring. Carol's is missing from this ring too, so
  // neither signer can be looked up.
  r.cert(known("stranger", "Stranger"), 0x11, 0x40);
  const std::string before = read_string(settings.pubring);
  mutable_settings().batchmode = false;
  // The answers run in ring order: Alice's certification is kept, Carol's and the stranger's are
  // removed.
  ASSERT_EQ(remove_signatures("bob", "n\ny\ny\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nRemoving signatures from userid 'bob' in key ring '" +
                              settings.pubring + "'\n"));
  EXPECT_THAT(said, HasSubstr("\nKey has 3 signature(s):\n"));
  EXPECT_THAT(said, HasSubstr("sig      " + std::string(key_id_text(id_of(alice)).data()) +
                              "               " + ALICE + "\nRemove this signature (y/N)? "));
  EXPECT_THAT(said, HasSubstr(std::string(key_id_text(id_of(carol)).data()) +
                              "               (Unknown signator, can't be checked)\n"));
  EXPECT_THAT(said, HasSubstr("\n2 key signature(s) removed.\n"));
  // No 40 is left behind Alice's certification, so the trust packets of the two removed ones went
  // with them.
  EXPECT_EQ(pub(),
            "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
            "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7");
  EXPECT_EQ(read_string(path("pubring.bak")), before);
  expect_no_temps();
}

TEST_F(Removing, NoCertificationChosenStillWritesTheRingAnew) {
  ring_builder r(settings.pubring);
  r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
  const std::string before = read_string(settings.pubring);
  mutable_settings().batchmode = false;
  ASSERT_EQ(remove_signatures("alice", "n\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nNo key signatures removed.\n"));
  EXPECT_EQ(read_string(settings.pubring), before);
  // The ring has the same bytes as before, so only the backup shows that it was written again.
  EXPECT_EQ(read_string(path("pubring.bak")), before);
}

TEST_F(Removing, AUserIdWithoutCertificationsIsLeftAlone) {
  ring_builder r(settings.pubring);
  r.key(bob, 0x06).userid(BOB, 0x03);
  const std::string before = read_string(settings.pubring);
  ASSERT_EQ(remove_signatures("bob", ""), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nKey has no signatures to remove.\n"));
  EXPECT_EQ(read_string(settings.pubring), before);
  // With nothing to offer, the command ends before any rewriting, unlike the case above where
  // every certification was declined.
  EXPECT_FALSE(file_exists(path("pubring.bak")));
}

TEST_F(Removing, TheCertificationsOfTheMatchingUserIdAreTheOnesOffered) {
  mutable_settings().batchmode = false;
  // The count of one shows that only the second user ID is looked at, although Alice's key carries
  // two certifications. The one on her first user ID must remain.
  ASSERT_EQ(remove_signatures("at work", "y\n"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("\nKey has 1 signature(s):\n"));
  EXPECT_EQ(pub(),
            "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
            "uid(Alice at work <alice@work.example>) 03 " +
                BOB_PART + CAROL_PART);
}

}  // namespace
}  // namespace qex::test
