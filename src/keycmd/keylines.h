#pragma once
// The lines the key listing and the ring check print for a key: the key line with its
// type, status marker, size, key ID, date and user ID, the attribute line of expiry and
// usage, and the line of each further user ID (which starts in column 30 too).

#include <cstdint>

#include "keys/keyring.h"

namespace qex {

// What a key line shows about a key.
struct key_line {
  std::uint8_t tag = 0;  // the key packet's tag (public, secret, else "???")
  bool readable = true;  // false: "? ", a zero key ID and no date
  unsigned bits = 0;
  key_id id{};
  std::uint32_t created = 0;
  std::uint16_t validity = 0;  // stored validity days
  bool revoked = false;        // a key compromise certificate follows the key
  bool disabled = false;       // its owner trust byte has the disabled bit
};

// The key line with the user ID that matched (length-prefixed) and, when the key has an
// expiry date or a usage restriction, the attribute line.
void print_key_line(const key_line& key, const std::uint8_t* userid);

// A further user ID, under the first.
void print_more_userid(const std::uint8_t* userid);

// The character that shows a certification's level of identity proof.
[[nodiscard]] char cert_level_char(std::uint8_t sig_class);

}  // namespace qex
