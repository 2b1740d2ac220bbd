// Extracting keys into key files, in-process: exactly the packets of the key without its
// trust packets, all keys but the disabled ones, appending to a key file that lacks the
// key, the refusals, armor with its key listing, and the modes of the files written.

#include "keycmd/keyextract.h"

#include <sys/stat.h>

#include <string>

#include "armor/armor_reader.h"
#include "keycmd/key_commands_fixture.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";

// Keeps just the permission bits. A file that cannot be examined gives 0, which matches neither
// mode expected below.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The ring covers the cases that matter for extraction: a plain key, a revoked key with a second,
// uncertified user ID, and a disabled key. The tests compare key files with it by picture and by
// bytes.
class Extracting : public key_commands_test {
 protected:
  void SetUp() override {
    key_commands_test::SetUp();
    alice = known("alice", ALICE);
    bob = known("bob", BOB);
    carol = known("carol", CAROL);
    ring_builder r(settings.pubring);
    r.key(alice, 0x87).userid(ALICE, 0x03).cert(alice, 0x10, 0xC7);
    r.key(bob, 0x06).compromise(bob).userid(BOB, 0x03).cert(alice, 0x12, 0xC7);
    r.userid("Bob at work", 0x00);
    // 0x26 is owner trust 6 with the disabled bit 0x20 set.
    r.key(carol, 0x26).userid(CAROL, 0x03);  // disabled
    ring = read_string(settings.pubring);
  }
  // Always reads the public ring; a test that needs the secret ring calls the command itself. An
  // empty file name is passed on as empty, not turned into a path.
  int extract(const std::string& userid, const std::string& key_file, bool armor = false,
              const std::string& answers = "") {
    piped_console keys(answers);
    return extract_key_command(userid, key_file.empty() ? "" : path(key_file), settings.pubring,
                               armor, false);
  }

  test_key alice, bob, carol;
  std::string ring;
};

TEST_F(Extracting, OneKeyWithoutItsTrustPackets) {
  ASSERT_EQ(extract("bob", "bob.qex"), 0) << messages();
  // No hex numbers appear between the packets, so the trust packets are gone, while the revocation
  // and both user IDs are kept.
  EXPECT_EQ(picture(path("bob.qex")),
            "pub(bob) sig20(bob) uid(Bob <bob@example.org>) sig12(alice) uid(Bob at work)");
  const std::string said = messages();
  EXPECT_THAT(
      said, HasSubstr("\nExtracting from key ring: '" + settings.pubring + "', userid \"bob\".\n"));
  EXPECT_THAT(said, HasSubstr("Key for user ID: " + BOB));
  EXPECT_THAT(said, HasSubstr("\nKey extracted to file '" + path("bob.qex") + "'.\n"));
  // Each packet is the ring's, byte for byte.
  for (const ring_packet& p : ring_packets(read_string(path("bob.qex")))) {
    // The picture leaves out packet contents, so each extracted packet is also looked up whole in
    // the ring's bytes.
    EXPECT_NE(ring.find(p.bytes), std::string::npos);
  }
  EXPECT_EQ(read_string(settings.pubring), ring);
  expect_no_temps();
}

TEST_F(Extracting, AllKeysButTheDisabledOnes) {
  for (const char* all : {"*", ""}) {
    SCOPED_TRACE(std::string("user ID \"") + all + "\"");
    // The second round must also start without a key file, or it would meet the one written by the
    // first.
    std::remove(path("all.qex").c_str());
    // The name has no extension, and the command adds ".qex".
    ASSERT_EQ(extract(all, "all"), 0) << messages();
    // Bob's revoked key is extracted all the same; Carol's is left out because it is disabled.
    EXPECT_EQ(picture(path("all.qex")),
              "pub(alice) uid(Alice <alice@example.org>) sig10(alice) "
              "pub(bob) sig20(bob) uid(Bob <bob@example.org>) sig12(alice) uid(Bob at work)");
  }
}

TEST_F(Extracting, IntoAKeyFileThatLacksTheKeyItIsAppended) {
  ring_builder(path("keys.qex")).key(carol, 0x00).userid(CAROL, 0x00);
  const std::string before = read_string(path("keys.qex"));
  ASSERT_EQ(extract("alice", "keys.qex"), 0) << messages();
  const std::string after = read_string(path("keys.qex"));
  // What the file held must remain as an unchanged prefix, including Carol's trust packets, which
  // show as 00 in the picture.
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(picture(path("keys.qex")),
            "pub(carol) 00 uid(Carol <carol@example.org>) 00 "
            "pub(alice) uid(Alice <alice@example.org>) sig10(alice)");
}

struct refusal_case {
  const char* name;
  std::string userid;
  std::string existing;  // contents of out.qex before, or none
  bool force;
  std::string answers;
  std::string message;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class ExtractRefused : public Extracting, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(ExtractRefused, LeavesTheKeyFileAsItWas) {
  const refusal_case& c = GetParam();
  // The word "ring" stands for the fixture's ring, whose bytes do not exist yet when the case
  // table is built. An empty string means that there is no key file beforehand.
  const std::string& existing = c.existing == "ring" ? ring : c.existing;
  if (!existing.empty()) {
    write_string(path("out.qex"), existing);
  }
  // Batch mode is off so that the overwrite question is really asked and can be declined.
  mutable_settings().batchmode = false;
  mutable_settings().force = c.force;
  EXPECT_EQ(extract(c.userid, "out.qex", false, c.answers), -1);
  EXPECT_THAT(messages(), HasSubstr(c.message));
  // A refusal must not leave a new file behind either.
  EXPECT_EQ(file_exists(path("out.qex")), !existing.empty());
  if (!existing.empty()) {
    EXPECT_EQ(read_string(path("out.qex")), existing);
  }
  expect_no_temps();
}

// A disabled key named by its user ID is reported as not found, just like an unknown one. The
// duplicate is refused even with force set, so force does not override that check.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractRefused,
                         ::testing::Values(refusal_case{"UnknownUserId", "nobody", "", false, "",
                                                        "\n\aKey not found in key ring '"},
                                           refusal_case{"ADisabledKeyByItsUserId", "carol", "",
                                                        false, "", "Key not found in key ring"},
                                           refusal_case{"TheKeyIsThereAlready", "bob", "ring", true,
                                                        "", "is already included in key ring '"},
                                           refusal_case{"OverwritingDeclined", "*", "not a ring\n",
                                                        false, "n\n", "Output file '"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Extracting, AnExistingFileIsOverwrittenOnceAgreed) {
  write_string(path("out.qex"), "an old key file\n");
  // The first round overwrites plain text, the second the key file that the first one wrote.
  for (const bool force : {false, true}) {
    mutable_settings().batchmode = false;
    mutable_settings().force = force;
    ASSERT_EQ(extract("*", "out.qex", false, force ? "" : "y\n"), 0) << messages();
    // The question must appear without force and be absent with it. This needs messages() to give
    // the second round none of the first round's text.
    EXPECT_EQ(messages().find("Overwrite (y/N)? ") != std::string::npos, !force);
    EXPECT_THAT(picture(path("out.qex")), HasSubstr("pub(alice) uid("));
  }
}

TEST_F(Extracting, ArmoredWithTheKeyListedInFront) {
  ASSERT_EQ(extract("alice", "alice", true), 0) << messages();
  // Armor changes the added extension from ".qex" to ".asc".
  EXPECT_THAT(messages(), HasSubstr("\nKey extracted to file '" + path("alice.asc") + "'.\n"));
  EXPECT_FALSE(file_exists(path("alice.qex")));
  const std::string armored = read_string(path("alice.asc"));
  EXPECT_THAT(armored, HasSubstr(ALICE + "\n\n-----BEGIN QEX PUBLIC KEY BLOCK-----\n"));
  // Removing the armor again shows that the listing in front does not disturb the reader and that
  // the key comes through whole.
  const dearmor_result r = de_armor_file(path("alice.asc").c_str(), path("back.qex").c_str(), 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(picture(path("back.qex")), "pub(alice) uid(Alice <alice@example.org>) sig10(alice)");
}

TEST_F(Extracting, KeyFilesGetTheModeOfTheirKind) {
  append_secret(settings.secring, alice, "alice pass");
  // A fixed mask makes the modes independent of the environment: 0666 without 022 is 0644. The
  // same mask would let 0644 through for the secret key file as well, so its 0600 has to come from
  // the command.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(extract_key_command("alice", path("pub.qex"), settings.pubring, false, false), 0);
  ASSERT_EQ(extract_key_command("alice", path("sec.qex"), settings.secring, false, false), 0);
  ::umask(mask);
  EXPECT_EQ(mode_of(path("pub.qex")), 0644u);
  EXPECT_EQ(mode_of(path("sec.qex")), 0600u);
  EXPECT_EQ(picture(path("sec.qex")), "sec(alice) uid(Alice <alice@example.org>)");
}

}  // namespace
}  // namespace qex::test
