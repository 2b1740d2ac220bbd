// The single-key display that lookups and the validity question print: full form with
// trust sentences and certifications, fingerprint, one-line form, and keys without a
// user ID or with a damaged key packet.

#include "keys/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "key_fixture.h"
#include "keys/userhash.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// Scans whitespace-separated pairs of name and hex text and returns the hex of the first pair
// whose name matches. An unknown name gives an empty string, on which the callers' `substr` or
// `stoi` throws, so a missing entry cannot pass as a match.
std::string fingerprint_of(const std::string& name) {
  std::ifstream in(data_path("fingerprints.txt"));
  std::string who, hex;
  while (in >> who >> hex) {
    if (who == name) {
      return hex;
    }
  }
  return {};
}

// Fixture with a two-key ring: alice at offset 0 and dave at `dave_at`, dave having a second user
// ID certified by alice and by carol. Carol's key is not on the ring, so her certification can be
// shown by key ID alone, while alice's is shown by name.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings outlive a single test, so the old ring name is kept here and put back in
    // `TearDown`.
    saved_pubring = settings.pubring;
    mutable_settings().pubring = ring;
    append(data, public_key_file(dir, "alice", "Alice Example <alice@example.org>"));
    dave_at = static_cast<long>(data.size());
    // Created at 800000000 (1995/05/09) and valid for 7 days, which gives the expiry date
    // 1995/05/16 expected in the one-line form.
    append(data, public_key_file(dir, "dave", "Dave <bob@example.org>", 800000000, 7));
    // Packet order carries the meaning: a trust packet belongs to the packet before it. So 0x01
    // rates the second user ID, 0x06 alice's certification of class 0x12 and 0x00 carol's of class
    // 0x10.
    append(data, userid_packet("Dave Second <dave@example.org>"));
    append(data, trust_packet(0x01));
    append(data, signature_packet(0x12, 5, key("alice").n.data()));
    append(data, trust_packet(0x06));
    append(data, signature_packet(0x10, 5, key("carol").n.data()));
    append(data, trust_packet(0x00));
    write_file(ring, data);
  }
  void TearDown() override {
    mutable_settings().pubring = saved_pubring;
    lookup_close();
  }
  // Displays one key and returns the text it put on the message stream. Reading the messages also
  // empties them, so each call returns the output of its own display; the result code stays in
  // `last_rc`.
  std::string show(long position, int flags) {
    file_ptr f(std::fopen(ring.c_str(), "rb"));
    // A start offset that is neither 0 nor the start of a key, so the check below cannot succeed
    // by coincidence when the display leaves the stream somewhere else.
    std::fseek(f.get(), 7, SEEK_SET);
    last_rc = display_key(f.get(), position, flags);
    EXPECT_EQ(std::ftell(f.get()), 7);  // position restored
    return dir.messages();
  }

  // Must stay ahead of `ring`: members are initialized in declaration order, and the initializer
  // of `ring` calls `dir.file`.
  scratch_dir dir;
  std::string ring = dir.file("pubring.qex");
  std::string saved_pubring;
  bytes data;
  long dave_at = 0;
  int last_rc = 0;
};

TEST_F(DisplayTest, FullFormWithTrustAndCertifications) {
  const std::string id = modulus_id_text(key("dave").n.data()).data();
  const std::string carol_id = modulus_id_text(key("carol").n.data()).data();
  const std::string head = "\nKey for user ID: Dave <bob@example.org>\n512-bit key, key ID " + id +
                           ", created 1995/05/09\n";
  EXPECT_EQ(show(dave_at, 0), head +
                                  "Key is out of use.\n"
                                  "Also known as: Dave Second <dave@example.org>\n");
  EXPECT_EQ(last_rc, 0);
  // The class of a certification picks its wording: 0x12 by alice is a "Medium Cert", 0x10 by
  // carol a plain "Certified by".
  EXPECT_EQ(show(dave_at, DISPLAY_CERTS), head +
                                              "Key is out of use.\n"
                                              "Also known as: Dave Second <dave@example.org>\n"
                                              "Medium Cert by: Alice Example <alice@example.org>\n"
                                              "  Certified by: (KeyID: " +
                                              carol_id + ")\n");
  // With the trust flag added, certifications are worded by their trust byte and no longer by
  // class: 0x06 reads "Completely trusted", 0x00 "Questionable". Each user ID also gets a sentence
  // of its own.
  EXPECT_EQ(show(dave_at, DISPLAY_TRUST | DISPLAY_CERTS),
            head +
                "Key is out of use.\n"
                "This axiomatic key is ultimately trusted to certify other keys.\n"
                "This key/userID association is fully certified.\n"
                "\nAlso known as: Dave Second <dave@example.org>\n"
                "This key/userID association is not certified.\n"
                "  Completely trusted certification from:\n  Alice Example <alice@example.org>\n"
                "  Questionable certification from:\n  (KeyID: " +
                carol_id + ")\n");
}

TEST_F(DisplayTest, FingerprintAndOneLineForms) {
  const std::string fp = fingerprint_of("alice");
  std::string grouped = "Key fingerprint =";
  // Cuts the 32 hex digits into 16 pairs, with a double space before the ninth. For i = 8 the pair
  // is digits 16 and 17.
  for (std::size_t i = 0; i < 16; ++i) {
    grouped += (i == 8 ? "  " : " ") + fp.substr(2 * i, 2);
  }
  const std::string shown = show(0, DISPLAY_FINGERPRINT);
  EXPECT_THAT(shown, HasSubstr("\n" + grouped + "\n"));

  const std::string id = modulus_id_text(key("dave").n.data()).data();
  // Dave's validity has run out, so his line has ">" after "pub" and a second line with the expiry
  // date. Alice's entry below has neither.
  EXPECT_EQ(show(dave_at, DISPLAY_ONE_LINE), "pub>  512/" + id +
                                                 " 1995/05/09  Dave <bob@example.org>\n"
                                                 "           Expire: 1995/05/16  \n");
  const std::string alice = modulus_id_text(key("alice").n.data()).data();
  EXPECT_EQ(show(0, DISPLAY_ONE_LINE),
            "pub   512/" + alice + " 1992/03/07  Alice Example <alice@example.org>\n");

  // This flag prints nothing and just records the key ID. The key displayed right before is alice,
  // so dave's ID cannot be left over from that call.
  EXPECT_EQ(show(dave_at, DISPLAY_NOTE_KEY_ID), "");
  EXPECT_STREQ(last_displayed_key_id(), id.c_str());
}

TEST_F(DisplayTest, IndentedFingerprint) {
  std::array<std::uint8_t, 16> fp{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Multiples of 17 run from 0x00 over 0x11 to 0xFF (15 * 17 = 255), so each byte prints as a
    // doubled digit and a swapped or skipped byte shows at once.
    fp[i] = static_cast<std::uint8_t>(i * 17);
  }
  print_fingerprint(fp, true);
  EXPECT_EQ(dir.messages(),
            "            Key fingerprint = 00 11 22 33 44 55 66 77  88 99 AA BB CC DD EE FF\n");
  EXPECT_EQ(key_fingerprint(key("bob").n.data(), key("bob").e.data())[0],
            std::stoi(fingerprint_of("bob").substr(0, 2), nullptr, 16));
}

TEST_F(DisplayTest, KeyWithoutUserIdAndDamagedKey) {
  bytes lone = public_key_file(dir, "carol", "x");
  // Cuts the file after its first packet: one tag byte, two length bytes with the high one first,
  // then the body. Length bytes 01 02, for example, mean 258, so 261 bytes stay. The user ID goes
  // with the rest.
  lone.resize(3 + (std::size_t{lone[1]} << 8 | lone[2]));
  write_file(ring, lone);
  const std::string id = modulus_id_text(key("carol").n.data()).data();
  EXPECT_EQ(show(0, 0), "\nWarning: keyid  512/" + id + " 1992/03/07  has no user id!\n");
  EXPECT_EQ(last_rc, -1);

  // A certification of an unknown version is listed as unreadable, the rest still shown.
  bytes v4 = data;
  // Builds alice's certification again from the same arguments as in `SetUp`, so that its bytes
  // can be searched for in the ring. The search starts at dave's key.
  const bytes cert = signature_packet(0x12, 5, key("alice").n.data());
  const auto at = std::search(v4.begin() + dave_at, v4.end(), cert.begin(), cert.end());
  ASSERT_NE(at, v4.end());
  // Offset 3 is the first body byte, the version, after the tag and two length bytes.
  at[3] = 4;
  write_file(ring, v4);
  EXPECT_THAT(show(dave_at, DISPLAY_CERTS),
              HasSubstr("Also known as: Dave Second <dave@example.org>\n"
                        "  Unknown type: (KeyID: 00000000)\n"
                        "  Certified by: (KeyID: " +
                        std::string(modulus_id_text(key("carol").n.data()).data()) + ")\n"));

  bytes bad = data;
  bad[static_cast<std::size_t>(dave_at) + 3] = 7;  // version 7
  write_file(ring, bad);
  const std::string shown = show(dave_at, 0);
  EXPECT_THAT(shown, HasSubstr("Unrecognized version.\n"));
  // Nothing after the version is taken from the packet: size and key ID show as zeros, and the
  // date is the ten blanks that `date_text` gives for time 0.
  EXPECT_THAT(shown, HasSubstr("\n0-bit key, key ID 00000000, created           \n"));
}

// With a stream of its own, every form of the display goes there and none of it to the
// message stream (the armor writer lists keys into the armor file this way).
TEST_F(DisplayTest, EveryFormGoesToTheStreamGiven) {
  for (const long at : {0L, dave_at}) {
    for (const int flags :
         {0, DISPLAY_TRUST | DISPLAY_CERTS, DISPLAY_FINGERPRINT, DISPLAY_ONE_LINE}) {
      // Taken first as the reference. It also sets `last_rc`, which the second display must
      // return, and empties the messages, so whatever is found there afterwards comes from the
      // second display.
      const std::string on_messages = show(at, flags);
      ASSERT_FALSE(on_messages.empty());
      file_ptr f(std::fopen(ring.c_str(), "rb"));
      file_ptr out(std::tmpfile());
      EXPECT_EQ(display_key(f.get(), at, flags, out.get()), last_rc);
      EXPECT_EQ(dir.messages(), "") << flags;
      // A stream open for update needs a repositioning call between writing and reading, and the
      // comparison needs the text from its start.
      std::rewind(out.get());
      std::string written;
      // `c` is an int so that a byte 0xFF stays distinct from EOF.
      for (int c; (c = std::getc(out.get())) != EOF;) {
        written.push_back(static_cast<char>(c));
      }
      EXPECT_EQ(written, on_messages) << flags;
    }
  }
  // The warning about a key without a user ID too.
  bytes lone = public_key_file(dir, "carol", "x");
  lone.resize(3 + (std::size_t{lone[1]} << 8 | lone[2]));
  write_file(ring, lone);
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  file_ptr out(std::tmpfile());
  EXPECT_EQ(display_key(f.get(), 0, DISPLAY_ONE_LINE, out.get()), -1);
  EXPECT_EQ(dir.messages(), "");
  EXPECT_GT(std::ftell(out.get()), 0);
}

// Covers the ends of the 32-bit range and a leap day. Time 0 means no date and gives ten blanks,
// as wide as a real date, so columns stay aligned. 0xFFFFFFFF must be taken as unsigned to reach
// 2106.
TEST(DateText, DatesAndTheEmptyTime) {
  struct {
    std::uint32_t time;
    const char* text;
  } cases[] = {
      {0, "          "}, {1, "1970/01/01"}, {951782400, "2000/02/29"}, {0xFFFFFFFF, "2106/02/07"}};
  std::vector<date_chars> kept;
  for (const auto& c : cases) {
    kept.push_back(date_text(c.time));
    EXPECT_STREQ(kept.back().data(), c.text) << c.time;
  }
  // Each text is a value of its own: later calls leave the earlier ones as they were.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_STREQ(kept[i].data(), cases[i].text) << cases[i].time;
  }
}

}  // namespace
}  // namespace qex::test
