// Trust maintenance over rings built packet by packet, where the validity of every user
// ID and the trust of every certification is worked out by hand: chains from one to
// CERT_DEPTH + 1 certifications and beyond, marginal and complete introducers,
// introducers that are not valid themselves, unverified and revoked ones, the weight
// settings, check and update mode, and damaged rings that must be left as they were.

#include "trust/keymaint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trust/ringwalk.h"
#include "trust/trust_bytes.h"
#include "trust_test_util.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint8_t CHECKED = 0x40;

class TrustPasses : public trust_test {
 protected:
  // The user's own key: on the secret ring and marked axiomatic.
  test_key own(const std::string& name) {
    test_key k = fake_key(name);
    own_keys.push_back(k);
    write_secret_ring(settings.secring, own_keys);
    return k;
  }
  int update() { return update_ring_trust(pubring()); }
  std::vector<test_key> own_keys;
};

// ---- chains -----------------------------------------------------------------------------

class TrustChains : public TrustPasses, public ::testing::WithParamInterface<int> {};

// A certifies B1, B1 certifies B2, and so on; every B is trusted completely as an
// introducer. B1 .. B(depth) are traced, so that their certifications count: B1 ..
// B(depth + 1) are completely valid and the rest not at all.
TEST_P(TrustChains, ValidUpToOneBeyondTheDepth) {
  const int depth = GetParam();
  mutable_settings().cert_depth = depth;
  constexpr int LENGTH = 10;
  const test_key a = own("A");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  std::vector<test_key> b;
  for (int i = 1; i <= LENGTH; ++i) {
    b.push_back(fake_key("B" + std::to_string(i)));
    const key_id signer = i == 1 ? id_of(a) : id_of(b[static_cast<std::size_t>(i - 2)]);
    ring.key(b.back(), OWNER_COMPLETE).userid(b.back().userid, 0).fake_cert(signer, 0x10, CHECKED);
  }
  const int changed = update();
  EXPECT_GT(changed, 0);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.at("A"), 0x03);
  EXPECT_EQ(t.key.at("A"), 0x87);
  for (int i = 1; i <= LENGTH; ++i) {
    const std::string name = "B" + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_EQ(t.userid.at(name), i <= depth + 1 ? VALIDITY_COMPLETE : VALIDITY_UNKNOWN);
    EXPECT_EQ(t.key.at(name), OWNER_COMPLETE);
    // The certification on Bi was made by A (i = 1) or B(i-1); it carries its signer's
    // trust when the signer was reached.
    const int expected_sig = i == 1 ? 0xC7 : i - 1 <= depth ? 0xC6 : CHECKED;
    EXPECT_EQ(t.certs[static_cast<std::size_t>(i - 1)].second, expected_sig);
  }
  // Nothing is left to change.
  EXPECT_EQ(update(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, TrustChains, ::testing::Values(0, 1, 2, 3, 4, 8),
                         [](const auto& info) { return "CertDepth" + std::to_string(info.param); });

// ---- introducers ------------------------------------------------------------------------

// A certifies the marginal introducers M1 and M2 and the complete introducer C. With the
// default weights a marginal certification weighs 1 and a complete one 2, and 2 makes a
// user ID completely valid.
TEST_F(TrustPasses, MarginalAndCompleteIntroducers) {
  const test_key a = own("A");
  const test_key m1 = fake_key("M1"), m2 = fake_key("M2"), c = fake_key("C");
  const test_key x = fake_key("X"), y = fake_key("Y"), z = fake_key("Z"), w = fake_key("W");
  const test_key y2 = fake_key("Y2"), x2 = fake_key("X2"), n = fake_key("N"), n2 = fake_key("N2");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  ring.key(m1, OWNER_MARGINAL).userid("M1", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(m2, OWNER_MARGINAL).userid("M2", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(c, OWNER_COMPLETE).userid("C", 0).fake_cert(id_of(a), 0x10, CHECKED);
  // One marginal certification: marginal validity.
  ring.key(x, OWNER_COMPLETE).userid("X", 0).fake_cert(id_of(m1), 0x10, CHECKED);
  // Two marginal ones: complete.
  ring.key(y, OWNER_COMPLETE)
      .userid("Y", 0)
      .fake_cert(id_of(m1), 0x10, CHECKED)
      .fake_cert(id_of(m2), 0x10, CHECKED);
  // A marginal and a complete one: complete.
  ring.key(z, OWNER_MARGINAL)
      .userid("Z", 0)
      .fake_cert(id_of(m1), 0x10, CHECKED)
      .fake_cert(id_of(c), 0x10, CHECKED);
  ring.key(w, OWNER_UNTRUSTED).userid("W", 0).fake_cert(id_of(c), 0x10, CHECKED);
  // Y is valid, so it introduces Y2; X is only marginally valid and N not certified at
  // all, so what they certify counts for nothing although they are trusted completely.
  ring.key(y2, OWNER_UNTRUSTED).userid("Y2", 0).fake_cert(id_of(y), 0x10, CHECKED);
  ring.key(x2, OWNER_UNTRUSTED).userid("X2", 0).fake_cert(id_of(x), 0x10, CHECKED);
  ring.key(n, OWNER_COMPLETE).userid("N", 0);
  ring.key(n2, OWNER_UNTRUSTED).userid("N2", 0).fake_cert(id_of(n), 0x10, CHECKED);
  ASSERT_GT(update(), 0);

  const ring_trust t = read_ring_trust(pubring());
  const std::map<std::string, int> expected = {
      {"A", 3}, {"M1", 3}, {"M2", 3}, {"C", 3},  {"X", 2}, {"Y", 3},
      {"Z", 3}, {"W", 3},  {"Y2", 3}, {"X2", 0}, {"N", 0}, {"N2", 0},
  };
  EXPECT_EQ(t.userid, expected);
  // X and N were never reached: their certifications keep only the checked bit.
  for (const auto& [what, byte] : t.certs) {
    if (what.find("-> X2") != std::string::npos || what.find("-> N2") != std::string::npos) {
      EXPECT_EQ(byte, CHECKED) << what;
    }
  }
}

// The weights and thresholds from MARGINALS_NEEDED (m) and COMPLETES_NEEDED (c). A
// certifies B; B (complete introducer) certifies C; M (marginal introducer, certified by
// A) certifies D.
struct weight_case {
  const char* name;
  int marginals;
  int completes;
  int b, c, d;  // expected validity
};

class TrustWeights : public TrustPasses, public ::testing::WithParamInterface<weight_case> {};

TEST_P(TrustWeights, ValidityFromTheSettings) {
  const weight_case& w = GetParam();
  mutable_settings().marginals_needed = w.marginals;
  mutable_settings().completes_needed = w.completes;
  const test_key a = own("A");
  const test_key b = fake_key("B"), c = fake_key("C"), m = fake_key("M"), d = fake_key("D");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  ring.key(b, OWNER_COMPLETE).userid("B", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(m, OWNER_MARGINAL).userid("M", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(c, OWNER_UNTRUSTED).userid("C", 0).fake_cert(id_of(b), 0x10, CHECKED);
  ring.key(d, OWNER_UNTRUSTED).userid("D", 0).fake_cert(id_of(m), 0x10, CHECKED);
  ASSERT_GE(update(), 0);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.at("B"), w.b);
  EXPECT_EQ(t.userid.at("C"), w.c);
  EXPECT_EQ(t.userid.at("D"), w.d);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TrustWeights,
    ::testing::Values(
        // marginal 1, complete 2, ultimate 2; thresholds 1 and 2.
        weight_case{"Defaults", 2, 1, 3, 3, 2},
        // m is raised to c = 2: a single complete certification is only marginal.
        weight_case{"MarginalsRaisedToCompletes", 1, 2, 3, 2, 2},
        // Marginal introducers count for nothing.
        weight_case{"NoMarginals", 0, 1, 3, 3, 0},
        // marginal 1, complete 3, ultimate 3; thresholds 1 and 3.
        weight_case{"ThreeMarginals", 3, 1, 3, 3, 2},
        // c x m = 2^32 + 4 wraps to 4 in 32 bits, which would make C complete.
        weight_case{"LargeMarginalsDoNotWrap", (1 << 30) + 1, 4, 3, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A certification that was never verified weighs nothing, whoever made it.
TEST_F(TrustPasses, UnverifiedCertificationsWeighNothing) {
  const test_key a = own("A");
  const test_key u = fake_key("U"), c = fake_key("C"), v = fake_key("V");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  ring.key(c, OWNER_COMPLETE).userid("C", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(u, OWNER_COMPLETE).userid("U", 0x03).fake_cert(id_of(a), 0x10, 0x87);
  ring.key(v, OWNER_COMPLETE).userid("V", 0).fake_cert(id_of(c), 0x10, 0x00);
  ASSERT_GT(update(), 0);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.at("U"), 0);
  EXPECT_EQ(t.userid.at("V"), 0);
  ASSERT_EQ(t.certs.size(), 3u);
  EXPECT_EQ(t.certs[1].second, OWNER_UNTRUSTED);  // ON_CHAIN cleared, trust value 2
  EXPECT_EQ(t.certs[2].second, OWNER_UNTRUSTED);
}

// A key revoked by its owner (a compromise certificate right after it, with or without
// a trust packet) is an untrusted introducer; its disabled bit stays.
TEST_F(TrustPasses, RevokedIntroducerIsUntrusted) {
  for (const bool with_trust : {false, true}) {
    SCOPED_TRACE(with_trust ? "certificate with trust packet" : "certificate alone");
    const test_key a = own("A");
    const test_key r = fake_key("R"), v = fake_key("V");
    ring_builder ring(pubring());
    ring.key(a, 0x87).userid("A", 0x03);
    ring.key(r, TRUST_DISABLED | OWNER_COMPLETE).fake_cert(id_of(r), 0x20, 0);
    if (!with_trust) {
      // The same ring without the certificate's trust packet.
      std::string data = read_string(pubring());
      data.resize(data.size() - 3);
      write_string(pubring(), data);
    }
    ring.userid("R", 0).fake_cert(id_of(a), 0x10, CHECKED);
    ring.key(v, OWNER_COMPLETE).userid("V", 0).fake_cert(id_of(r), 0x10, CHECKED);
    ASSERT_GT(update(), 0) << messages();
    const ring_trust t = read_ring_trust(pubring());
    EXPECT_EQ(t.key.at("R"), TRUST_DISABLED | OWNER_UNTRUSTED);
    EXPECT_EQ(t.userid.at("R"), 3);
    EXPECT_EQ(t.userid.at("V"), 0);
    EXPECT_EQ(t.certs.back().second, ON_CHAIN | CHECKED | OWNER_UNTRUSTED);
    own_keys.clear();
  }
}

// Certifications around a cycle, and by a key that is not on the ring.
TEST_F(TrustPasses, CyclesAndUnknownSignersEnd) {
  const test_key a = own("A");
  const test_key b = fake_key("B"), c = fake_key("C"), stranger = fake_key("Stranger");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  ring.key(b, OWNER_COMPLETE)
      .userid("B", 0)
      .fake_cert(id_of(a), 0x10, CHECKED)
      .fake_cert(id_of(c), 0x10, CHECKED);
  ring.key(c, OWNER_COMPLETE)
      .userid("C", 0)
      .fake_cert(id_of(b), 0x10, CHECKED)
      .fake_cert(id_of(stranger), 0x10, CHECKED);
  ASSERT_GT(update(), 0);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.at("B"), 3);
  EXPECT_EQ(t.userid.at("C"), 3);
  EXPECT_EQ(t.certs.back().second, CHECKED);  // the stranger was never reached
}

// ---- own keys ---------------------------------------------------------------------------

TEST_F(TrustPasses, AxiomaticKeysNeedTheirSecretHalf) {
  const test_key a = own("A");
  const test_key lost = fake_key("Lost");  // marked as own, but not on the secret ring
  test_key forged = fake_key("Forged");    // on the secret ring with another exponent
  test_key secret_half = forged;
  big_init(secret_half.e.data(), 257);
  own_keys.push_back(secret_half);
  write_secret_ring(settings.secring, own_keys);
  const test_key fresh = fake_key("Fresh");  // newly added, its secret half present
  own_keys.push_back(fresh);
  write_secret_ring(settings.secring, own_keys);

  ring_builder ring(pubring());
  ring.key(a, 0x07).userid("A", 0);  // on the secret ring, not yet an own key
  ring.key(lost, 0x87).userid("Lost", 0x03);
  ring.key(forged, 0x87).userid("Forged", 0x03);
  ring.key(fresh, 0x00).userid("Fresh", 0);
  trust_pass_options options;
  options.mode = maint_mode::UPDATE;
  options.new_keys = {id_of(a), id_of(fresh)};
  ASSERT_GT(run_trust_passes(pubring(), options).status, 0);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("WARNING: Public key for user ID: \"Forged\"\n"
                              "does not match the corresponding key in the secret keyring.\n"
                              "This is a serious condition, indicating possible keyring "
                              "tampering.\n"));
  const ring_trust t = read_ring_trust(pubring());
  // In batch mode a key is not made an own key without the user's answer, and it
  // cannot keep ultimate trust without being one.
  EXPECT_EQ(t.key.at("A"), OWNER_COMPLETE);
  EXPECT_EQ(t.key.at("Fresh"), 0x00);
  // Ultimate trust without the secret half falls to complete.
  EXPECT_EQ(t.key.at("Lost"), OWNER_COMPLETE);
  EXPECT_EQ(t.key.at("Forged"), OWNER_COMPLETE);
  EXPECT_EQ(t.userid.at("Lost"), 0);
  EXPECT_EQ(t.userid.at("Forged"), 0);
}

// The backup copy of the secret ring (BAKRING) must hold the same secret keys.
TEST_F(TrustPasses, OwnKeysAreComparedWithTheBackupRing) {
  const test_key a = own("A");
  const test_key b = own("B");
  mutable_settings().bakring = path("backup.qex");
  test_key other_b = b;
  big_init(other_b.d.data(), 9);  // the same public half, another secret part
  write_secret_ring(settings.bakring, {other_b});
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  ring.key(b, 0x87).userid("B", 0x03);
  trust_pass_options check;
  check.with_backup_ring = true;
  const trust_pass_result checked = run_trust_passes(pubring(), check);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("Public key for: \"A\"\nis not present in the backup keyring '" +
                              settings.bakring + "'.\n"));
  EXPECT_THAT(said, HasSubstr("\n\aWARNING: Secret key for: \"B\"\ndoes not match the key in "
                              "the backup keyring '" +
                              settings.bakring +
                              "'.\n"
                              "This is a serious condition, indicating possible keyring "
                              "tampering.\n"));
  // A stays the user's own key; B does not: its byte and its validity differ.
  EXPECT_EQ(checked.status, 2);
  // The same secret part in the backup: nothing to say, nothing differs.
  write_secret_ring(settings.bakring, {a, b});
  EXPECT_EQ(run_trust_passes(pubring(), check).status, 0);
  EXPECT_THAT(messages(), Not(HasSubstr("backup keyring")));
  // Without a readable backup ring the comparison is left out, with a message.
  std::remove(settings.bakring.c_str());
  EXPECT_EQ(run_trust_passes(pubring(), check).status, 0);
  EXPECT_THAT(messages(),
              HasSubstr("\nCan't open backup key ring file '" + settings.bakring + "'\n"));
}

// ---- modes ------------------------------------------------------------------------------

TEST_F(TrustPasses, CheckModeCountsAndWritesNothing) {
  const test_key a = own("A");
  const test_key b = fake_key("B"), c = fake_key("C");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  // B's owner is not known yet: reaching B asks about it.
  ring.key(b, OWNER_UNDEFINED).userid("B", 0).fake_cert(id_of(a), 0x10, CHECKED);
  ring.key(c, OWNER_UNTRUSTED).userid("C", 0x80).fake_cert(id_of(b), 0x10, CHECKED);
  const std::string before = read_string(pubring());

  trust_pass_options check;
  const trust_pass_result checked = run_trust_passes(pubring(), check);
  // B's validity, A's certification on B and B's on C (now on the chain, though B's
  // trust is undefined) differ; the question about B was counted.
  EXPECT_EQ(checked.status, 3);
  EXPECT_EQ(checked.skipped_questions, 1);
  EXPECT_EQ(read_string(pubring()), before);

  // Updating in batch mode skips the question too, and writes just those three bytes.
  trust_pass_options update;
  update.mode = maint_mode::UPDATE;
  const trust_pass_result updated = run_trust_passes(pubring(), update);
  EXPECT_EQ(updated.status, 3);
  EXPECT_EQ(updated.skipped_questions, 1);
  const std::string after = read_string(pubring());
  ASSERT_EQ(after.size(), before.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    differing += after[i] != before[i] ? 1 : 0;
  }
  EXPECT_EQ(differing, 3u);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.at("B"), 3);
  EXPECT_EQ(t.certs[0].second, 0xC7);
  EXPECT_EQ(t.certs[1].second, ON_CHAIN | CHECKED);
  // B's owner trust is still undefined, so C stays as it was, its approval bit with it.
  EXPECT_EQ(t.userid.at("C"), 0x80);
  EXPECT_EQ(run_trust_passes(pubring(), check).status, 0);
}

// ---- damaged rings ----------------------------------------------------------------------

TEST_F(TrustPasses, DamagedRingsAreLeftAsTheyWere) {
  const test_key a = own("A");
  const test_key b = fake_key("B");
  struct bad_ring {
    const char* name;
    std::function<void(ring_builder&)> build;
    int status;
    const char* said;
  };
  const std::vector<bad_ring> rings = {
      {"no trust packet after a key", [&](ring_builder& r) { r.bare_key(b).userid("B", 0); },
       TRUST_PACKET_MISSING, "has no trust packet after the packet at byte"},
      {"no trust packet after a user ID",
       [&](ring_builder& r) { r.key(b, 6).bare_userid("B").fake_cert(id_of(a), 0x10, CHECKED); },
       TRUST_PACKET_MISSING, "has no trust packet after the packet at byte"},
      {"trust packet out of place",
       [&](ring_builder& r) {
         r.key(b, 6).trust(0).bare_userid("B").fake_cert(id_of(a), 0x10, CHECKED);
       },
       TRUST_PACKET_MISSING, "has no trust packet after the packet at byte"},
      {"duplicate key", [&](ring_builder& r) { r.key(a, 0x87).userid("A again", 3); }, -1,
       "Keyring contains duplicate key: "},
      {"cut short",
       [&](ring_builder& r) {
         r.key(b, 6).raw(
             std::string("\xB4\x09"
                         "B",
                         3));
       },
       RING_BAD_LENGTH, "Could not read key from file"},
  };
  for (const bad_ring& bad : rings) {
    SCOPED_TRACE(bad.name);
    ring_builder ring(pubring());
    ring.key(a, 0x87).userid("A", 0);  // a change is due before the damage
    bad.build(ring);
    const std::string before = read_string(pubring());
    EXPECT_EQ(update(), bad.status);
    EXPECT_THAT(messages(), HasSubstr(bad.said));
    EXPECT_EQ(read_string(pubring()), before);
  }
  // No ring at all.
  std::remove(pubring().c_str());
  EXPECT_EQ(update(), -1);
  EXPECT_THAT(messages(), HasSubstr("Can't open key ring file '" + pubring() + "'"));
}

// Secret keys on the public ring, and their packets, are passed over.
TEST_F(TrustPasses, SecretKeysOnThePublicRingArePassedOver) {
  const test_key a = own("A");
  const test_key b = fake_key("B");
  ring_builder ring(pubring());
  ring.key(a, 0x87).userid("A", 0x03);
  append_secret(pubring(), fake_key("Secret"));
  ring.raw(
      std::string("\xB4\x02"
                  "S2",
                  4));  // a user ID without trust, still skipped
  ring.key(b, 6).userid("B", 0).fake_cert(id_of(a), 0x10, CHECKED);
  EXPECT_EQ(update(), 2);
  EXPECT_EQ(read_ring_trust(pubring()).userid.at("B"), 3);
}

// A ring of many keys, each certified five times by others.
TEST_F(TrustPasses, LargeRingEndsAndReadsBack) {
  constexpr int KEYS = 10000;
  const test_key a = own("A");
  const std::string packet = key_packet_of(fake_key("template"), path("template.key"));
  std::vector<key_id> ids;
  std::string ring_bytes;
  ring_builder start(pubring());
  start.key(a, 0x87).userid("A", 0x03);
  ring_bytes = read_string(pubring());
  ids.push_back(id_of(a));
  for (int i = 0; i < KEYS; ++i) {
    // The template's modulus with other low bytes: another key ID.
    std::string key = packet;
    const std::size_t n_end = key.size() - 3;  // e (17) takes the last 3 bytes
    const unsigned low = 2u * static_cast<unsigned>(i) + 1u;
    for (unsigned k = 0; k < 4; ++k) {
      key[n_end - 1 - k] = static_cast<char>((low >> (8 * k)) & 0xff);
    }
    key_id id{};
    for (std::size_t k = 0; k < 8; ++k) {
      id[k] = static_cast<std::uint8_t>(key[n_end - 8 + k]);
    }
    ids.push_back(id);
    ring_bytes += key + std::string("\xB0\x01\x06", 3);
    const std::string name = "K" + std::to_string(i);
    ring_bytes += std::string{static_cast<char>(0xB4), static_cast<char>(name.size())} + name;
    ring_bytes += std::string("\xB0\x01\x00", 3);
    for (int s = 1; s <= 5; ++s) {
      const key_id& signer = ids[static_cast<std::size_t>((i * 7 + s * 131) % (i + 1))];
      std::string body{3, 5, 0x10, 0x2a, 0, 0, 0};
      body.append(reinterpret_cast<const char*>(signer.data()), signer.size());
      body += std::string("\x01\x01\xAB\xCD\x00\x08\x7F", 7);
      ring_bytes += std::string{static_cast<char>(0x89), 0, static_cast<char>(body.size())} + body +
                    std::string("\xB0\x01\x40", 3);
    }
  }
  write_string(pubring(), ring_bytes);
  const int changed = update();
  EXPECT_GT(changed, 0);
  EXPECT_EQ(read_string(pubring()).size(), ring_bytes.size());
  EXPECT_EQ(update(), 0);
  const ring_trust t = read_ring_trust(pubring());
  EXPECT_EQ(t.userid.size(), static_cast<std::size_t>(KEYS + 1));
  // K0 is certified by A five times over: completely valid.
  EXPECT_EQ(t.userid.at("K0"), 3);
}

}  // namespace
}  // namespace qex::test
