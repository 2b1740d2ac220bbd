// Key packets and ring files: the exact bytes the writer produces (against files made by
// data/make_test_keys.py), reading every ring packet kind, secret key protection, key
// IDs, and damaged rings of every kind.

#include "keys/keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "crypto/idea_cfb.h"
#include "key_fixture.h"
#include "keys/listing.h"
#include "keys/lookup.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// Holds what one read_ring_packet call hands back. All outputs start at zero or empty, so a field
// that the reader leaves alone or clears shows up as zero; the checks with big_is_zero and for an
// empty user ID rest on this.
struct packet_fields {
  int rc = 0;
  std::uint8_t tag = 0;
  std::uint32_t time = 0;
  std::uint16_t validity = 0;
  uid_buffer uid;
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  key_id signer{};
  std::uint8_t trust = 0;
  std::uint8_t sig_class = 0;
};

// Reads one packet asking for every field (the secret part too when with_secret).
packet_fields read_all(std::FILE* f, bool with_secret, cfb_context* cfb = nullptr) {
  packet_fields r;
  // The pointer for d alone says whether the secret part is wanted: p, q and u are passed in both
  // cases, and SecretKeyProtection shows that a protected key still reads with rc 0 when d is
  // null.
  r.rc = read_ring_packet(f, cfb, &r.tag, &r.time, &r.validity, r.uid.get(), r.n.data(), r.e.data(),
                          with_secret ? r.d.data() : nullptr, r.p.data(), r.q.data(), r.u.data(),
                          &r.signer, &r.trust, &r.sig_class);
  return r;
}

// Loading an integer can leave the working precision narrowed to that value (IntegerFields checks
// this), so the comparison sets max_units first; at a narrower setting a difference in the high
// units could be missed.
bool same(const big_integer& a, const big_integer& b) {
  const precision_guard precision(max_units);
  return big_compare(a.data(), b.data()) == 0;
}

// Writes the same key as a public file (d, p, q and u null) and as an unprotected secret file (all
// four given, no cipher context) and compares both byte for byte with the reference files.
TEST(KeyWriter, PublicAndClearSecretKeyFilesAreExact) {
  scratch_dir dir;
  const rsa_key& a = key("alice");
  uid_buffer uid("Alice Example <alice@example.org>");
  const std::string pub = dir.file("pub.qex");
  const std::string sec = dir.file("sec.qex");
  // The settings are shared by the whole process, so the version byte is set here and not taken as
  // left by an earlier test.
  mutable_settings().packet_version_byte = 3;
  ASSERT_EQ(save_key_to_file(pub, nullptr, 700000000, 30, uid.get(), a.n.data(), a.e.data(),
                             nullptr, nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(save_key_to_file(sec, nullptr, 700000000, 30, uid.get(), a.n.data(), a.e.data(),
                             a.d.data(), a.p.data(), a.q.data(), a.u.data()),
            0);
  EXPECT_EQ(read_file(pub), read_file(data_path("alice_pub.qex")));
  EXPECT_EQ(read_file(sec), read_file(data_path("alice_sec_clear.qex")));

  mutable_settings().packet_version_byte = 2;
  ASSERT_EQ(save_key_to_file(pub, nullptr, 700000000, 30, uid.get(), a.n.data(), a.e.data(),
                             nullptr, nullptr, nullptr, nullptr),
            0);
  // Put back before the comparison, because the setting outlives this test and tests after it
  // build key packets with the same writer.
  mutable_settings().packet_version_byte = 3;
  bytes expected = read_file(data_path("alice_pub.qex"));
  // A key packet starts with a tag and a 2-byte length, so index 3 is the first body byte, the
  // version. It must be the one byte in which the two files differ.
  expected[3] = 2;
  EXPECT_EQ(read_file(pub), expected);
}

TEST(KeyWriter, ReportsAFileThatCannotBeCreated) {
  scratch_dir dir;
  const rsa_key& a = key("alice");
  uid_buffer uid("x");
  // The scratch directory is new and holds no directory "missing", so opening the file fails with
  // "No such file or directory", the text the message has to end with.
  const std::string name = dir.file("missing/dir/pub.qex");
  EXPECT_EQ(save_key_to_file(name, nullptr, 1, 0, uid.get(), a.n.data(), a.e.data(), nullptr,
                             nullptr, nullptr, nullptr),
            -1);
  // This report goes to run.message_stream, which scratch_dir has redirected, unlike the damage
  // reports of the reader further down, which are caught on stderr.
  EXPECT_EQ(dir.messages(),
            "\n\aUnable to create key file '" + name + "'. No such file or directory.\n");
}

// Walks one ring from its first packet to its end on a single stream. Each read has to stop
// exactly at the next packet, so a wrong length in one shows up as a wrong tag in the next.
TEST(KeyReader, ReadsBackAPublicRingWithAllItsPackets) {
  scratch_dir dir;
  file_ptr f(std::fopen(data_path("forms.qex").c_str(), "rb"));
  ASSERT_TRUE(f);
  const rsa_key& a = key("alice");
  const rsa_key& b = key("bob");
  const rsa_key& c = key("carol");

  packet_fields k = read_all(f.get(), true);
  ASSERT_EQ(k.rc, 0);
  EXPECT_EQ(k.tag, TAG_PUBLIC_KEY);
  EXPECT_EQ(k.time, 700000000u);
  EXPECT_EQ(k.validity, 0);
  EXPECT_TRUE(same(k.n, a.n));
  EXPECT_TRUE(same(k.e, a.e));
  EXPECT_TRUE(big_is_zero(k.d.data()));  // a public key asked for its secret part
  EXPECT_TRUE(big_is_zero(k.u.data()));

  // What one read must give. The trust column is compared for trust packets alone, and sig_class
  // only in rows with a signer; the zeros elsewhere are fillers.
  struct expect_row {
    std::uint8_t tag;
    std::uint8_t trust;
    std::uint8_t sig_class;
    const rsa_key* signer;
  };
  // In the order of the file. The signature tags 0x88, 0x89 and 0x8A are one packet type with a
  // length field of 1, 2 and 4 bytes: the low two bits of the tag choose the form.
  const expect_row rows[] = {
      {TAG_TRUST, 0x87, 0, nullptr},
      {TAG_USER_ID, 0, 0, nullptr},
      {TAG_TRUST, 0x03, 0, nullptr},
      {0x88, 0, 0x10, &b},
      {TAG_TRUST, 0, 0, nullptr},
      {0x89, 0, 0x13, &c},
      {TAG_TRUST, 0, 0, nullptr},
      {0x8A, 0, 0x11, &a},
      {TAG_TRUST, 0, 0, nullptr},
      {0xB8, 0, 0, nullptr},
      {TAG_PUBLIC_KEY, 0, 0, nullptr},
      {TAG_TRUST, 0x02, 0, nullptr},
      {0x89, 0, 0x20, &b},
      {TAG_USER_ID, 0, 0, nullptr},
      {TAG_TRUST, 0x01, 0, nullptr},
  };
  for (const expect_row& row : rows) {
    packet_fields r = read_all(f.get(), false);
    // Result and tag stop the test at the first mismatch, since after a wrong step the remaining
    // rows would be compared with the wrong packets.
    ASSERT_EQ(r.rc, 0) << int{row.tag};
    ASSERT_EQ(r.tag, row.tag);
    if (row.tag == TAG_TRUST) {
      EXPECT_EQ(r.trust, row.trust);
    }
    if (row.signer != nullptr) {
      EXPECT_EQ(r.sig_class, row.sig_class);
      EXPECT_EQ(r.signer, key_id_from_modulus(row.signer->n.data()));
    }
    // rfind with position 0 can match only at the start, so this picks the user ID that begins
    // with "Bob" and then checks its whole text.
    if (row.tag == TAG_USER_ID && row.trust == 0 && r.uid.text().rfind("Bob", 0) == 0) {
      EXPECT_EQ(r.uid.text(), "Bob Revoked <bob@example.org>");
    }
  }
  // The DOS end-of-file byte ends the ring without an error.
  EXPECT_EQ(read_all(f.get(), false).rc, RING_END);
  EXPECT_EQ(dir.messages(), "");
}

// Writes a secret key under a pass key, then reads it with no key, a wrong one and the right one,
// and last with the packet cut off after q.
TEST(KeyReader, SecretKeyProtection) {
  scratch_dir dir;
  const rsa_key& a = key("alice");
  uid_buffer uid("Alice");
  const std::array<std::uint8_t, 16> pass{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Differs from pass in the last byte alone, 17 for 16.
  const std::array<std::uint8_t, 16> wrong{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  const std::string name = dir.file("sec.qex");
  {
    wiped<cfb_context> cfb;
    cfb_init(*cfb, pass);
    // A cipher context as the second argument makes the writer encipher the secret integers; with
    // nullptr, as in KeyWriter, they go out in clear.
    ASSERT_EQ(save_key_to_file(name, cfb.get(), 5, 0, uid.get(), a.n.data(), a.e.data(), a.d.data(),
                               a.p.data(), a.q.data(), a.u.data()),
              0);
  }
  // Kept for the size check, for the proof that reading changes nothing and as the source of the
  // cut packet. The user ID has 5 characters here against 33 in the clear reference file, so the
  // expected size is 8 - 28, or 20 bytes less than that file.
  const bytes written = read_file(name);
  // The clear file plus the 8 enciphered priming bytes, with the cipher byte set.
  EXPECT_EQ(written.size(), read_file(data_path("alice_sec_clear.qex")).size() + 8 -
                                (std::string("Alice Example <alice@example.org>").size() - 5));
  file_ptr f(std::fopen(name.c_str(), "rb"));
  ASSERT_TRUE(f);
  // Each try rewinds and sets up a fresh cipher context, because deciphering moves the context on
  // and a used one would not fit the start of the secret part. f is captured by reference, so
  // after the reset further down the same lambda reads the cut file.
  auto read_with = [&](const std::array<std::uint8_t, 16>* k) {
    std::rewind(f.get());
    wiped<cfb_context> cfb;
    if (k != nullptr) {
      cfb_init(*cfb, *k);
    }
    return read_all(f.get(), true, k != nullptr ? cfb.get() : nullptr);
  };
  EXPECT_EQ(read_with(nullptr).rc, RING_LOCKED);
  const packet_fields bad = read_with(&wrong);
  EXPECT_EQ(bad.rc, RING_LOCKED);
  EXPECT_TRUE(big_is_zero(bad.d.data()));  // nothing of a failed unlock is handed out
  const packet_fields good = read_with(&pass);
  ASSERT_EQ(good.rc, 0);
  EXPECT_TRUE(same(good.d, a.d));
  EXPECT_TRUE(same(good.p, a.p));
  EXPECT_TRUE(same(good.q, a.q));
  EXPECT_TRUE(same(good.u, a.u));
  // Without the secret part asked for, a protected key reads like a public one.
  std::rewind(f.get());
  EXPECT_EQ(read_all(f.get(), false).rc, 0);
  f.reset();
  EXPECT_EQ(read_file(name), written);
  EXPECT_EQ(dir.messages(), "");

  // The key packet ending right after q: a wrong pass phrase is found by the p x q test
  // before u is looked for, the right one then finds u missing.
  const std::size_t body = std::size_t{written[1]} << 8 | written[2];
  // The tail to drop: the 2-byte bit count of u, its value bytes rounded up from bits, and the
  // 2-byte checksum. A u of 510 bits would take 2 + 64 + 2 = 68 bytes.
  const std::size_t u_and_sum = 2 + (big_bit_length(a.u.data()) + 7) / 8 + 2;
  bytes cut(written.begin(), written.begin() + static_cast<long>(3 + body - u_and_sum));
  // The length field must shrink with the body. Left as it was, the packet would run past the end
  // of the file and be refused with RING_BAD_LENGTH before any integer was looked at.
  cut[1] = static_cast<std::uint8_t>((body - u_and_sum) >> 8);
  cut[2] = static_cast<std::uint8_t>(body - u_and_sum);
  write_file(name, cut);
  f.reset(std::fopen(name.c_str(), "rb"));
  ASSERT_TRUE(f);
  EXPECT_EQ(read_with(&wrong).rc, RING_LOCKED);
  const packet_fields no_u = read_with(&pass);
  EXPECT_EQ(no_u.rc, RING_BAD_KEY);
  // d, p and q had been deciphered correctly by then, yet a failed read must not hand out a
  // partial key.
  EXPECT_TRUE(big_is_zero(no_u.d.data()));
  EXPECT_TRUE(big_is_zero(no_u.p.data()));
  EXPECT_TRUE(big_is_zero(no_u.q.data()));
}

TEST(KeyReader, ClearSecretKeyWithDamagedChecksumOrExtraByte) {
  scratch_dir dir;
  const bytes clear = read_file(data_path("alice_sec_clear.qex"));
  // Index just past the key packet: 3 header bytes plus the 16-bit length stored high byte first.
  // The checksum is the last two bytes before it.
  const std::size_t body_end = 3 + (std::size_t{clear[1]} << 8 | clear[2]);
  const std::string name = dir.file("sec.qex");

  bytes damaged = clear;
  damaged[body_end - 1] ^= 0x01;  // the low byte of the checksum
  write_file(name, damaged);
  {
    file_ptr f(std::fopen(name.c_str(), "rb"));
    // A checksum that does not match gives the same code as a wrong pass phrase, even though this
    // key is not enciphered.
    EXPECT_EQ(read_all(f.get(), true).rc, RING_LOCKED);
    EXPECT_EQ(read_all(f.get(), true).tag, TAG_USER_ID);  // positioned at the next packet
  }

  // Puts one byte between the checksum and the next packet and counts it in the length, so the
  // packet is whole but its body is one byte longer than its integers need.
  bytes longer(clear.begin(), clear.begin() + static_cast<long>(body_end));
  longer.push_back(0x42);
  // Raises just the low length byte, which holds while that byte is below 0xFF; a reference key
  // with a body length ending in 0xFF would need a carry into longer[1].
  longer[2] = static_cast<std::uint8_t>(longer[2] + 1);
  longer.insert(longer.end(), clear.begin() + static_cast<long>(body_end), clear.end());
  write_file(name, longer);
  {
    file_ptr f(std::fopen(name.c_str(), "rb"));
    // Two streams are watched: the length report must appear on stderr, while the captured message
    // stream has to stay empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(f.get(), true).rc, RING_BAD_KEY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n\aCorrupted key.  Bad length, off by 1 bytes.\n");
    EXPECT_EQ(dir.messages(), "");
    // The reader goes on from the end given by the length field, not from where the integers
    // stopped, so the extra byte does not disturb the next packet.
    EXPECT_EQ(read_all(f.get(), true).tag, TAG_USER_ID);
  }
}

// One integer field out and back, in clear and enciphered: the same value, the clear
// bytes added to the running checksum given (modulo 65536), the value bytes (not the bit
// count) enciphered; a field cut short or larger than the working precision is refused.
TEST(IntegerFields, RoundTripWithChecksumAndCipher) {
  scratch_dir dir;
  const rsa_key& a = key("alice");
  const std::string name = dir.file("field.bin");
  const std::array<std::uint8_t, 16> pass{7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  precision_guard precision(max_units);
  // Room for the 2-byte bit count and for max_units units of 16 bits each.
  std::uint8_t ext[2 + 2 * max_units];
  // Counts the value bytes alone, so the whole field is count + 2 bytes long; the checksum below
  // also takes in the two bytes of the bit count.
  const auto count = static_cast<std::size_t>(big_to_external(ext, a.p.data()));
  std::uint16_t clear_sum = 0;
  for (std::size_t i = 0; i < count + 2; ++i) {
    clear_sum = static_cast<std::uint16_t>(clear_sum + ext[i]);
  }
  // The start of 65000 leaves 535 before the 16-bit sum wraps: with a clear_sum of 1000 the result
  // would be 66000 - 65536 = 464.
  struct {
    bool enciphered;
    std::uint16_t start;  // the sum of the fields before this one
  } cases[] = {{false, 0}, {true, 0}, {true, 65000}};
  for (const auto& [enciphered, start] : cases) {
    SCOPED_TRACE(std::to_string(enciphered) + " from " + std::to_string(start));
    const auto expected_sum = static_cast<std::uint16_t>(start + clear_sum);
    // Writer and reader need a context each, both begun from the same key, because each moves on
    // as it handles bytes.
    wiped<cfb_context> out_cfb;
    wiped<cfb_context> in_cfb;
    cfb_init(*out_cfb, pass);
    cfb_init(*in_cfb, pass);
    // The load in the previous case left the precision fitted to p, so it is widened again before
    // storing.
    precision.set(max_units);
    std::uint16_t sum = start;
    {
      file_ptr f(std::fopen(name.c_str(), "wb"));
      store_mpi_field(a.p.data(), f.get(), enciphered ? out_cfb.get() : nullptr, sum);
    }
    EXPECT_EQ(sum, expected_sum);
    const bytes written = read_file(name);
    ASSERT_EQ(written.size(), count + 2);
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + 2, ext));  // bit count in clear
    EXPECT_EQ(std::equal(written.begin() + 2, written.end(), ext + 2), !enciphered);

    // The reader begins from the same start as the writer and must reach the same sum, which shows
    // that it adds up the deciphered bytes and not the enciphered ones.
    sum = start;
    big_integer back{};
    {
      file_ptr f(std::fopen(name.c_str(), "rb"));
      EXPECT_EQ(
          load_mpi_field(back.data(), f.get(), true, enciphered ? in_cfb.get() : nullptr, sum),
          static_cast<int>(big_bit_length(a.p.data())));
    }
    // Bits rounded up to 16-bit units: 510 bits would give 525 / 16 = 32 units.
    EXPECT_EQ(working_units(), (big_bit_length(a.p.data()) + 15) / 16);  // fitted to the value
    EXPECT_EQ(sum, expected_sum);
    EXPECT_TRUE(same(back, a.p));

    // Drops the last value byte. The bit count still promises it, and as that count is stored in
    // clear the shortage can be found without a cipher context in the enciphered cases too.
    write_file(name, bytes(written.begin(), written.end() - 1));
    file_ptr cut(std::fopen(name.c_str(), "rb"));
    // Full precision again, so that the refusal comes from the missing byte and not from a value
    // too wide.
    precision.set(max_units);
    EXPECT_EQ(load_mpi_field(back.data(), cut.get(), false, nullptr, sum), -1);
  }
  // Wider than the working precision.
  std::uint16_t sum = 0;
  {
    file_ptr f(std::fopen(name.c_str(), "wb"));
    precision.set(max_units);
    store_mpi_field(a.n.data(), f.get(), nullptr, sum);
  }
  file_ptr f(std::fopen(name.c_str(), "rb"));
  big_integer back{};
  // Two units hold 32 bits, far less than the modulus just written, so the load has to refuse the
  // field by its bit count.
  precision.set(2);
  EXPECT_EQ(load_mpi_field(back.data(), f.get(), false, nullptr, sum), -1);
}

TEST(KeyId, LowBitsOfTheModulusAndTheirText) {
  const rsa_key& a = key("alice");
  const precision_guard precision(max_units);
  std::uint8_t ext[2 + 2 * max_units];
  const int count = big_to_external(ext, a.n.data());
  const key_id id = key_id_from_modulus(a.n.data());
  // The external form is 2 count bytes followed by count value bytes, high byte first, so the last
  // 8 bytes of the modulus begin at 2 + count - 8.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), ext + 2 + count - 8));
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", ext[2 + count - 4], ext[2 + count - 3],
                ext[2 + count - 2], ext[2 + count - 1]);
  const key_id_chars shown = key_id_text(id);
  EXPECT_STREQ(shown.data(), text);
  EXPECT_STREQ(modulus_id_text(a.n.data()).data(), text);
  EXPECT_STRNE(modulus_id_text(key("bob").n.data()).data(), text);
  EXPECT_STREQ(shown.data(), text);  // a text of its own, whatever is shown after it
  EXPECT_TRUE(modulus_has_key_id(id, a.n.data()));
  key_id other = id;
  other[0] ^= 1;  // all 8 bytes count, not only the 4 shown
  EXPECT_FALSE(modulus_has_key_id(other, a.n.data()));

  // A modulus of 48 bits: zero bytes in front.
  const rsa_key& tiny = key("tiny");
  // 48 bits are 6 bytes, which fill positions 2 to 7 of the ID. Position 2 gets the top byte of
  // the modulus and so cannot be zero.
  const key_id small = key_id_from_modulus(tiny.n.data());
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[1], 0);
  EXPECT_NE(small[2], 0);
}

TEST(TrustPackets, WriteAndEveryReadResult) {
  scratch_dir dir;
  const std::string name = dir.file("t.qex");
  {
    file_ptr f(std::fopen(name.c_str(), "wb"));
    put_trust_packet(f.get(), 0xC7);
  }
  EXPECT_EQ(read_file(name), (bytes{0xB0, 0x01, 0xC7}));

  // One input with the result code and the stream position it must lead to. A trust packet, good
  // or of wrong length, leaves the stream after 3 bytes; another packet's tag or a packet cut
  // short leaves it at the start, so that the caller can read there again.
  struct row {
    bytes data;
    int rc;
    long position_after;
  };
  // The 0xB4 after the first packet shows that nothing beyond the 3 bytes is taken. 0x12 lacks the
  // high bit that marks a packet tag and counts as a bad length, while 0xB4 is a proper tag of
  // another kind.
  const row rows[] = {
      {{0xB0, 0x01, 0x05, 0xB4}, 0, 3},
      {{0xB0, 0x02, 0x05, 0x06}, RING_BAD_LENGTH, 3},
      {{0x12, 0x01, 0x05}, RING_BAD_LENGTH, 3},
      {{0xB4, 0x01, 0x41}, RING_OTHER_TAG, 0},
      {{0xB0, 0x01}, RING_END, 0},
  };
  for (const row& r : rows) {
    write_file(name, r.data);
    file_ptr f(std::fopen(name.c_str(), "rb"));
    std::uint8_t t = 0;
    EXPECT_EQ(get_trust_packet(f.get(), &t), r.rc);
    EXPECT_EQ(std::ftell(f.get()), r.position_after);
    if (r.rc == 0) {
      EXPECT_EQ(t, 0x05);
    }
  }
}

TEST(CompromiseCertificate, OnlyDirectlyAfterTheKeyAndItsTrust) {
  scratch_dir dir;
  const rsa_key& a = key("alice");
  const bytes key_file = public_key_file(dir, "alice", "Alice");
  // Key packet alone: the file holds key, trust, user ID, trust.
  const std::size_t key_len = 3 + (std::size_t{key_file[1]} << 8 | key_file[2]);
  const bytes key_packet(key_file.begin(), key_file.begin() + static_cast<long>(key_len));
  const bytes cert = signature_packet(SIG_KEY_COMPROMISE, 9, a.n.data());
  bytes over_long = {0x89, 0x04, 0x1F, 3, 5, 0x20};  // 1055 bytes claimed

  // expected is 1 for a compromise certificate found, 0 for none in that place, and -1 when the
  // packet there cannot be read.
  struct row {
    const char* name;
    bytes ring;
    int expected;
  };
  bytes after_trust = key_packet;
  append(after_trust, trust_packet(0x87));
  append(after_trust, cert);
  bytes no_trust = key_packet;
  append(no_trust, cert);
  // The key file already holds key, trust, user ID and trust, so the certificate comes too late to
  // count.
  bytes after_userid = key_file;
  append(after_userid, cert);
  bytes other_class = key_packet;
  append(other_class, trust_packet(0x87));
  append(other_class, signature_packet(0x10, 9, a.n.data()));
  bytes unreadable = key_packet;
  append(unreadable, trust_packet(0x87));
  append(unreadable, over_long);
  const row rows[] = {
      {"after trust", after_trust, 1},    {"without trust", no_trust, 1},
      {"after user ID", after_userid, 0}, {"other class", other_class, 0},
      {"over-long", unreadable, -1},      {"key alone", key_packet, 0},
  };
  const std::string name = dir.file("r.qex");
  for (const row& r : rows) {
    write_file(name, r.ring);
    file_ptr f(std::fopen(name.c_str(), "rb"));
    EXPECT_EQ(key_has_compromise_cert(f.get()), r.expected) << r.name;
    // The look ahead must put the stream back where it was in each outcome, the unreadable one
    // included, or a caller would lose its place in the ring.
    EXPECT_EQ(std::ftell(f.get()), 0) << r.name;
  }
}

// Every kind of damage gives its result code and leaves the stream where reading can
// stop; no read leaves the packet body (the sanitizer run checks the buffers).
TEST(DamagedRings, EachDamageHasItsResultCode) {
  scratch_dir dir;
  const bytes good_key = public_key_file(dir, "alice", "Alice");
  const std::size_t key_len = 3 + (std::size_t{good_key[1]} << 8 | good_key[2]);
  bytes key_packet(good_key.begin(), good_key.begin() + static_cast<long>(key_len));

  // A copy of the good key packet with one byte replaced. After the 3 header bytes come the
  // version at 3, the time at 4 to 7, the validity at 8 and 9, the algorithm at 10 and the bit
  // count of n at 11 and 12.
  auto with = [&](std::size_t at, std::uint8_t value) {
    bytes b = key_packet;
    b[at] = value;
    return b;
  };
  bytes huge_n = key_packet;
  // 0x2328 is 9000.
  huge_n[11] = 0x23;  // n claims 9000 bits: beyond the working precision
  huge_n[12] = 0x28;
  bytes n_past_packet = key_packet;
  n_past_packet[11] = 0x10;  // n claims 4096 bits inside a short packet
  // The clear secret key packet: header, public part (as in the public key), cipher byte.
  const bytes clear = read_file(data_path("alice_sec_clear.qex"));
  const std::size_t cipher_at = key_len;  // the public part is as long as the public packet
  // Copies the key packet alone out of the clear secret file, without the packets after it, and
  // replaces the byte that tells how the secret part is enciphered.
  auto secret_cipher = [&](std::uint8_t value) {
    const std::size_t len = 3 + (std::size_t{clear[1]} << 8 | clear[2]);
    bytes b(clear.begin(), clear.begin() + static_cast<long>(len));
    b[cipher_at] = value;
    return b;
  };
  auto secret_cut_after_cipher = [&] {
    bytes b(clear.begin(), clear.begin() + static_cast<long>(cipher_at) + 1);
    // Header and body are made to agree again, so that the reader fails on the missing integers
    // and not on the packet length.
    const std::size_t body = b.size() - 3;
    b[1] = static_cast<std::uint8_t>(body >> 8);
    b[2] = static_cast<std::uint8_t>(body);
    b[cipher_at] = 0;  // in clear, but no secret integers follow
    return b;
  };

  struct row {
    const char* name;
    bytes data;
    int rc;
    const char* message;
  };
  // The lengths sit close to the limits. 0x1838 is 6200, one more than the 6199 allowed. In the
  // signatures the second body byte is mdlen: 0x40 claims 64 bytes in a body of 8, and in the row
  // without a signer the 5 bytes of class and time end exactly at the end of the 7-byte body,
  // leaving none for the key ID.
  const row rows[] = {
      {"unknown packet type", {0xA8, 0x01, 0x00}, RING_NOT_PACKET, ""},
      {"no tag at all", {0x41, 0x42}, RING_NOT_PACKET, ""},
      {"user ID with a 2-byte length", {0xB5, 0x00, 0x01, 0x41}, RING_NOT_PACKET, ""},
      {"key with a 1-byte length", {0x98, 0x01, 0x03}, RING_NOT_PACKET, ""},
      {"user ID past the end of the file", {0xB4, 0x20, 'a', 'b', 'c'}, RING_BAD_LENGTH, ""},
      {"key packet longer than the file", {0x99, 0x01, 0x00, 0x03, 0x00}, RING_BAD_LENGTH, ""},
      {"length field cut short", {0x99, 0x01}, RING_BAD_LENGTH, ""},
      {"indefinite length", {0x8B, 0x03, 0x05}, RING_BAD_LENGTH, ""},
      {"body over 6199 bytes", {0x89, 0x18, 0x38}, RING_BAD_LENGTH, ""},
      {"trust of 2 bytes", {0xB0, 0x02, 0x01, 0x02}, RING_BAD_LENGTH, ""},
      {"signature with mdlen 0", {0x88, 0x03, 0x03, 0x00, 0x10}, RING_BAD_KEY, ""},
      {"signature with mdlen past the packet",
       {0x88, 0x08, 0x03, 0x40, 0x10, 1, 2, 3, 4, 5},
       RING_BAD_KEY,
       ""},
      {"signature without a signer", {0x88, 0x07, 0x03, 0x05, 0x10, 1, 2, 3, 4}, RING_BAD_KEY, ""},
      {"signature version 4",
       {0x88, 0x03, 0x04, 0x05, 0x10},
       RING_UNSUPPORTED,
       "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n"},
      {"integer beyond the working precision", huge_n, RING_BAD_KEY, ""},
      {"integer longer than its packet", n_past_packet, RING_BAD_KEY, ""},
      {"key version 4", with(3, 4), RING_UNSUPPORTED,
       "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n"},
      {"key algorithm 2", with(10, 2), RING_UNSUPPORTED,
       "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n"},
      {"key packet of 3 bytes", {0x99, 0x00, 0x03, 0x03, 0x00, 0x00}, RING_BAD_KEY, ""},
      {"secret key with cipher byte 2", secret_cipher(2), RING_UNSUPPORTED,
       "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n"},
      {"secret key cut after its cipher byte", secret_cut_after_cipher(), RING_BAD_KEY, ""},
  };
  const std::string name = dir.file("bad.qex");
  for (const row& r : rows) {
    write_file(name, r.data);
    file_ptr f(std::fopen(name.c_str(), "rb"));
    // Capturing starts anew for each row, so the text compared below belongs to this one read.
    testing::internal::CaptureStderr();
    packet_fields p = read_all(f.get(), true);
    EXPECT_EQ(p.rc, r.rc) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.name;
    EXPECT_EQ(dir.messages(), "") << r.name;
    f.reset();
    // Reading a damaged ring must leave the file itself as it was.
    EXPECT_EQ(read_file(name), r.data) << r.name;
  }
}

// At the edges of what a ring packet may hold: a user ID of the largest length is read
// whole, the same text with a 2-byte length is no ring packet; a public key packet with
// bytes after its integers is a bad key, whether its secret part is asked for or not
// (only the reader that asks says by how much), and the next packet is read after it.
TEST(DamagedRings, PacketsAtTheirLimits) {
  scratch_dir dir;
  // 255 is the most that a 1-byte length can state, and userid_packet writes the length in one
  // byte.
  const std::string longest(255, 'u');
  bytes uid_2byte{0xB5, 0x00, 0xFF};
  uid_2byte.insert(uid_2byte.end(), longest.begin(), longest.end());
  const bytes good_key = public_key_file(dir, "alice", "Alice");
  const std::size_t key_len = 3 + (std::size_t{good_key[1]} << 8 | good_key[2]);
  // Adds filler inside the key packet and counts it in the length, then appends a user ID packet.
  // Reading that one afterwards proves that the filler was passed over with the packet.
  const auto with_extra = [&](std::size_t extra) {
    bytes b(good_key.begin(), good_key.begin() + static_cast<long>(key_len));
    const std::size_t body = key_len - 3 + extra;
    b[1] = static_cast<std::uint8_t>(body >> 8);
    b[2] = static_cast<std::uint8_t>(body);
    b.insert(b.end(), extra, 0x5A);
    append(b, userid_packet("Alice"));
    return b;
  };
  struct row {
    const char* name;
    bytes data;
    bool with_secret;
    int rc;
    std::string userid;   // what the user ID output holds
    const char* message;  // on the error stream
  };
  const row rows[] = {
      {"255-byte user ID", userid_packet(longest), false, 0, longest, ""},
      {"255-byte user ID with a 2-byte length", uid_2byte, false, RING_NOT_PACKET, "", ""},
      {"public key with 1 byte too many", with_extra(1), false, RING_BAD_KEY, "", ""},
      {"public key with 1 byte too many, secret part asked for", with_extra(1), true, RING_BAD_KEY,
       "", "\n\aCorrupted key.  Bad length, off by 1 bytes.\n"},
      {"public key with 40 bytes too many, secret part asked for", with_extra(40), true,
       RING_BAD_KEY, "", "\n\aCorrupted key.  Bad length, off by 40 bytes.\n"},
  };
  const std::string name = dir.file("limits.qex");
  for (const row& r : rows) {
    write_file(name, r.data);
    file_ptr f(std::fopen(name.c_str(), "rb"));
    testing::internal::CaptureStderr();
    packet_fields p = read_all(f.get(), r.with_secret);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.name;
    EXPECT_EQ(p.rc, r.rc) << r.name;
    EXPECT_EQ(p.uid.text(), r.userid) << r.name;
    // The tag is handed out even when the packet is refused, which tells the key rows from the
    // user ID rows here.
    if (p.tag == TAG_PUBLIC_KEY) {
      EXPECT_EQ(read_all(f.get(), false).uid.text(), "Alice") << r.name << ": the next packet";
    }
  }
}

TEST(DamagedRings, EveryTruncationEndsCleanly) {
  scratch_dir dir;
  bytes ring = read_file(data_path("forms.qex"));
  // That byte ends a ring for the reader, so left in place it would hide the secret key appended
  // next.
  ring.pop_back();  // the 0x1A byte
  append(ring, read_file(data_path("alice_sec_clear.qex")));
  const std::string name = dir.file("cut.qex");
  testing::internal::CaptureStderr();  // the damage reports of every cut
  // Tries each length from 0, an empty file, up to one byte short of the whole ring, so cuts fall
  // between packets as well as inside headers, lengths and bodies.
  for (std::size_t cut = 0; cut < ring.size(); ++cut) {
    write_file(name, bytes(ring.begin(), ring.begin() + static_cast<long>(cut)));
    file_ptr f(std::fopen(name.c_str(), "rb"));
    int rc = 0;
    int packets = 0;
    while ((rc = read_all(f.get(), true).rc) == 0) {
      // A bound against a reader that reports success without moving forward, which would
      // otherwise loop for ever.
      ASSERT_LT(++packets, 100);
    }
    EXPECT_TRUE(rc == RING_END || rc == RING_BAD_LENGTH || rc == RING_BAD_KEY) << cut;
    // Skipping stops the same way.
    std::rewind(f.get());
    std::uint8_t tag = 0;
    while ((rc = skip_ring_packet(f.get(), &tag)) == 0) {
    }
    // RING_BAD_KEY is not accepted here, unlike above: skipping a packet needs its header and
    // length, not the integers inside.
    EXPECT_TRUE(rc == RING_END || rc == RING_BAD_LENGTH) << cut;
  }
  (void)testing::internal::GetCapturedStderr();
  (void)dir.messages();
}

}  // namespace
}  // namespace qex::test

namespace qex::test {
namespace {

// Random byte changes anywhere in a ring: every reader ends with a result code and the
// ring is never changed. QEX_RING_MUTATIONS scales the count; the seed is printed.
TEST(DamagedRings, RandomChangesNeverCrashTheReaders) {
  scratch_dir dir;
  bytes ring = read_file(data_path("forms.qex"));
  ring.pop_back();
  append(ring, read_file(data_path("alice_sec_clear.qex")));
  const char* scale = std::getenv("QEX_RING_MUTATIONS");
  // atoi gives 0 for text that is not a number, and the loop below then runs no round at all.
  const int rounds = scale != nullptr ? std::atoi(scale) : 100;
  // A new seed on each run. To repeat a failure, put the printed number in its place and keep the
  // number of rounds at least as high.
  const unsigned seed = std::random_device{}();
  // Goes to stdout, so the stderr capture begun below does not swallow it.
  std::printf("ring mutation seed %u, %d rounds\n", seed, rounds);
  std::mt19937 rng(seed);
  const std::string name = dir.file("mutated.qex");
  const std::array<std::uint8_t, 16> pass{};
  testing::internal::CaptureStderr();
  for (int round = 0; round < rounds; ++round) {
    bytes m = ring;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      // In an assignment the right side is evaluated first since C++17, so the value is drawn
      // before the position and one seed gives the same rings again. The same place may be hit
      // twice, or get the byte it already had.
      m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    }
    // About one round in four also cuts the ring, to between 0 and size - 1 bytes.
    if (rng() % 4 == 0) {
      m.resize(rng() % m.size());
    }
    write_file(name, m);
    {
      file_ptr f(std::fopen(name.c_str(), "rb"));
      wiped<cfb_context> cfb;
      cfb_init(*cfb, pass);
      // The limit keeps a round finite even if damaged lengths make the reader stay in one place.
      for (int packets = 0; packets < 64; ++packets) {
        const long at = std::ftell(f.get());
        // Packets at odd positions are read with a cipher context and the others without, so both
        // paths through the secret key code meet damaged data.
        const int rc = read_all(f.get(), true, packets % 2 != 0 ? cfb.get() : nullptr).rc;
        if (rc == RING_END || rc == RING_NOT_PACKET) {
          break;
        }
        // Other failures do not end the walk, since the reader can go on after a bad packet; the
        // code just has to lie within the known range.
        ASSERT_GE(rc, RING_UNSUPPORTED) << "seed " << seed << " round " << round;
        // For every third packet, if it was read well, the other readers are run over the same
        // bytes. Each may move the stream, hence the seek back to the start of the packet before
        // each of them.
        if (rc == 0 && packets % 3 == 0) {
          std::fseek(f.get(), at, SEEK_SET);
          (void)key_has_compromise_cert(f.get());
          std::fseek(f.get(), at, SEEK_SET);
          (void)display_key(f.get(), at, DISPLAY_TRUST | DISPLAY_CERTS | DISPLAY_FINGERPRINT);
          // Reading the packet once more leaves the stream behind it, so the loop carries on with
          // the next packet and not wherever display_key stopped.
          std::fseek(f.get(), at, SEEK_SET);
          (void)read_all(f.get(), true);
        }
      }
    }
    std::string ring_name = name;
    uid_buffer uid("a");
    (void)find_public_key(FIND_ONCE, ring_name, nullptr, nullptr, nullptr, nullptr, nullptr,
                          uid.get(), nullptr, nullptr);
    // The stream was closed at the end of the block above, so this compares the file as all the
    // readers left it.
    EXPECT_EQ(read_file(name), m);
    (void)dir.messages();
  }
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qex::test
