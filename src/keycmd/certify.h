#pragma once
// Key certifications made by the user: a signature over another key's packet and one of
// its user IDs with the level of identity proof in its class (-ks), the certification of
// a new key by its owner, the revocation of the user's own certification (-kd -s), and
// the key compromise certificate by which the owner revokes a key.
//
// Every refusal leaves the ring as it was; a changed ring replaces the old one, which is
// kept as its ".bak" file.

#include <cstdint>
#include <string>

#include "keys/keyring.h"

namespace qex {

// -ks: certifies the key whose user ID matches userid on the ring with the user's own
// key (my_userid selects it on the secret ring; empty: the first). An encryption-only
// own key is exchanged once for its signing partner. Shows the key and its fingerprint,
// asks whether to certify and how the owner's identity was proved. 0, or -1 after a
// message.
[[nodiscard]] int certify_key_command(const std::string& userid, const std::string& ring,
                                      const std::string& my_userid);

// Certifies the user ID (its whole text) of the key packet at key_position (key_length
// bytes, header included) with the certifier's key. signer_text names the certifier in
// messages. self: the owner certifies a new key of its own: no questions, level 0, the
// remembered pass phrases are tried. Refused when the certifier has already certified
// or revoked its certification of that user ID. 0, or -1 after a message.
[[nodiscard]] int certify_userid(const std::string& ring, std::uint32_t key_position,
                                 std::uint16_t key_length, const std::string& userid,
                                 const key_id& certifier, const std::string& signer_text,
                                 bool self);

// -kd -s: revokes the user's own certification of the key whose user ID matches userid.
// 0, or -1 after a message.
[[nodiscard]] int revoke_certification_command(const std::string& userid, const std::string& ring,
                                               const std::string& my_userid);

// Puts a revocation in the place of the certifier's certification of the user ID (the
// other certifications stay). batch: no question. 0, or -1 after a message (no such
// certification, or it is revoked already).
[[nodiscard]] int revoke_certification(const std::string& ring, std::uint32_t key_position,
                                       std::uint16_t key_length, const std::string& userid,
                                       const key_id& certifier, const std::string& signer_text,
                                       bool batch);

// Revokes the user's own key (its secret key on the SECRING ring) on the ring with a key
// compromise certificate placed right after the key packet and its trust packet. A key
// out of its validity period is revoked only when the user agrees. 0, or -1 after a
// message (a key already revoked among them).
[[nodiscard]] int make_compromise_certificate(const key_id& id, const std::string& ring);

}  // namespace qex
