// Adding key files to rings, in-process: where new keys go and with which trust bytes,
// what is merged into keys already on the ring (user IDs, certifications new and newer,
// compromise certificates) and what is refused (forgeries, key ID collisions, secret
// keys for a public ring), armored key files, and rings left as they were when nothing
// is new or something is wrong.

#include "keycmd/keyadd.h"

#include <sys/stat.h>

#include <functional>
#include <string>

#include "armor/armor_writer.h"
#include "keycmd/key_commands_fixture.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";
const std::string DAVE = "Dave <dave@example.org>";

class Adding : public key_commands_test {
 protected:
  void SetUp() override {
    key_commands_test::SetUp();
    alice = known("alice", ALICE);
    bob = known("bob", BOB);
    carol = known("carol", CAROL);
    dave = known("dave", DAVE);
  }
  // Alice's own key (both rings, ultimately trusted) and Bob's, which she certified.
  void standard_ring() {
    ring_builder r(settings.pubring);
    r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
    r.key(bob, 0x06).userid(BOB, 0x03).cert(alice, 0x10, 0xC7, alice.created + 100);
    append_secret(settings.secring, alice, pass_of(alice));
  }
  int add(const std::string& key_file, const std::string& answers = "") {
    piped_console keys(answers);
    return addto_keyring(path(key_file), settings.pubring);
  }
  std::string backup() const { return read_string(path("pubring.bak")); }

  test_key alice, bob, carol, dave;
};

TEST_F(Adding, NewKeysGoInFrontInKeyFileOrderAndGetTheirTrust) {
  standard_ring();
  const std::string before = read_string(settings.pubring);
  ring_builder file(path("keys.qex"));
  file.key(carol, 0x87).userid(CAROL, 0x03).cert(carol, 0x10, 0xC7);
  file.key(dave, 0x87).userid(DAVE, 0x03).cert(alice, 0x12, 0xC7);
  ASSERT_EQ(add("keys.qex"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("Looking for new keys...\n"));
  EXPECT_THAT(said, HasSubstr("  Carol <carol@example.org>\n"));
  EXPECT_THAT(said, HasSubstr("\nKeyfile contains:\n   2 new key(s)\n"));
  // The key file's trust packets are not taken. Maintenance has given the new ones their
  // meaning: Dave's user ID is certified by Alice, whose key is ultimately trusted.
  EXPECT_EQ(pub(),
            "pub(carol) 00 uid(Carol <carol@example.org>) 00 sig10(carol) 40 "
            "pub(dave) 00 uid(Dave <dave@example.org>) 03 sig12(alice) C7 "
            "pub(alice) 87 uid(Alice <alice@example.org>) 03 sig10(alice) C7 "
            "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7");
  EXPECT_EQ(backup(), before);
  expect_no_temps();
}

TEST_F(Adding, AKeyFileOfRepeatsChangesNothing) {
  standard_ring();
  const std::string before = read_string(settings.pubring);
  write_string(path("again.qex"), before);
  ASSERT_EQ(add("again.qex"), 0) << messages();
  EXPECT_THAT(messages(), HasSubstr("No new keys or signatures in keyfile.\n"));
  EXPECT_EQ(read_string(settings.pubring), before);
  EXPECT_FALSE(file_exists(path("pubring.bak")));
  expect_no_temps();
}

TEST_F(Adding, WithInteractiveEachNewKeyIsAskedFor) {
  standard_ring();
  mutable_settings().batchmode = false;
  mutable_settings().interactive = true;
  ring_builder file(path("keys.qex"));
  file.key(carol, 0).userid(CAROL, 0).cert(carol, 0x10, 0);
  file.key(dave, 0).userid(DAVE, 0).cert(dave, 0x10, 0);
  // No to Carol, yes to Dave; then no certification.
  ASSERT_EQ(add("keys.qex", "n\ny\nn\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("Key for user ID: Carol <carol@example.org>"));
  EXPECT_THAT(
      said, HasSubstr("Do you want to add this key to keyring '" + settings.pubring + "' (y/N)? "));
  EXPECT_THAT(said, HasSubstr("   1 new key(s)\n"));
  EXPECT_THAT(pub(),
              HasSubstr("pub(dave) 00 uid(Dave <dave@example.org>) 00 sig10(dave) 40 pub(alice)"));
  EXPECT_THAT(pub(), Not(HasSubstr("carol")));
}

// ---- merging into keys already on the ring ---------------------------------------------

struct merge_case {
  const char* name;
  // Writes keys.qex, given the ring's keys (alice, bob, carol).
  std::function<void(ring_builder&, const test_key&, const test_key&, const test_key&)> key_file;
  std::string answers;
  std::string message;
  std::string bob_after;  // Bob's part of the ring afterwards
};

void PrintTo(const merge_case& c, std::ostream* os) {
  *os << c.name;
}

class Merging : public Adding, public ::testing::WithParamInterface<merge_case> {};

TEST_P(Merging, IntoTheKeyOnTheRing) {
  const merge_case& c = GetParam();
  standard_ring();
  {
    ring_builder r(path("carol.qex"));
    r.key(carol, 0).userid(CAROL, 0).cert(carol, 0x10, 0);
  }
  ASSERT_EQ(addto_keyring(path("carol.qex"), settings.pubring), 0) << messages();
  ring_builder file(path("keys.qex"));
  c.key_file(file, alice, bob, carol);
  const std::string before = read_string(settings.pubring);
  static_cast<void>(messages());
  ASSERT_EQ(add("keys.qex", c.answers), 0);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr(c.message));
  const std::string ring = pub();
  const auto at = ring.find("pub(bob)");
  ASSERT_NE(at, std::string::npos) << ring;
  EXPECT_EQ(ring.substr(at), c.bob_after) << said;
  if (said.find("No new keys or signatures") != std::string::npos) {
    EXPECT_EQ(read_string(settings.pubring), before);
  } else {
    EXPECT_EQ(backup(), before);
  }
  expect_no_temps();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Merging,
    ::testing::Values(
        merge_case{"ANewCertificationFromAKnownSigner",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key& c) {
                     f.key(b, 0).userid(BOB, 0).cert(a, 0x10, 0, a.created + 100).cert(c, 0x13, 0);
                   },
                   "", "New signature from Carol <carol@example.org>\non userid \"" + BOB + "\"\n",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7 sig13(carol) 40"},
        merge_case{"ANewCertificationFromAnUnknownSigner",
                   [](ring_builder& f, const test_key&, const test_key& b, const test_key&) {
                     f.key(b, 0).userid(BOB, 0).cert(make_key(512, "Stranger"), 0x10, 0);
                   },
                   "", "New signature from keyID ",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7 sig10(?) 00"},
        merge_case{"ANewerCertificationReplacesTheOlder",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key&) {
                     f.key(b, 0).userid(BOB, 0).cert(a, 0x13, 0, a.created + 200);
                   },
                   "", "Replacing signature from Alice <alice@example.org>\non userid",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig13(alice) C7"},
        merge_case{"AnOlderCertificationIsIgnored",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key&) {
                     f.key(b, 0).userid(BOB, 0).cert(a, 0x13, 0, a.created + 50);
                   },
                   "", "No new keys or signatures in keyfile.",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7"},
        merge_case{"ANewerForgedCertificationIsRefused",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key&) {
                     // Made over another user ID, then put under Bob's.
                     f.key(b, 0).userid("Bob the impostor", 0);
                     const std::string forged = f.certification(a, 0x13, a.created + 200);
                     ring_builder(f.path()).key(b, 0).userid(BOB, 0).raw(forged);
                   },
                   "",
                   "Verifying signature from Alice <alice@example.org>\non userid \"" + BOB +
                       "\"\nVerification Failed\n",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7"},
        merge_case{"ANewUserIdWithItsCertifications",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key&) {
                     f.key(b, 0).userid(BOB, 0).userid("Bob at work", 0).cert(a, 0x11, 0);
                   },
                   "", "New userid: \"Bob at work\".\n\nWill be added to the following key:\n",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7 "
                   "uid(Bob at work) 03 sig11(alice) C7"},
        merge_case{"AGoodCompromiseCertificate",
                   [](ring_builder& f, const test_key&, const test_key& b, const test_key&) {
                     f.key(b, 0).compromise(b).userid(BOB, 0);
                   },
                   "", "Key revocation certificate from \"" + BOB + "\".\n",
                   "pub(bob) 02 sig20(bob) uid(Bob <bob@example.org>) 03 sig10(alice) C7"},
        merge_case{"AForgedCompromiseCertificate",
                   [](ring_builder& f, const test_key& a, const test_key& b, const test_key&) {
                     f.key(b, 0).compromise(a).userid(BOB, 0);
                   },
                   "", "contains bad revocation certificate.",
                   "pub(bob) 06 uid(Bob <bob@example.org>) 03 sig10(alice) C7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Adding, ANewUserIdIsAskedForAndMayBeDeclined) {
  standard_ring();
  mutable_settings().batchmode = false;
  ring_builder file(path("keys.qex"));
  file.key(bob, 0).userid(BOB, 0).userid("Bob at home", 0);
  const std::string before = read_string(settings.pubring);
  ASSERT_EQ(add("keys.qex", "n\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nAdd this userid (y/N)? "));
  EXPECT_THAT(said, HasSubstr("No new keys or signatures in keyfile."));
  EXPECT_EQ(read_string(settings.pubring), before);
}

// A new user ID for the last key of a ring that ends in a 0x1A byte goes before that end
// mark, where the ring's readers find it.
TEST_F(Adding, ANewUserIdOfTheLastKeyGoesBeforeAnEndMark) {
  standard_ring();
  const std::string after_the_end = "\x1a bytes after the end of the ring";
  append_string(settings.pubring, after_the_end);
  ring_builder file(path("keys.qex"));
  file.key(bob, 0).userid(BOB, 0).userid("Bob at home", 0);
  ASSERT_EQ(add("keys.qex"), 0) << messages();
  const std::string ring = read_string(settings.pubring);
  ASSERT_GT(ring.size(), after_the_end.size());
  EXPECT_EQ(ring.substr(ring.size() - after_the_end.size()), after_the_end);
  write_string(path("kept.qex"), ring.substr(0, ring.size() - after_the_end.size()));
  EXPECT_THAT(picture(path("kept.qex")), HasSubstr("uid(Bob at home)"));
}

TEST_F(Adding, AKeyIdThatMatchesAnotherKeyIsNotAdded) {
  standard_ring();
  // Bob's low 64 bits under other high bits: the same key ID, another key.
  test_key twin = bob;
  {
    const precision_guard precision(max_units);
    std::uint8_t ext[2 + 64] = {};
    ASSERT_EQ(big_to_external(ext, bob.n.data()), 64);
    ext[2] ^= 0x40;
    ASSERT_GE(big_from_external(twin.n.data(), ext), 0);
  }
  ring_builder file(path("keys.qex"));
  file.key(twin, 0).userid("Not Bob", 0);
  const std::string before = read_string(settings.pubring);
  ASSERT_EQ(add("keys.qex"), 0);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("matches key ID of key already on \nkey ring '" + settings.pubring +
                              "', but the keys themselves differ.\nThis is highly suspicious."));
  EXPECT_THAT(said, HasSubstr("No new keys or signatures in keyfile."));
  EXPECT_EQ(read_string(settings.pubring), before);
}

TEST_F(Adding, ABadCertificationOfANewKeyIsLeftOut) {
  standard_ring();
  ring_builder file(path("keys.qex"));
  file.key(carol, 0).userid("Carol the impostor", 0);
  const std::string forged = file.certification(carol, 0x10);
  ring_builder(path("keys.qex")).key(carol, 0).userid(CAROL, 0).raw(forged).cert(alice, 0x10, 0);
  ASSERT_EQ(add("keys.qex"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("pub   512/"));
  EXPECT_THAT(said, HasSubstr("**** BAD SIGNATURE! ****"));
  EXPECT_THAT(pub(), HasSubstr("pub(carol) 00 uid(Carol <carol@example.org>) 03 sig10(alice) C7 "
                               "pub(alice)"));
}

TEST_F(Adding, KeysOfTheWrongKindAreRefused) {
  standard_ring();
  append_secret(path("carolsec.qex"), carol, "carol pass");
  append_public(path("carolpub.qex"), carol);
  const std::string public_before = read_string(settings.pubring);
  const std::string secret_before = read_string(settings.secring);
  EXPECT_EQ(addto_keyring(path("carolsec.qex"), settings.pubring), -1);
  EXPECT_THAT(messages(),
              HasSubstr("contains a secret key: it cannot be added to the public key ring"));
  EXPECT_EQ(addto_keyring(path("carolpub.qex"), settings.secring), -1);
  EXPECT_THAT(messages(),
              HasSubstr("contains a public key: it cannot be added to the secret key ring"));
  EXPECT_EQ(read_string(settings.pubring), public_before);
  EXPECT_EQ(read_string(settings.secring), secret_before);
  expect_no_temps();
}

TEST_F(Adding, ASecretKeyGoesToTheSecretRingWithoutTrustPackets) {
  standard_ring();
  append_secret(path("carolsec.qex"), carol, "carol pass");
  ASSERT_EQ(addto_keyring(path("carolsec.qex"), settings.secring), 0) << messages();
  EXPECT_EQ(sec(),
            "sec(carol) uid(Carol <carol@example.org>) sec(alice) uid(Alice <alice@example.org>)");
  struct stat st {};
  ASSERT_EQ(::stat(settings.secring.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Adding, ToARingThatDoesNotExistYet) {
  ring_builder file(path("keys.qex"));
  file.key(carol, 0).userid(CAROL, 0).cert(carol, 0x10, 0);
  ASSERT_EQ(add("keys.qex"), 0) << messages();
  EXPECT_EQ(pub(), "pub(carol) 00 uid(Carol <carol@example.org>) 00 sig10(carol) 40");
  EXPECT_FALSE(file_exists(path("pubring.bak")));
}

// Every cut and every flipped byte of a key file: the addition fails and leaves the ring
// as it was, or adds what is whole; the ring always reads back packet by packet.
TEST_F(Adding, CutAndFlippedKeyFilesLoseNothing) {
  standard_ring();
  ring_builder(path("whole.qex"))
      .key(carol, 0)
      .userid(CAROL, 0)
      .cert(carol, 0x10, 0)
      .cert(alice, 0x11, 0);
  const std::string whole = read_string(path("whole.qex"));
  const std::string before = read_string(settings.pubring);
  std::vector<std::string> damaged;
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    damaged.push_back(whole.substr(0, cut));
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(flipped);
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i < whole.size() - 1 ? "cut at " + std::to_string(i + 1)
                                      : "flipped at " + std::to_string(i - whole.size() + 1));
    write_string(settings.pubring, before);
    std::remove(path("pubring.bak").c_str());
    write_string(path("damaged.qex"), damaged[i]);
    const int rc = add("damaged.qex");
    static_cast<void>(messages());
    const std::string after = read_string(settings.pubring);
    if (rc != 0 || after == before) {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(file_exists(path("pubring.bak")));
    } else {
      std::size_t bytes = 0;
      for (const ring_packet& p : ring_packets(after)) {
        bytes += p.bytes.size();
      }
      EXPECT_EQ(bytes, after.size());
      EXPECT_EQ(read_string(path("pubring.bak")), before);
      EXPECT_NE(after.find(before), std::string::npos) << "the old keys stay whole";
    }
    expect_no_temps();
  }
}

// ---- key files of armored blocks ---------------------------------------------------------

class ArmoredKeyFile : public Adding {
 protected:
  // The armor of a key file, as -kxa writes it.
  std::string armored(const std::string& key_file) {
    const std::string out = path(key_file + ".asc");
    EXPECT_EQ(armor_file(path(key_file).c_str(), out.c_str(), key_file.c_str(), nullptr, false), 0);
    return read_string(out);
  }
};

TEST_F(ArmoredKeyFile, EveryBlockIsAddedAndTheBackupIsTheRingFromBefore) {
  standard_ring();
  ring_builder(path("carol.qex")).key(carol, 0).userid(CAROL, 0).cert(carol, 0x10, 0);
  ring_builder(path("dave.qex")).key(dave, 0).userid(DAVE, 0).cert(dave, 0x10, 0);
  write_string(path("both.txt"), "Here are two keys.\n" + armored("carol.qex") + "\nand\n" +
                                     armored("dave.qex") + "-- \nsignature\n");
  const std::string before = read_string(settings.pubring);
  ASSERT_EQ(add_key_file_command(path("both.txt"), settings.pubring), 0) << messages();
  EXPECT_THAT(pub(), HasSubstr("pub(dave) 00 uid(Dave <dave@example.org>) 00 sig10(dave) 40 "
                               "pub(carol) 00 uid(Carol <carol@example.org>) 00 sig10(carol) 40 "
                               "pub(alice)"));
  EXPECT_EQ(backup(), before);
  expect_no_temps();
}

TEST_F(ArmoredKeyFile, WithoutARingEachBlockGoesToTheRingOfItsKind) {
  standard_ring();
  append_secret(path("carolsec.qex"), carol, "carol pass");
  ring_builder(path("dave.qex")).key(dave, 0).userid(DAVE, 0).cert(dave, 0x10, 0);
  write_string(path("mixed.asc"), armored("carolsec.qex") + armored("dave.qex"));
  ASSERT_EQ(add_key_file_command(path("mixed.asc"), ""), 0) << messages();
  EXPECT_EQ(sec(),
            "sec(carol) uid(Carol <carol@example.org>) sec(alice) uid(Alice <alice@example.org>)");
  EXPECT_THAT(pub(), HasSubstr("pub(dave) 00"));
  EXPECT_THAT(pub(), Not(HasSubstr("carol")));
}

TEST_F(ArmoredKeyFile, TextWithoutKeysIsNoKeyFile) {
  standard_ring();
  write_string(path("letter.txt"), "Dear Carol,\nno keys today.\n");
  const std::string before = read_string(settings.pubring);
  EXPECT_EQ(add_key_file_command(path("letter.txt"), ""), -1);
  EXPECT_THAT(messages(), HasSubstr("\nNo keys found in '" + path("letter.txt") + "'.\n"));
  EXPECT_EQ(read_string(settings.pubring), before);
  expect_no_temps();
}

}  // namespace
}  // namespace qex::test
