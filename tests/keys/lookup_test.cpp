// Key lookup on rings built with the key writer: every search form, disabled and revoked
// keys, the outputs, certifications by signer, and unlocking secret keys with the
// remembered pass phrase hashes.

#include "keys/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/idea_cfb.h"
#include "env/passphrase.h"
#include "key_fixture.h"
#include "keys/listing.h"
#include "keys/usage.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// The key packet of a file written by save_key_to_file, without the packets after it.
bytes key_packet_of(const bytes& file) {
  // The length field counts the body alone, so the 3 header bytes (tag and two length bytes, high
  // byte first) are added. Header bytes 99 00 64, for example, give 3 + 100 = 103.
  const std::size_t len = 3 + (std::size_t{file[1]} << 8 | file[2]);
  return bytes(file.begin(), file.begin() + static_cast<long>(len));
}

// Ties a test's name for a key to the offset of its key packet in the ring, which is how a lookup
// result is turned back into a name.
struct ring_key {
  std::string name;
  std::uint32_t position;
};

// Fixture with a ring of five keys whose order matters. Bob is disabled and shares an address with
// dave, who comes later; carol is revoked and shares one with carol2, also later. A search for a
// shared address therefore shows whether a key was taken or passed over.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutable_settings().batchmode = true;
    mutable_settings().quiet_mode = false;
    mutable_settings().verbose_mode = false;
    run.opt_pipe = false;
    // alice, bob (disabled), carol (revoked), dave (shares bob's address), carol2.
    add("alice", public_key_file(dir, "alice", "Alice Example <alice@example.org>"));
    // The 0x20 in the owner trust byte is what makes the lookups treat bob as disabled.
    add("bob", with_owner_trust(public_key_file(dir, "bob", "Bob Two <bob@example.org>"), 0x20));
    // Put together by hand because a revocation has its place between the key's trust packet and
    // the first user ID. The certificate is carol's own, made with her key, and the user ID comes
    // after it.
    bytes carol = key_packet_of(public_key_file(dir, "carol", "x"));
    append(carol, trust_packet(0x06));
    append(carol, signature_packet(SIG_KEY_COMPROMISE, 1, key("carol").n.data()));
    append(carol, userid_packet("Carol <carol@example.org>"));
    append(carol, trust_packet(0x03));
    add("carol", carol);
    bytes dave = public_key_file(dir, "dave", "Dave <bob@example.org>", 800000000, 7);
    append(dave, userid_packet("Dave Second <dave@example.org>"));
    append(dave, trust_packet(0x01));
    // Tag 0x88 announces a one-byte length, so this packet's header is 2 bytes and not 3. The time
    // 0x01020304 has four different bytes, so a wrong byte order would show when it is read back.
    append(dave, signature_packet(0x10, 0x01020304, key("alice").n.data(), 0x88));
    append(dave, trust_packet(0x00));
    add("dave", dave);
    // Alice's key material under another user ID. A search by alice's key ID fits both entries and
    // must return the earlier one.
    add("carol2", public_key_file(dir, "alice", "Carol Again <carol@example.org>"));
    write_file(ring, ring_bytes);
  }
  // The pass phrase lists and the settings are shared by the whole test program, so a hash left
  // here could unlock a key in a later test.
  void TearDown() override {
    mutable_settings().batchmode = false;
    run.env_pass_list.clear();
    run.arg_pass_list.clear();
  }

  static bytes with_owner_trust(bytes file, std::uint8_t trust) {
    // The owner trust packet directly follows the key packet: tag, length, value. For a key packet
    // of L bytes the value is therefore at L + 2.
    file[key_packet_of(file).size() + 2] = trust;
    return file;
  }
  void add(const std::string& name, const bytes& data) {
    // The offset is the ring size before the key is appended, so it has to be recorded first.
    keys.push_back({name, static_cast<std::uint32_t>(ring_bytes.size())});
    append(ring_bytes, data);
  }
  // An unknown name marks the test as failed but still returns 0, because a fatal assertion cannot
  // be used in a function with a return value.
  std::uint32_t position_of(const std::string& name) const {
    for (const ring_key& k : keys) {
      if (k.name == name) {
        return k.position;
      }
    }
    ADD_FAILURE() << name;
    return 0;
  }
  // The key found for a search text: its ring name, or the result code as text.
  std::string find(const std::string& search, int flags = FIND_ONCE) {
    // A copy, because the lookup takes the ring name by reference and may change it, for example
    // by adding the extension.
    std::string name = ring;
    uid_buffer uid(search);
    std::uint32_t position = 0;
    const int rc = find_public_key(flags, name, &position, nullptr, nullptr, nullptr, nullptr,
                                   uid.get(), nullptr, nullptr);
    if (rc != 0) {
      return "rc " + std::to_string(rc);
    }
    for (const ring_key& k : keys) {
      if (k.position == position) {
        return k.name;
      }
    }
    // The lookup succeeded but its offset is not the start of a key added here, so "?" makes the
    // comparison in the caller fail.
    return "?";
  }

  scratch_dir dir;
  std::string ring = dir.file("pubring.qex");
  bytes ring_bytes;
  std::vector<ring_key> keys;
};

TEST_F(LookupTest, UserIdSearchesAreCaseFoldedSubstrings) {
  const std::string alice_id = modulus_id_text(key("alice").n.data()).data();
  std::string lower = alice_id;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct row {
    std::string search;
    int flags;
    std::string expected;
  };
  // Each row tells which key wins. Four digits from the middle of a key ID are enough after "0x",
  // and an empty text takes the first key. The three "carol@" rows differ in flags alone: without
  // one the revoked key is returned, with FIND_FLAG_REVOKED the search ends with -23, and with
  // FIND_SKIP_REVOKED it goes on to carol2.
  const row rows[] = {
      {"ali", FIND_ONCE, "alice"},
      {"ALICE EXAMPLE", FIND_ONCE, "alice"},
      {"<alice@example.org>", FIND_ONCE, "alice"},
      {"0x" + alice_id, FIND_ONCE, "alice"},
      {"0X" + lower, FIND_ONCE, "alice"},
      {"0x" + alice_id.substr(2, 4), FIND_ONCE, "alice"},
      {"", FIND_ONCE, "alice"},
      // bob is disabled: the next key with the address is found, unless asked for.
      {"bob@example.org", FIND_ONCE, "dave"},
      {"bob@example.org", FIND_ONCE | FIND_WITH_DISABLED, "bob"},
      // A later user ID of a key matches too.
      {"dave second", FIND_ONCE, "dave"},
      {"carol@", FIND_ONCE, "carol"},
      {"carol@", FIND_ONCE | FIND_FLAG_REVOKED, "rc -23"},
      {"carol@", FIND_ONCE | FIND_SKIP_REVOKED, "carol2"},
      {"nobody", FIND_ONCE, "rc -1"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(find(r.search, r.flags), r.expected) << r.search;
  }
  // One message for the whole table. Under FIND_ONCE a search without a match stays silent, and so
  // does the plain "carol@" search that returns the revoked key.
  EXPECT_EQ(dir.messages(),
            "\nKey for user ID \"Carol <carol@example.org>\"\nhas been revoked.  You cannot use "
            "this key.\n");
}

TEST_F(LookupTest, ShownKeysAndTheRevokedOneRefused) {
  EXPECT_EQ(find("carol@", FIND_ONCE | FIND_SHOW | FIND_SKIP_REVOKED), "carol2");
  const std::string shown = dir.messages();
  const std::string revoked_key = "\nKey for user ID: Carol <carol@example.org>\n";
  const auto first = shown.find(revoked_key);
  // The expected text runs from the refusal into the display of carol2, so it proves the order as
  // well: the revoked key is shown, refused, and then the search moves on to the next match.
  const auto sorry = shown.find(
      "Key has been revoked.\n\n\aSorry, this key has been revoked by its "
      "owner.\n\nKey for user ID: Carol Again <carol@example.org>\n");
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_NE(sorry, std::string::npos) << shown;
}

// A key ID names one exact key, so being disabled does not hide it as it does in a user ID search.
// The test also checks each output, among them the length, which counts the whole packet with its
// header.
TEST_F(LookupTest, KeyIdSearchFindsDisabledKeysAndFillsTheOutputs) {
  std::string name = ring;
  const key_id id = key_id_from_modulus(key("dave").n.data());
  uid_buffer uid;
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  std::uint32_t time = 0;
  std::uint16_t validity = 0;
  big_integer n{};
  // The user ID buffer is passed in empty together with a key ID: the ID selects the key, and the
  // buffer receives the first user ID found on it.
  big_integer e{};
  ASSERT_EQ(find_public_key(FIND_ONCE, name, &position, &length, &id, &time, &validity, uid.get(),
                            n.data(), e.data()),
            0);
  EXPECT_EQ(position, position_of("dave"));
  // The user ID "x" and the different dates do not matter here, as the file is cut after the key
  // packet, whose date and validity fields have a fixed width.
  EXPECT_EQ(length, key_packet_of(public_key_file(dir, "dave", "x")).size());
  EXPECT_EQ(time, 800000000u);
  EXPECT_EQ(validity, 7);
  EXPECT_EQ(uid.text(), "Dave <bob@example.org>");  // the first user ID
  EXPECT_TRUE(modulus_has_key_id(id, n.data()));
  {
    // Compares at the full width of the numbers. The guard has a block of its own so that it has
    // ended before the next lookup runs.
    const precision_guard full(max_units);
    EXPECT_EQ(big_compare(e.data(), key("dave").e.data()), 0);
  }

  // Bob is the disabled key. He is found here without FIND_WITH_DISABLED, which the same key needs
  // when searched by address.
  const key_id bob = key_id_from_modulus(key("bob").n.data());
  name = ring;
  ASSERT_EQ(find_public_key(FIND_ONCE, name, &position, nullptr, &bob, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            0);
  EXPECT_EQ(position, position_of("bob"));
}

TEST_F(LookupTest, NotFoundAndMissingRingMessages) {
  std::string name = ring;
  uid_buffer uid("nobody");
  // Without FIND_ONCE a failed search is reported. Batch mode, set by the fixture, keeps it from
  // asking for another ring, so it returns -1 straight away.
  EXPECT_EQ(find_public_key(0, name, nullptr, nullptr, nullptr, nullptr, nullptr, uid.get(),
                            nullptr, nullptr),
            -1);
  EXPECT_EQ(dir.messages(), "\n\aKey matching userid 'nobody' not found in file '" + ring + "'.\n");

  // The message prints the last four of the eight bytes, hence DEADBEEF; the leading 1, 2, 3, 4 do
  // not appear.
  const key_id id{1, 2, 3, 4, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(
      find_public_key(0, name, nullptr, nullptr, &id, nullptr, nullptr, nullptr, nullptr, nullptr),
      -1);
  EXPECT_EQ(dir.messages(),
            "\n\aKey matching expected Key ID DEADBEEF not found in file '" + ring + "'.\n");

  // Kept apart from `missing`, which is passed by reference and may be changed. The message must
  // name the file with ".qex" added.
  const std::string missing_name = dir.file("nothere");
  std::string missing = missing_name;
  EXPECT_EQ(find_public_key(0, missing, nullptr, nullptr, nullptr, nullptr, nullptr, uid.get(),
                            nullptr, nullptr),
            -1);
  EXPECT_EQ(dir.messages(), "\n\aKeyring file '" + missing_name + ".qex' does not exist. \n");

  // A name without extension finds the ring with ".qex" added.
  std::string short_name = dir.file("pubring");
  uid_buffer alice("alice");
  EXPECT_EQ(find_public_key(FIND_ONCE, short_name, nullptr, nullptr, nullptr, nullptr, nullptr,
                            alice.get(), nullptr, nullptr),
            0);
  // The caller's variable now holds the name that was really opened, so later calls can use it
  // directly. The ring itself must not have been written to.
  EXPECT_EQ(short_name, ring);
  EXPECT_EQ(read_file(ring), ring_bytes);
}

TEST_F(LookupTest, AsksForAnotherRingUntilAnEmptyAnswer) {
  mutable_settings().batchmode = false;
  const std::string answers = dir.file("answers");
  // Two answers for two lookups: the ring name for the first prompt, then an empty line that ends
  // the second lookup.
  const std::string typed = ring + "\n\n";
  write_file(answers, bytes(typed.begin(), typed.end()));
  // Replaces standard input for the whole process, so the end of the test has to point it
  // elsewhere. Otherwise later prompts would read on in this file.
  ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
  std::string name = dir.file("nothere.qex");
  uid_buffer alice("alice");
  // The first name does not exist, so the user is asked and the typed ring is searched.
  // FIND_SECRET shows in the prompt, which says "secret"; the lookup below without it says
  // "public".
  EXPECT_EQ(find_public_key(FIND_SECRET, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                            alice.get(), nullptr, nullptr),
            0);
  EXPECT_EQ(name, ring);
  EXPECT_THAT(dir.messages(), HasSubstr("does not exist. \nEnter secret key filename: "));
  uid_buffer nobody("nobody");
  EXPECT_EQ(find_public_key(0, name, nullptr, nullptr, nullptr, nullptr, nullptr, nobody.get(),
                            nullptr, nullptr),
            -1);
  EXPECT_THAT(dir.messages(),
              HasSubstr("not found in file '" + ring + "'.\nEnter public key filename: "));
  // In filter mode nothing is asked.
  run.opt_pipe = true;
  EXPECT_EQ(find_public_key(0, name, nullptr, nullptr, nullptr, nullptr, nullptr, nobody.get(),
                            nullptr, nullptr),
            -1);
  run.opt_pipe = false;
  EXPECT_THAT(dir.messages(), ::testing::Not(HasSubstr("Enter")));
  std::freopen("/dev/null", "r", stdin);
}

TEST_F(LookupTest, DamagedRingStopsTheSearchWithItsCode) {
  bytes damaged = ring_bytes;
  // The two bytes go in at carol's offset. Alice and bob lie before them and dave after, so a
  // search for dave has to cross the damage and must stop there instead of reporting that there is
  // no such key.
  damaged.insert(damaged.begin() + position_of("carol"), {0xA8, 0x00});  // no ring packet
  write_file(ring, damaged);
  EXPECT_EQ(find("dave"), "rc -2");
  EXPECT_EQ(dir.messages(), "\n\aCould not read key from file '" + ring + "'.\n");
  // A key packet that cannot be read whole is still a candidate for a user ID search.
  bytes bad_version = ring_bytes;
  // Offset 3 is the version byte, after the tag and two length bytes.
  bad_version[position_of("carol2") + 3] = 9;
  write_file(ring, bad_version);
  // The user ID belongs to the damaged key, so its own code -6 comes back and not the -1 of a
  // search without a match.
  EXPECT_EQ(find("carol again"), "rc -6");
  // Dave stands before carol2 in the ring, so this search is over before it gets to the damaged
  // packet.
  EXPECT_EQ(find("0x" + std::string(modulus_id_text(key("dave").n.data()).data())), "dave");
}

TEST_F(LookupTest, UserIdsInsideAKeyAndCertificationsBySigner) {
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  const std::uint32_t dave = position_of("dave");
  ASSERT_EQ(find_userid_in_key(ring, dave, "SECOND", &position, &length, false), 0);
  // Key packet plus the 3-byte trust packet after it. The second user ID lies one user ID packet
  // and another 3-byte trust packet further on.
  const std::size_t first_uid = dave + key_packet_of(public_key_file(dir, "dave", "x")).size() + 3;
  EXPECT_EQ(position, first_uid + userid_packet("Dave <bob@example.org>").size() + 3);
  // The length covers the whole packet, header included, so a caller can copy it from the position
  // as it stands.
  EXPECT_EQ(length, userid_packet("Dave Second <dave@example.org>").size());
  // The whole-text form needs the full text (case folded).
  EXPECT_EQ(find_userid_in_key(ring, dave, "second", &position, &length, true), -1);
  EXPECT_EQ(
      find_userid_in_key(ring, dave, "dave second <DAVE@example.org>", &position, &length, true),
      0);
  // "0x" takes the first user ID.
  EXPECT_EQ(find_userid_in_key(ring, dave, "0xnothing", &position, &length, false), 0);
  EXPECT_EQ(position, first_uid);
  // The search stops at the next key.
  EXPECT_EQ(find_userid_in_key(ring, position_of("alice"), "dave", &position, &length, false), -1);

  std::uint32_t second_uid = 0;
  ASSERT_EQ(find_userid_in_key(ring, dave, "second", &second_uid, nullptr, false), 0);
  std::uint32_t time = 0;
  std::uint32_t sig_position = 0;
  std::uint16_t sig_length = 0;
  ASSERT_EQ(find_signature_on_userid(ring, second_uid, key_id_from_modulus(key("alice").n.data()),
                                     &time, &sig_position, &sig_length),
            0);
  EXPECT_EQ(time, 0x01020304u);
  // The certification follows the trust packet of its user ID, again 3 bytes after the end of the
  // user ID packet.
  EXPECT_EQ(sig_position, second_uid + userid_packet("Dave Second <dave@example.org>").size() + 3);
  // The length does not depend on the time, so 0 will do, but tag 0x88 is needed because it gives
  // the shorter header.
  EXPECT_EQ(sig_length, signature_packet(0x10, 0, key("alice").n.data(), 0x88).size());
  // Alice certified the second user ID and not the first. The search must end at the next user ID,
  // or her certification would be credited to the wrong name.
  EXPECT_EQ(find_signature_on_userid(ring, first_uid, key_id_from_modulus(key("alice").n.data()),
                                     &time, nullptr, nullptr),
            -1);
}

// A signature right after the key that is too long to be a compromise certificate
// cannot be told apart from one: lookups, the validity question and the display all
// treat the key as revoked, never as sound.
TEST(UnreadableRevocationSlot, CountsAsRevoked) {
  scratch_dir dir;
  mutable_settings().batchmode = true;
  const bytes file = public_key_file(dir, "bob", "x");
  const std::size_t key_len = 3 + (std::size_t{file[1]} << 8 | file[2]);
  // Takes the bare key packet so that the signature can be placed before the first user ID, which
  // is the place of a revocation.
  bytes ring(file.begin(), file.begin() + static_cast<long>(key_len));
  append(ring, trust_packet(0x06));
  // A readable certification-class signature of 1100 bytes in the revocation place.
  bytes body{3, 5, 0x10, 0, 0, 0, 9};
  const key_id signer = key_id_from_modulus(key("alice").n.data());
  body.insert(body.end(), signer.begin(), signer.end());
  body.resize(1100, 0x55);
  // Tag 0x89 takes a two-byte length, high byte first: 1100 is 0x044C, written as 04 4C.
  append(ring, {0x89, static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())});
  append(ring, body);
  append(ring, userid_packet("Bob <bob@example.org>"));
  append(ring, trust_packet(0x03));
  const std::string name = dir.file("pubring.qex");
  write_file(name, ring);
  {
    file_ptr f(std::fopen(name.c_str(), "rb"));
    // The answer is -1 and not a plain yes or no. The calls below check that this uncertain answer
    // counts as revoked.
    ASSERT_EQ(key_has_compromise_cert(f.get()), -1);
  }

  // Makes a fresh copy of the ring name and the search text for each call, since the lookup gets
  // both in a form it can write to.
  auto find = [&](int flags) {
    std::string ring_name = name;
    uid_buffer uid("bob");
    return find_public_key(flags, ring_name, nullptr, nullptr, nullptr, nullptr, nullptr, uid.get(),
                           nullptr, nullptr);
  };
  EXPECT_EQ(find(FIND_ONCE | FIND_FLAG_REVOKED), LOOKUP_REVOKED);
  // Skipping passes over the sole key on the ring, so the result is the ordinary "not found". The
  // flagged search above reports the revocation itself.
  EXPECT_EQ(find(FIND_ONCE | FIND_SKIP_REVOKED), -1);
  EXPECT_THAT(dir.messages(), HasSubstr("has been revoked.  You cannot use this key.\n"));

  uid_buffer selecting("bob");
  EXPECT_EQ(confirm_key_validity(name, 0, selecting.get(), false), -1);
  // The last argument changes the result for a revoked key from -1 to 1. In both cases the user is
  // told about the revocation, and the ring file stays as it was.
  EXPECT_EQ(confirm_key_validity(name, 0, selecting.get(), true), 1);
  const std::string said = dir.messages();
  EXPECT_THAT(said, HasSubstr("Key has been revoked.\n"));
  EXPECT_THAT(said, HasSubstr("You cannot use this revoked key.\n"));
  EXPECT_EQ(read_file(name), ring);
  // There is no fixture here to restore the shared setting, so the test does it itself.
  mutable_settings().batchmode = false;
}

TEST(SignatureTime, ReadAfterEachLengthForm) {
  // forms.qex: certifications by bob, carol and alice with 1-, 2- and 4-byte lengths.
  const std::string ring = data_path("forms.qex");
  const bytes data = read_file(ring);
  // The first user ID comes after the key packet and its 3-byte trust packet. All three
  // certifications are looked up from this one position.
  const std::uint32_t uid = static_cast<std::uint32_t>(key_packet_of(data).size() + 3);
  // The times differ in each of their bytes. Reading one a byte too early or too late, after a
  // header of the wrong size, would give a different value.
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"bob", 0x11223344}, {"carol", 0x55667788}, {"alice", 0x0A0B0C0D}};
  for (const auto& [name, expected] : rows) {
    std::uint32_t time = 0;
    EXPECT_EQ(find_signature_on_userid(ring, uid, key_id_from_modulus(key(name).n.data()), &time,
                                       nullptr, nullptr),
              0)
        << name;
    EXPECT_EQ(time, expected) << name;
  }
}

// The third argument selects the kind of match. With a modulus the search text may be any part of
// the user ID, or a part of the key ID after "0x". With null the whole text must be equal apart
// from case, except that an empty search text matches.
TEST(UserIdMatches, Rules) {
  const unit* n = key("alice").n.data();
  const std::string id = modulus_id_text(n).data();
  EXPECT_TRUE(userid_matches("Alice", "", nullptr));
  EXPECT_FALSE(userid_matches("", "a", n));
  EXPECT_TRUE(userid_matches("Mr ABC Smith", "abc", n));
  EXPECT_FALSE(userid_matches("Mr ABC Smith", "abc", nullptr));
  EXPECT_TRUE(userid_matches("Mr ABC Smith", "mr abc SMITH", nullptr));
  EXPECT_FALSE(userid_matches("ab", "abc", n));
  // The last four digits of the key ID match although the user ID has nothing in common with the
  // search text.
  EXPECT_TRUE(userid_matches("nothing alike", "0x" + id.substr(4), n));
  // Without a modulus "0x" has no special meaning: both sides are compared as text, prefix
  // included, and case folding makes "0X" equal to "0x".
  EXPECT_TRUE(userid_matches("0x" + id, "0X" + id, nullptr));
  // Only A to Z fold; other bytes compare as they are.
  EXPECT_FALSE(userid_matches("J\xC3\x96rg", "j\xC3\xB6rg", n));
  // "@" and "[" are the neighbours of A and Z in ASCII, so an off-by-one in the folded range would
  // change them.
  EXPECT_EQ(lowercase_ascii("AZaz@[\xC4"), "azaz@[\xC4");
}

// Fixture that stores alice's key three times: with its secret part encrypted, with it in the
// clear, and as a public key without it. The tests unlock these files and compare the recovered
// exponent with the original.
class UnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutable_settings().batchmode = true;
    mutable_settings().quiet_mode = false;
    const rsa_key& a = key("alice");
    uid_buffer uid("Alice <alice@example.org>");
    wiped<cfb_context> cfb;
    // The key for the cipher is the 16-byte hash itself, so the ring can be unlocked through a
    // list entry without a phrase being typed.
    cfb_init(*cfb, pass);
    ASSERT_EQ(save_key_to_file(secret, cfb.get(), 700000000, 0, uid.get(), a.n.data(), a.e.data(),
                               a.d.data(), a.p.data(), a.q.data(), a.u.data()),
              0);
    // A null cipher context stores the secret numbers unencrypted.
    ASSERT_EQ(save_key_to_file(clear, nullptr, 700000000, 0, uid.get(), a.n.data(), a.e.data(),
                               a.d.data(), a.p.data(), a.q.data(), a.u.data()),
              0);
    // With null for the secret numbers the file becomes a public key file.
    ASSERT_EQ(save_key_to_file(pub, nullptr, 700000000, 0, uid.get(), a.n.data(), a.e.data(),
                               nullptr, nullptr, nullptr, nullptr),
              0);
  }
  // Clears both lists so that a hash remembered in one test cannot unlock the ring of the next.
  void TearDown() override {
    mutable_settings().batchmode = false;
    run.env_pass_list.clear();
    run.arg_pass_list.clear();
  }
  static pass_hash_entry entry(const std::array<std::uint8_t, 16>& h) {
    pass_hash_entry e;
    e.hash = h;
    return e;
  }
  // Runs the unlock by user ID and passes null for the outputs the tests do not look at. `used`
  // receives the hash that worked, `needed` whether one was needed, and `d` the secret exponent.
  int unlock(const std::string& ring, std::uint8_t* needed, big_integer& d,
             std::array<std::uint8_t, 16>* used = nullptr, int flags = 0) {
    uid_buffer search("alice");
    return unlock_secret_key(flags, ring, nullptr, nullptr, nullptr, used, needed, search.get(),
                             nullptr, nullptr, d.data(), nullptr, nullptr, nullptr);
  }
  // Rewrites the secret ring protected by a pass phrase the user types; its hash.
  std::array<std::uint8_t, 16> protect_with_typed(const std::string& phrase) {
    std::array<std::uint8_t, 16> hash{};
    hash_pass_phrase(phrase.c_str(), phrase.size(), hash);
    const rsa_key& a = key("alice");
    uid_buffer uid("Alice <alice@example.org>");
    wiped<cfb_context> cfb;
    cfb_init(*cfb, hash);
    // An expectation and not a fatal assertion, because those cannot be used in a function that
    // returns a value.
    EXPECT_EQ(save_key_to_file(secret, cfb.get(), 700000000, 0, uid.get(), a.n.data(), a.e.data(),
                               a.d.data(), a.p.data(), a.q.data(), a.u.data()),
              0);
    return hash;
  }

  scratch_dir dir;
  std::string secret = dir.file("secring.qex");
  std::string clear = dir.file("clear.qex");
  std::string pub = dir.file("pub.qex");
  std::array<std::uint8_t, 16> pass{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  std::array<std::uint8_t, 16> wrong{};
};

TEST_F(UnlockTest, ClearKeyNeedsNoPassPhrase) {
  big_integer d{};
  // Starts at 9 so that the 0 checked below must have been written by the call.
  std::uint8_t needed = 9;
  ASSERT_EQ(unlock(clear, &needed, d), 0);
  EXPECT_EQ(needed, 0);
  {
    const precision_guard full(max_units);
    EXPECT_EQ(big_compare(d.data(), key("alice").d.data()), 0);
  }
  EXPECT_EQ(dir.messages(),
            "\nAdvisory warning: This RSA secret key is not protected by a passphrase.\n");
  // The advisory depends on quiet mode; the unlock itself succeeds either way.
  mutable_settings().quiet_mode = true;
  ASSERT_EQ(unlock(clear, &needed, d), 0);
  mutable_settings().quiet_mode = false;
  EXPECT_EQ(dir.messages(), "");
}

TEST_F(UnlockTest, RememberedPassPhrases) {
  const bytes before = read_file(secret);
  big_integer d{};
  std::uint8_t needed = 0;
  std::array<std::uint8_t, 16> used{};

  // A wrong remembered hash in batch mode: refused, key left locked, ring untouched.
  run.env_pass_list.push_back(entry(wrong));
  EXPECT_EQ(unlock(secret, &needed, d), -1);
  EXPECT_EQ(dir.messages(), "\n\aError:  Bad pass phrase.\n");
  // After a refusal the exponent must still be zero, so the caller is not left with a badly
  // decrypted number.
  EXPECT_TRUE(big_is_zero(d.data()));

  // The right hash among the -z ones moves to the front of the remembered list.
  run.arg_pass_list.push_back(entry(wrong));
  // Before the call the lists are env {wrong} and arg {wrong, pass}. Afterwards they are env
  // {pass, wrong} and arg {wrong}: the hash that worked is taken out of one and put at the head of
  // the other.
  run.arg_pass_list.push_back(entry(pass));
  ASSERT_EQ(unlock(secret, &needed, d, &used), 0);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(used, pass);
  EXPECT_EQ(dir.messages(), "Pass phrase is good.  ");
  ASSERT_EQ(run.arg_pass_list.size(), 1u);
  EXPECT_EQ(run.arg_pass_list[0].hash, wrong);
  ASSERT_EQ(run.env_pass_list.size(), 2u);
  EXPECT_EQ(run.env_pass_list[0].hash, pass);
  {
    const precision_guard full(max_units);
    EXPECT_EQ(big_compare(d.data(), key("alice").d.data()), 0);
  }

  // From then on the remembered hash unlocks without touching the -z list.
  ASSERT_EQ(unlock(secret, &needed, d), 0);
  EXPECT_EQ(run.arg_pass_list.size(), 1u);
  EXPECT_EQ(run.env_pass_list.size(), 2u);
  EXPECT_EQ(read_file(secret), before);
}

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(UnlockTest, PassPhraseAskedAtMostThreeTimes) {
  mutable_settings().batchmode = false;
  // Encrypts the ring again with the hash of the phrase, so that the text typed below is what
  // opens it.
  const std::array<std::uint8_t, 16> typed_key = protect_with_typed("open sesame");
  const bytes before = read_file(secret);
  const std::string answers = dir.file("answers");
  // The three unlock calls share this input. The first uses up the three wrong phrases, the second
  // the empty line, the third the right phrase. Had the first asked a fourth time, it would have
  // taken the empty line and shifted the others.
  const std::string typed = "one\ntwo\nthree\n\nopen sesame\n";
  write_file(answers, bytes(typed.begin(), typed.end()));
  ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
  big_integer d{};
  std::uint8_t needed = 0;

  // Running out of attempts gives RING_LOCKED, while the batch mode refusal in the previous test
  // gives -1.
  EXPECT_EQ(unlock(secret, &needed, d), RING_LOCKED);
  std::string shown = dir.messages();
  EXPECT_THAT(shown, HasSubstr("\nYou need a pass phrase to unlock your RSA secret key. \nKey "
                               "for user ID: Alice <alice@example.org>\n512-bit key, key ID " +
                               std::string(modulus_id_text(key("alice").n.data()).data()) +
                               ", created 1992/03/07\n"));
  EXPECT_EQ(count_of(shown, "\nEnter pass phrase: "), 3);
  EXPECT_EQ(count_of(shown, "\n\aError:  Bad pass phrase.\n"), 3);
  EXPECT_THAT(shown, ::testing::EndsWith("No passphrase; secret key unavailable.\n"));
  EXPECT_TRUE(big_is_zero(d.data()));

  // An empty answer gives up at once.
  EXPECT_EQ(unlock(secret, &needed, d), RING_LOCKED);
  shown = dir.messages();
  EXPECT_EQ(count_of(shown, "\nEnter pass phrase: "), 1);
  // An empty answer is not tried as a phrase, so no error about a bad one is printed.
  EXPECT_EQ(count_of(shown, "Bad pass phrase"), 0);
  EXPECT_THAT(shown, ::testing::EndsWith("No passphrase; secret key unavailable.\n"));

  // The right one unlocks and is remembered.
  std::array<std::uint8_t, 16> used{};
  EXPECT_EQ(unlock(secret, &needed, d, &used), 0);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(used, typed_key);
  ASSERT_FALSE(run.env_pass_list.empty());
  // A typed phrase that works is stored as its hash at the front of the list, where the next
  // unlock can find it.
  EXPECT_EQ(run.env_pass_list.front().hash, typed_key);
  EXPECT_THAT(dir.messages(), ::testing::EndsWith("Pass phrase is good.  "));
  EXPECT_EQ(read_file(secret), before);
  std::freopen("/dev/null", "r", stdin);
}

// FIND_ASK_PASSPHRASE: the remembered hashes are not tried, and the one typed is not
// remembered a second time.
TEST_F(UnlockTest, AskFlagTypesThePassPhraseEvenWhenOneIsRemembered) {
  const std::array<std::uint8_t, 16> typed_key = protect_with_typed("open sesame");
  // The right hash is at hand in the list, so the refusal below can be due to the flag alone.
  run.env_pass_list.push_back(entry(typed_key));
  big_integer d{};
  // In batch mode nothing can be typed, and the remembered hash is not used.
  EXPECT_EQ(unlock(secret, nullptr, d, nullptr, FIND_ASK_PASSPHRASE), -1);
  EXPECT_EQ(dir.messages(), "\n\aError:  Bad pass phrase.\n");
  EXPECT_TRUE(big_is_zero(d.data()));

  mutable_settings().batchmode = false;
  const std::string answers = dir.file("answers");
  const std::string typed = "open sesame\n";
  write_file(answers, bytes(typed.begin(), typed.end()));
  ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
  EXPECT_EQ(unlock(secret, nullptr, d, nullptr, FIND_ASK_PASSPHRASE), 0);
  EXPECT_THAT(dir.messages(), HasSubstr("\nEnter pass phrase: "));
  // Still the one entry put in above: the accepted phrase has the same hash and must not add a
  // duplicate.
  EXPECT_EQ(run.env_pass_list.size(), 1u);
  {
    const precision_guard full(max_units);
    EXPECT_EQ(big_compare(d.data(), key("alice").d.data()), 0);
  }
  std::freopen("/dev/null", "r", stdin);
}

TEST_F(UnlockTest, PublicKeyInPlaceOfASecretOne) {
  big_integer d{};
  // The key is found by its user ID, but the file holds no secret part. The call has to fail with
  // a message naming the file and not with a complaint about the pass phrase.
  EXPECT_EQ(unlock(pub, nullptr, d), -1);
  EXPECT_THAT(dir.messages(), HasSubstr("\n\aKey file '" + pub + "' is not a secret key file.\n"));
}

}  // namespace
}  // namespace qex::test
