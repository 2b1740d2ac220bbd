/*
 * Checks a certification on a key ring against the public key of its signer. The signature packet
 * is parsed first, then the signer is found on the signer ring, the digest is recovered from the
 * signature with RSA, and it is compared with an MD5 digest computed over the certified key, the
 * user ID and the signed fields. Whether the signer's key was usable is asked last, once the
 * signature has matched. A key_index built beforehand for the signer ring lets the signer be read
 * straight from its position instead of by a search.
 */
#include "keys/certcheck.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/usage.h"

namespace qex {

namespace {

constexpr std::uint8_t SIGNATURE_TYPE_BITS = 0x08;  // type 2 in bits 6..2
// Leaves out the low two bits, which code the size of the length field: 0x88 and 0x89 both give
// 0x08.
constexpr std::uint8_t TYPE_MASK = 0x7C;
constexpr std::uint8_t CERT_MDLEN = 5;
constexpr std::uint8_t RSA_ALGORITHM = 1;
constexpr std::uint8_t MD5_ALGORITHM = 1;
// version, mdlen, class, time, signer, two algorithms and two check bytes.
constexpr std::size_t FIXED_FIELDS = 1 + 1 + 1 + 4 + KEYFRAGSIZE + 1 + 1 + 2;

std::uint64_t id_number(const key_id& id) {
  std::uint64_t v = 0;
  for (std::uint8_t b : id) {
    v = v << 8 | b;
  }
  return v;
}

bool is_certification_class(std::uint8_t c) {
  return (c >= SIG_CERT_LEVEL0 && c <= SIG_CERT_LEVEL3) || c == SIG_KEY_COMPROMISE ||
         c == SIG_CERT_REVOKE;
}

// For damage to the packet's structure only; check_at returns its other failures without printing
// a message itself.
int corrupted() {
  msgf("\n\aError: Badly-formed or corrupted signature certificate.\n");
  return CERT_CORRUPTED;
}

// The signer's public key.
struct signer_key {
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  big_integer n{};
  big_integer e{};
};

// Finds the signer as a lookup by key ID on the ring would (FIND_ONCE, and
// FIND_FLAG_REVOKED unless revocation does not count): 0, LOOKUP_REVOKED, or -1.
int find_signer(const key_id& id, const std::string& ring, const key_index* index,
                bool revocation_counts, signer_key& key) {
  // The index serves only the ring it was built for, compared by name; for another ring, or
  // without an index, the ring is searched.
  if (index == nullptr || index->ring_name() != ring) {
    std::string name = ring;
    const int flags = FIND_ONCE | (revocation_counts ? FIND_FLAG_REVOKED : 0);
    const int rc = find_public_key(flags, name, nullptr, nullptr, &id, &key.created, &key.validity,
                                   key.userid, key.n.data(), key.e.data());
    return rc == 0 || rc == LOOKUP_REVOKED ? rc : -1;
  }
  const long position = index->find(id);
  if (position < 0) {
    return -1;
  }
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  precision_guard::set_for_caller(max_units);
  std::fseek(f.get(), position, SEEK_SET);
  std::uint8_t tag = 0;
  // The modulus is compared with the key ID again, so a position that no longer holds this key
  // counts as not found.
  if (read_ring_packet(f.get(), nullptr, &tag, &key.created, &key.validity, nullptr, key.n.data(),
                       key.e.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != 0 ||
      !modulus_has_key_id(id, key.n.data())) {
    return -1;
  }
  // Its first user ID, after the owner trust and any compromise certificate.
  for (;;) {
    std::uint8_t t = 0;
    const int rc =
        read_ring_packet(f.get(), nullptr, &t, nullptr, nullptr, key.userid, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Reaching the next key packet means that this key has no user ID, and it is then treated as
    // not found.
    if (rc < 0 || is_key_packet_tag(t)) {
      return -1;
    }
    if (t == TAG_USER_ID) {
      break;
    }
  }
  // The compromise check starts from the key packet, so the stream goes back there. The key's
  // fields are already filled, which lets the caller name a revoked signer too.
  std::fseek(f.get(), position, SEEK_SET);
  if (revocation_counts && key_has_compromise_cert(f.get()) != 0) {
    return LOOKUP_REVOKED;
  }
  return 0;
}

// True when the key packet at key_position has the signer's key ID: the key certifies
// its own user ID.
bool certifies_itself(std::FILE* ring, long key_position, const key_id& signer) {
  precision_guard::set_for_caller(max_units);
  big_integer n{};
  std::fseek(ring, key_position, SEEK_SET);
  return read_ring_packet(ring, nullptr, nullptr, nullptr, nullptr, nullptr, n.data(), nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
         modulus_has_key_id(signer, n.data());
}

int check_at(std::FILE* ring, long key_position, std::uint16_t key_length,
             const std::uint8_t* userid, long sig_position, const std::string& signer_ring,
             certification_facts& facts, const key_index* index) {
  std::fseek(ring, sig_position, SEEK_SET);
  const int tag_byte = std::fgetc(ring);
  if (tag_byte == EOF || (static_cast<std::uint8_t>(tag_byte) & TYPE_MASK) != SIGNATURE_TYPE_BITS) {
    return corrupted();
  }
  std::uint32_t length = 0;
  // The length must be limited before the read, because body has a fixed size.
  if (read_packet_length(static_cast<std::uint8_t>(tag_byte), ring, length) != LENGTH_OK ||
      length > MAX_CERTIFICATION_BODY) {
    return corrupted();
  }
  std::array<std::uint8_t, MAX_CERTIFICATION_BODY> body{};
  if (std::fread(body.data(), 1, length, ring) != length || length < 3) {
    return corrupted();
  }
  const std::uint8_t version = body[0];
  const std::uint8_t mdlen = body[1];
  const std::uint8_t sig_class = body[2];
  // Tested before the full length, so a short packet of another version is reported as such: ten
  // bytes with version 4 give CERT_BAD_VERSION, while version 3 with valid mdlen and class goes on
  // to be called corrupted.
  if ((version != 2 && version != 3) || mdlen != CERT_MDLEN || !is_certification_class(sig_class)) {
    return CERT_BAD_VERSION;
  }
  if (length < FIXED_FIELDS) {
    return corrupted();
  }
  // Filled before the remaining checks, so the caller can show class, time and signer ID even when
  // the algorithm or the signer is unknown.
  facts.sig_class = sig_class;
  facts.sig_time = get_be32(body.data() + 3);
  std::memcpy(facts.signer.data(), body.data() + 7, KEYFRAGSIZE);
  if (body[15] != RSA_ALGORITHM) {
    return CERT_UNKNOWN_ALGORITHM;
  }
  if (body[16] != MD5_ALGORITHM) {
    return CERT_UNKNOWN_HASH;
  }
  const std::uint8_t check0 = body[17];
  const std::uint8_t check1 = body[18];

  signer_key signer;
  const bool compromise = sig_class == SIG_KEY_COMPROMISE;
  const bool own = certifies_itself(ring, key_position, facts.signer);
  // Only its owner can declare a key compromised.
  if (compromise && !own) {
    return CERT_BAD_SIGNATURE;
  }
  // The owner's revocation of a key says nothing against what the key said of itself
  // before: its compromise certificate and its certifications of its own user IDs.
  const int found = find_signer(facts.signer, signer_ring, index, !own, signer);
  if (found == LOOKUP_REVOKED) {
    facts.signer_found = true;
    facts.signer_userid = userid_text(signer.userid);
    return CERT_SIGNER_REVOKED;
  }
  if (found != 0) {
    return CERT_SIGNER_UNKNOWN;
  }
  facts.signer_found = true;
  facts.signer_userid = userid_text(signer.userid);
  // The bit length is measured at full precision, and only then is the precision narrowed to the
  // signer's modulus in 16-bit units: 1024 bits give 64 units, 1025 give 65.
  precision_guard::set_for_caller(max_units);
  precision_guard::set_for_caller((big_bit_length(signer.n.data()) + 15) / 16);

  // The signature integer must fill the rest of the packet exactly.
  const std::size_t rest = length - FIXED_FIELDS;
  if (rest < 2) {
    return corrupted();
  }
  const std::uint8_t* mpi = body.data() + FIXED_FIELDS;
  // Two length bytes and the bits rounded up to whole bytes: 1021 bits give 2 + 128 = 130, which
  // must equal rest.
  const std::size_t mpi_size = 2 + (std::size_t{get_be16(mpi)} + 7) / 8;
  big_integer signature{};
  if (mpi_size != rest ||
      big_from_external(signature.data(), std::span<const std::uint8_t>(mpi, rest)) < 0) {
    return corrupted();
  }
  std::array<std::uint8_t, 64> recovered{};
  const int got = rsa_recover_block(recovered, signature.data(), signer.e.data(), signer.n.data());
  if (got < 0) {
    return got;
  }
  // The packet carries the first two digest bytes in clear. If they differ from the recovered
  // block, the result is CERT_MALFORMED and no digest is computed.
  if (got != static_cast<int>(MD5_DIGEST_SIZE) || recovered[0] != check0 ||
      recovered[1] != check1) {
    return CERT_MALFORMED;
  }

  // The digest: the key packet as it stands on the ring, the user ID text, the class
  // and the time.
  std::vector<std::uint8_t> key_packet(key_length);
  std::fseek(ring, key_position, SEEK_SET);
  if (std::fread(key_packet.data(), 1, key_length, ring) != key_length) {
    return CERT_BAD_SIGNATURE;
  }
  wiped<md5_context> ctx;
  md5_init(*ctx);
  md5_update(*ctx, key_packet.data(), key_packet.size());
  // The user ID has its length in byte 0, and only the text after it is hashed. A compromise
  // certificate covers the key alone, so the user ID is left out there.
  if (!compromise && userid != nullptr) {
    md5_update(*ctx, userid + 1, userid[0]);
  }
  // The five bytes that mdlen announces: the class at body[2] and the time at body[3] to body[6].
  md5_update(*ctx, body.data() + 2, 5);
  std::array<std::uint8_t, MD5_DIGEST_SIZE> digest{};
  md5_final(digest.data(), *ctx);
  if (std::memcmp(digest.data(), recovered.data(), MD5_DIGEST_SIZE) != 0) {
    return CERT_BAD_SIGNATURE;
  }

  std::uint16_t validity = signer.validity;
  // The signer's key is judged at the time of the certification, not at the present time. The two
  // signer errors here therefore belong to signatures that did match.
  switch (check_key_usage(signer.userid, facts.sig_time, signer.created, &validity)) {
    case KEY_EXPIRED:
    case KEY_NOT_YET_VALID:
      return CERT_SIGNER_INVALID;
    case KEY_USE_ENCR:
      return CERT_SIGNER_ENCRYPT_ONLY;
    default:
      return 0;
  }
}

}  // namespace

// Returns false when the ring cannot be opened or read to its end; the index then holds only the
// keys met before the failure.
bool key_index::build(const std::string& ring_name) {
  m_ring = ring_name;
  m_positions.clear();
  file_ptr f(std::fopen(ring_name.c_str(), "rb"));
  if (!f) {
    return false;
  }
  big_integer n{};
  long key_at = -1;
  bool pending = false;
  std::uint64_t id = 0;
  // A seek makes the position known to the stream: each ftell then needs no system call.
  std::fseek(f.get(), 0, SEEK_SET);
  for (;;) {
    const long at = std::ftell(f.get());
    std::uint8_t tag = 0;
    precision_guard::set_for_caller(max_units);
    const int rc =
        read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, nullptr, n.data(), nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == RING_END) {
      return true;
    }
    if (rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) {
      return false;
    }
    if (is_key_packet_tag(tag)) {
      // A key is entered at its first user ID, so one without a user ID stays out, as find_signer
      // would refuse it. An unreadable key clears pending, which keeps its user IDs from being
      // entered under the previous key's ID.
      pending = rc == 0;
      key_at = at;
      if (pending) {
        id = id_number(key_id_from_modulus(n.data()));
      }
    } else if (tag == TAG_USER_ID && pending) {
      pending = false;
      m_positions.emplace(id, key_at);
    }
  }
}

// Gives -1 for an unknown key ID, since 0 is the valid position of the ring's first key.
long key_index::find(const key_id& id) const {
  const auto it = m_positions.find(id_number(id));
  return it == m_positions.end() ? -1 : it->second;
}

int check_key_certification(std::FILE* ring, long key_position, std::uint16_t key_length,
                            const std::uint8_t* userid, long sig_position,
                            const std::string& signer_ring, certification_facts* facts,
                            const key_index* index) {
  // check_at moves the ring's position and returns from many places, so the position is saved and
  // restored here; a caller walking the ring can read on where it was.
  const long saved = std::ftell(ring);
  certification_facts local;
  const int rc = check_at(ring, key_position, key_length, userid, sig_position, signer_ring,
                          facts != nullptr ? *facts : local, index);
  std::fseek(ring, saved, SEEK_SET);
  return rc;
}

}  // namespace qex
