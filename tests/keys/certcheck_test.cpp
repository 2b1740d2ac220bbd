// The check of one key certification: every result code, from a good certification of
// each class through the signer's state at the signature time to the damaged packets,
// each with the signer looked up on the ring directly and through a key index.

#include "keys/certcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "key_fixture.h"
#include "support/ring_builder.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// Signature times in the tests are offsets from this in seconds, so 86400 is one day later.
constexpr std::uint32_t CREATED = 700000000;

// A fixed key of data/keys.txt as a key the ring builder can sign with.
test_key fixed(const std::string& name, const std::string& userid, std::uint16_t validity = 0) {
  const rsa_key& k = key(name);
  test_key t;
  t.n = k.n;
  t.e = k.e;
  t.d = k.d;
  t.p = k.p;
  t.q = k.q;
  t.u = k.u;
  t.userid = userid;
  t.created = CREATED;
  // Counted in days: with 1, a signature made three days after the creation comes too late. The
  // default of 0 sets no limit.
  t.validity = validity;
  return t;
}

// The bytes of the ring's first packet (a key packet with a 2-byte length).
std::uint16_t key_packet_length(const std::string& ring) {
  const std::string data = read_string(ring);
  // The length is stored high byte first and leaves out the three header bytes, so 0x00 0x8D gives
  // 141 + 3 = 144. The casts matter because a plain char may be signed, and 0x8D would then count
  // as negative.
  return static_cast<std::uint16_t>(3 + (std::uint8_t(data[1]) << 8 | std::uint8_t(data[2])));
}

// Fields of a certification packet as the ring builder lays it out (2-byte length).
constexpr std::size_t BODY = 3;
// Offsets from the start of the packet, header included: the class is at 5 and the two check bytes
// are at 20 and 21. The signature's integer follows them with a two-byte bit count.
constexpr std::size_t VERSION = BODY + 0, MDLEN = BODY + 1, CLASS = BODY + 2;
constexpr std::size_t PK_ALGORITHM = BODY + 15, MD_ALGORITHM = BODY + 16, CHECK = BODY + 17;

struct cert_case {
  const char* name;
  std::string signer;  // alice, bob (valid), carol (revoked), dave (encryption only),
                       // expired (bob's key expired when it signed), stranger (unknown),
                       // revoked-self (alice, whose key is revoked)
  std::uint8_t sig_class;
  // Runs after the signing, so the signature still covers the original values. Null leaves the
  // packet as it was made.
  std::function<void(std::string&)> damage;  // applied to the certification packet
  int expected;
};

// Points the pubring setting at a fresh directory for each case and puts it back afterwards, since
// the settings are shared by all tests in the process.
class CertificationCheck : public ::testing::TestWithParam<cert_case> {
 protected:
  void SetUp() override {
    saved_pubring = settings.pubring;
    mutable_settings().pubring = dir.file("pubring.qex");
  }
  void TearDown() override { mutable_settings().pubring = saved_pubring; }

  scratch_dir dir;
  std::string saved_pubring;
};

TEST_P(CertificationCheck, ResultCode) {
  const cert_case& c = GetParam();
  const test_key alice = fixed("alice", "Alice <alice@example.org>");
  const test_key bob = fixed("bob", "Bob <bob@example.org>");
  const test_key carol = fixed("carol", "Carol <carol@example.org>");
  const test_key dave = fixed("dave", "Dave <dave@example.org> (ENCR)");
  // "stranger" and "expired" both sign with Bob's key. They differ in what the ring gets later:
  // nothing for the stranger, a key valid for one day for the other.
  const test_key* signer = c.signer == "bob"                                   ? &bob
                           : c.signer == "carol"                               ? &carol
                           : c.signer == "dave"                                ? &dave
                           : c.signer == "alice" || c.signer == "revoked-self" ? &alice
                                                                               : &bob;
  // The expired case uses a ring other than the one in settings.pubring, so its signer has to be
  // found on the ring passed by name.
  const std::string ring_name = dir.file(c.signer == "expired" ? "expired.qex" : "pubring.qex");

  // The certified key, its user ID and the certification under test; then the signers.
  // A compromise certificate stands right after the key, so that the key is revoked.
  const bool compromise = c.sig_class == 0x20;
  ring_builder ring(ring_name);
  ring.key(alice, 0x07);
  // Must come before the user ID, where a compromise certificate takes effect on the key.
  if (c.signer == "revoked-self") {
    ring.compromise(alice);
  }
  if (!compromise) {
    ring.userid(alice.userid, 0x03);
  }
  // Taken before the certification is written, so it is the offset at which the check will find
  // it.
  const std::size_t sig_at = ring.size();
  std::uint32_t time = CREATED + 86400;
  if (c.signer == "expired") {
    time = CREATED + 3 * 86400;  // bob's key below is valid for one day
  }
  // Only returns the packet. It reaches the ring through raw() below, after any damage is done.
  std::string cert = ring.certification(*signer, c.sig_class, time);
  if (c.damage) {
    c.damage(cert);
  }
  ring.raw(cert).trust(0);
  if (compromise) {
    ring.userid(alice.userid, 0x03);
  }
  // Signers stand after the certification, so they have to be searched for further on in the ring.
  // Alice needs no entry, as her key is already the first.
  if (c.signer == "bob") {
    ring.key(bob, 0x06).userid(bob.userid, 0);
  } else if (c.signer == "carol") {
    ring.key(carol, 0x06).compromise(carol).userid(carol.userid, 0);
  } else if (c.signer == "dave") {
    ring.key(dave, 0x06).userid(dave.userid, 0);
  } else if (c.signer == "expired") {
    // The same numbers as the signing key, so the key ID and the signature still fit and only the
    // validity period can fail: it ends at CREATED + 86400, two days before the signature.
    ring.key(fixed("bob", bob.userid, 1), 0x06).userid(bob.userid, 0);
  }
  const std::uint16_t key_length = key_packet_length(ring_name);

  // Each case runs twice on the same ring, and both ways of finding the signer must give the same
  // code.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "through the key index" : "by lookup");
    key_index index;
    (void)index.build(ring_name);  // a damaged certification may end the reading early
    file_ptr f(std::fopen(ring_name.c_str(), "rb"));
    uid_buffer uid(alice.userid);
    // An arbitrary position inside the first packet. It lets the check after the call see that the
    // position comes back for failing certifications too.
    std::fseek(f.get(), 5, SEEK_SET);
    certification_facts facts;
    // The key starts at offset 0 and the certification at sig_at. Passing null for the index
    // selects the lookup on the ring.
    const int rc =
        check_key_certification(f.get(), 0, key_length, uid.get(), static_cast<long>(sig_at),
                                ring_name, &facts, indexed ? &index : nullptr);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(std::ftell(f.get()), 5);  // the position is restored
    // The facts are compared only for a good certification; nothing is expected of them after a
    // failure.
    if (c.expected == 0) {
      EXPECT_EQ(facts.sig_class, c.sig_class);
      EXPECT_EQ(facts.sig_time, time);
      EXPECT_EQ(facts.signer, id_of(*signer));
      EXPECT_EQ(facts.signer_userid, signer->userid);
    }
    // Of the failures, this is the one whose message is checked along with its code.
    if (c.expected == CERT_CORRUPTED) {
      EXPECT_THAT(dir.messages(),
                  HasSubstr("\n\aError: Badly-formed or corrupted signature certificate.\n"));
    }
  }
}

// Overwrites one byte of the packet. The value is an int so that results of arithmetic such as
// s[2] + 1 can be passed without a cast.
void set(std::string& s, std::size_t at, int value) {
  s[at] = static_cast<char>(value);
}

// The damaged cases change one property each, so that the code tells which check refused them.
// Class 0x11 is itself valid and the check bytes still fit the signature, so only the digest made
// over the changed class can differ. Class 0x01 is not one for keys and is refused as a format
// error. A changed check byte gives a code of its own, apart from a bad signature.
INSTANTIATE_TEST_SUITE_P(Results, CertificationCheck,
                         ::testing::
                             Values(
                                 cert_case{"Level0", "bob", 0x10, nullptr, 0},
                                 cert_case{"Level1", "bob", 0x11, nullptr, 0},
                                 cert_case{"Level2", "bob", 0x12, nullptr, 0},
                                 cert_case{"Level3", "bob", 0x13, nullptr, 0},
                                 cert_case{"Revocation", "bob", 0x30, nullptr, 0},
                                 // Signed by the key it revokes, which a revocation check would
                                 // refuse.
                                 cert_case{"CompromiseCertificate", "alice", 0x20, nullptr, 0},
                                 // Only the owner may declare a key compromised.
                                 cert_case{"CompromiseCertificateOfAnotherKey", "bob", 0x20,
                                           nullptr, CERT_BAD_SIGNATURE},
                                 // A revoked key's certification of its own user ID stays good.
                                 cert_case{"SelfCertificationOfARevokedKey", "revoked-self", 0x10,
                                           nullptr, 0},
                                 cert_case{"SignerRevoked", "carol", 0x10, nullptr,
                                           CERT_SIGNER_REVOKED},
                                 cert_case{"SignerUnknown", "stranger", 0x10, nullptr,
                                           CERT_SIGNER_UNKNOWN},
                                 cert_case{"SignerEncryptionOnly", "dave", 0x10, nullptr,
                                           CERT_SIGNER_ENCRYPT_ONLY},
                                 cert_case{"SignerExpired", "expired", 0x10, nullptr,
                                           CERT_SIGNER_INVALID},
                                 cert_case{"ClassChangedAfterSigning", "bob", 0x10,
                                           [](std::string& s) { set(s, CLASS, 0x11); },
                                           CERT_BAD_SIGNATURE},
                                 cert_case{"CheckBytesDiffer", "bob", 0x10,
                                           [](std::string& s) { set(s, CHECK, s[CHECK] ^ 0x01); },
                                           CERT_MALFORMED},
                                 cert_case{"Version4", "bob", 0x10,
                                           [](std::string& s) { set(s, VERSION, 4); },
                                           CERT_BAD_VERSION},
                                 cert_case{"Version2", "bob", 0x10,
                                           [](std::string& s) { set(s, VERSION, 2); }, 0},
                                 cert_case{"DigestedLength7", "bob", 0x10,
                                           [](std::string& s) { set(s, MDLEN, 7); },
                                           CERT_BAD_VERSION},
                                 cert_case{"ClassOfAMessage", "bob", 0x10,
                                           [](std::string& s) { set(s, CLASS, 0x01); },
                                           CERT_BAD_VERSION},
                                 cert_case{"NotRsa", "bob", 0x10,
                                           [](std::string& s) { set(s, PK_ALGORITHM, 2); },
                                           CERT_UNKNOWN_ALGORITHM},
                                 cert_case{"NotMd5", "bob", 0x10,
                                           [](std::string& s) { set(s, MD_ALGORITHM, 2); },
                                           CERT_UNKNOWN_HASH},
                                 cert_case{"NotASignaturePacket", "bob", 0x10,
                                           [](std::string& s) { set(s, 0, 0xB9); }, CERT_CORRUPTED},
                                 cert_case{"LongerThanACertification", "bob", 0x10,
                                           [](std::string& s) {
                                             set(s, 1, 0x04);
                                             set(s, 2, 0x1C);  // 1052
                                           },
                                           CERT_CORRUPTED},
                                 cert_case{"IntegerShorterThanThePacket", "bob", 0x10,
                                           [](std::string& s) {
                                             // The header length grows with the packet, so the two
                                             // agree and only the integer inside ends a byte
                                             // early. Adding to the low length byte is enough, as
                                             // the body made with a 512-bit key is at most 85
                                             // bytes.
                                             s.push_back('\0');
                                             set(s, 2, s[2] + 1);
                                           },
                                           CERT_CORRUPTED},
                                 cert_case{"IntegerLongerThanThePacket", "bob", 0x10,
                                           [](std::string& s) {
                                             // The reverse: the header is right again, but the
                                             // integer's bit count asks for a byte more than the
                                             // packet has.
                                             s.pop_back();
                                             set(s, 2, s[2] - 1);
                                           },
                                           CERT_CORRUPTED},
                                 cert_case{"BodyTooShortForItsFields", "bob", 0x10,
                                           [](std::string& s) {
                                             // Three header bytes and ten of the body, so the
                                             // packet ends before the algorithm bytes at 18 and
                                             // 19. The header is set to the same length.
                                             s.resize(3 + 10);
                                             set(s, 1, 0);
                                             set(s, 2, 10);
                                           },
                                           CERT_CORRUPTED},
                                 cert_case{"IntegerNotBelowTheModulus", "bob", 0x10,
                                           [](std::string& s) {
                                             // Starts at 24, past the two check bytes and the
                                             // integer's bit count, so the stated length stays as
                                             // it was. With all bits set, the value is above a
                                             // modulus of the same length.
                                             for (std::size_t i = CHECK + 4; i < s.size(); ++i) {
                                               s[i] = '\xFF';
                                             }
                                           },
                                           RSA_EXP_FAILED}),
                         [](const auto& info) { return std::string(info.param.name); });

// A certification made before its signer's key was created counts as made with an
// invalid key.
TEST(CertificationTime, BeforeTheSignersCreation) {
  scratch_dir dir;
  const test_key alice = fixed("alice", "Alice <alice@example.org>");
  const test_key bob = fixed("bob", "Bob <bob@example.org>");
  const std::string ring_name = dir.file("ring.qex");
  ring_builder ring(ring_name);
  ring.key(alice, 0x07).userid(alice.userid, 0x03);
  const std::size_t sig_at = ring.size();
  // Signed one second before Bob's key was created. The signature itself is good and his key does
  // not expire, so only the time can cause the refusal.
  ring.cert(bob, 0x10, 0, CREATED - 1);
  ring.key(bob, 0x06).userid(bob.userid, 0);
  file_ptr f(std::fopen(ring_name.c_str(), "rb"));
  uid_buffer uid(alice.userid);
  // Called without facts and index, so the signer is looked up on the ring.
  EXPECT_EQ(check_key_certification(f.get(), 0, key_packet_length(ring_name), uid.get(),
                                    static_cast<long>(sig_at), ring_name),
            CERT_SIGNER_INVALID);
}

}  // namespace
}  // namespace qex::test
