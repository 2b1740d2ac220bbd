#pragma once
// Editing keys (-ke) and disabling or revoking them (-kd without -s). The owner of a key
// may add a user ID (certified by the key itself), change the pass phrase that protects
// its secret key, and declare it an ultimately trusted introducer; for a key whose secret
// key is not at hand, the owner trust is edited instead. -kd offers the owner to revoke
// the key for good with a key compromise certificate, and otherwise switches the key's
// disabled mark.

#include <cstdint>
#include <string>

namespace qex {

// -ke on the key whose user ID matches userid on the public ring ring (a secret ring is
// refused and the PUBRING ring taken instead). The secret ring is rewritten whole (the
// key with all its user IDs, enciphered under the new or old pass phrase, or in clear
// for an empty one), and the public ring when a user ID was added; each old ring stays as
// ".bak". 0 (also when nothing changes); -1 after a message.
[[nodiscard]] int edit_key_command(const std::string& userid, const std::string& ring);

// -kd on the key whose user ID matches userid (disabled keys found too). 0 once the key
// is revoked, disabled or enabled; -1 after a message or when the user declines.
[[nodiscard]] int disable_key_command(const std::string& userid, const std::string& ring);

// Puts the user ID (length-prefixed) with a trust packet of complete validity into the
// ring at position. 0, or -1 after a message, the ring then as it was.
[[nodiscard]] int add_userid_to_ring(const std::string& ring, const std::uint8_t* userid,
                                     std::uint32_t position);

}  // namespace qex
