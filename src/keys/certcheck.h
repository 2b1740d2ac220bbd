#pragma once
// Verifying a key certification: a signature packet on a ring that one key's owner made
// over another key and one of its user IDs (or, for a key compromise certificate, over
// the key alone), checked with the signer's public key as found on a ring.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "keys/keyring.h"

namespace qex {

// Signature classes of certifications (the level of identity proof is class - 0x10).
constexpr std::uint8_t SIG_CERT_LEVEL0 = 0x10;
constexpr std::uint8_t SIG_CERT_LEVEL1 = 0x11;
constexpr std::uint8_t SIG_CERT_LEVEL2 = 0x12;
constexpr std::uint8_t SIG_CERT_LEVEL3 = 0x13;

// Results of check_key_certification (0 is a good certification). The recovery of the
// digest block may also give -1 (the exponentiation failed).
constexpr int CERT_SIGNER_UNKNOWN = -2;        // the signer is not on the ring
constexpr int CERT_KEY_TOO_LONG = -3;          // the signer's key cannot be used here
constexpr int CERT_OBSOLETE_FORMAT = -5;       // malformed or obsolete format
constexpr int CERT_UNKNOWN_ALGORITHM = -6;     // public-key algorithm is not RSA
constexpr int CERT_UNKNOWN_HASH = -7;          // digest algorithm is not MD5, or its prefix
constexpr int CERT_BAD_VERSION = -8;           // version, digested length or class
constexpr int CERT_MALFORMED = -9;             // the recovered block is no MD5 digest of ours
constexpr int CERT_CORRUPTED = -10;            // not a signature packet, or damaged
constexpr int CERT_BAD_SIGNATURE = -20;        // the digest differs
constexpr int CERT_SIGNER_INVALID = -21;       // signer's key not valid at the signature time
constexpr int CERT_SIGNER_ENCRYPT_ONLY = -22;  // signer's key is for encryption only
constexpr int CERT_SIGNER_REVOKED = -23;       // signer's key carries a compromise certificate

// Longest signature packet body a certification may have.
constexpr std::uint32_t MAX_CERTIFICATION_BODY = 1051;

// What a check learned about the certification, as far as it got.
struct certification_facts {
  std::uint8_t sig_class = 0;
  std::uint32_t sig_time = 0;
  key_id signer{};
  bool signer_found = false;
  std::string signer_userid;
};

// The keys of one ring by key ID, for many signer lookups in a row: the first key in
// file order that is readable and has a user ID, as a lookup by key ID finds it.
class key_index {
 public:
  // Reads the ring. false when it cannot be opened or read to its end (the keys read
  // up to the damage stay indexed).
  bool build(const std::string& ring_name);
  [[nodiscard]] const std::string& ring_name() const noexcept { return m_ring; }
  // The position of the key packet with the ID, or -1.
  [[nodiscard]] long find(const key_id& id) const;

 private:
  std::string m_ring;
  std::unordered_map<std::uint64_t, long> m_positions;
};

// Checks the certification whose packet starts at sig_position on the open ring, made
// over the key packet at key_position (key_length bytes, header included) and the user
// ID (length-prefixed; not used for a compromise certificate). The signer is looked up
// by the key ID the packet names, on signer_ring, through index when one of that ring is
// given. A compromise certificate must be signed by the key it revokes (else
// CERT_BAD_SIGNATURE), and a key may certify its own user IDs: for these the signer's
// own revocation is not held against it. 0 for a good certification, or one of the
// CERT_* codes; facts (may be null) receives what
// was read. The ring's position is restored; the working precision is left at the
// signer's.
[[nodiscard]] int check_key_certification(std::FILE* ring, long key_position,
                                          std::uint16_t key_length, const std::uint8_t* userid,
                                          long sig_position, const std::string& signer_ring,
                                          certification_facts* facts = nullptr,
                                          const key_index* index = nullptr);

}  // namespace qex
