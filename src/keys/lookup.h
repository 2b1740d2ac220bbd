#pragma once
// Finding keys on a ring by user ID or key ID, and unlocking a secret key with the
// remembered pass phrases or one asked for on the console. Every lookup opens and
// closes the ring itself and hands back the file position of what it found.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "keys/keyring.h"

namespace qex {

// Lookup flags.
constexpr int FIND_ONCE = 0x01;            // only this file; no "not found", no file prompt
constexpr int FIND_SHOW = 0x02;            // display the key found
constexpr int FIND_SKIP_REVOKED = 0x04;    // refuse revoked keys and search on
constexpr int FIND_WITH_DISABLED = 0x08;   // user ID searches also find disabled keys
constexpr int FIND_ASK_PASSPHRASE = 0x10;  // secret lookups: ask, do not try remembered ones
constexpr int FIND_SECRET = 0x20;          // the file is a secret ring
constexpr int FIND_FLAG_REVOKED = 0x40;    // return revoked keys with LOOKUP_REVOKED

constexpr int LOOKUP_REVOKED = -23;

// The trust byte bit that marks a disabled key.
constexpr std::uint8_t TRUST_DISABLED = 0x20;

// A copy of text with A to Z folded to a to z (every other byte as it is).
[[nodiscard]] std::string lowercase_ascii(std::string text);

// An empty search text matches everything, an empty user ID nothing. With n: a search
// text "0x..." or "0X..." is looked for in n's key ID text, anything else in the user ID,
// as a case-folded substring. Without n the whole case-folded texts must be equal.
[[nodiscard]] bool userid_matches(const std::string& userid, const std::string& search,
                                  const unit* n);

// Finds a key on the ring ring_name (".qex" is added to a name without extension that
// names no file; the name may also be replaced by one the user types). By key ID when
// id is given, else by the search text held in userid (length-prefixed) on entry. Any
// output may be null: position and length (header included) of the key packet,
// creation time, validity, the key's user ID (into userid, 256 bytes), n and e.
// 0 found; RING_BAD_KEY or RING_UNSUPPORTED found but unreadable (user ID search);
// LOOKUP_REVOKED (only with FIND_FLAG_REVOKED); -1 not found or no ring; another
// RING_* code for a damaged ring.
[[nodiscard]] int find_public_key(int flags, std::string& ring_name, std::uint32_t* position,
                                  std::uint16_t* packet_length, const key_id* id,
                                  std::uint32_t* timestamp, std::uint16_t* validity,
                                  std::uint8_t* userid, unit* n, unit* e);

// Finds a secret key (on ring_name, or the SECRING setting when none) like
// find_public_key and deciphers it, trying the remembered pass phrase hashes unless
// FIND_ASK_PASSPHRASE, then asking up to three times. pass_key receives the hash that
// unlocked it; pass_needed is set to 1 when a pass phrase was needed, 0 for a key stored
// in clear. 0; -5 no usable pass phrase; -1 or a lookup code otherwise.
[[nodiscard]] int unlock_secret_key(int flags, const std::optional<std::string>& ring_name,
                                    const key_id* id, std::uint32_t* timestamp,
                                    std::uint16_t* validity, std::array<std::uint8_t, 16>* pass_key,
                                    std::uint8_t* pass_needed, std::uint8_t* userid, unit* n,
                                    unit* e, unit* d, unit* p, unit* q, unit* u);

// The user ID packet of the key at key_position that matches the search text ("0x..."
// takes the first user ID); whole_text asks for an exact case-folded match. 0 with its
// position and length, -1 when none matches, or the ring's read error.
[[nodiscard]] int find_userid_in_key(const std::string& ring_name, std::uint32_t key_position,
                                     const std::string& search, std::uint32_t* userid_position,
                                     std::uint16_t* userid_length, bool whole_text);

// The certification by the signer on the user ID packet at userid_position. 0 with its
// time, position and length; -1 when there is none, or the ring's read error.
[[nodiscard]] int find_signature_on_userid(const std::string& ring_name,
                                           std::uint32_t userid_position, const key_id& signer,
                                           std::uint32_t* sig_time, std::uint32_t* sig_position,
                                           std::uint16_t* sig_length);

}  // namespace qex
