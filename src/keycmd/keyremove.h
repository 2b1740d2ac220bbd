#pragma once
// Removing keys (-kr): a whole key, or one of its user IDs with its certifications, from
// a ring and, when the user agrees, the same from the secret ring; and removing chosen
// certifications of one user ID (-krs). The new ring is written beside the old one,
// which it replaces (kept as ".bak"); a command that stops early changes nothing.

#include <string>

namespace qex {

// Removes the key whose user ID matches userid (shown first) from the ring (".qex"
// added to a name without an extension), or one of its user IDs: a key with several
// asks whether the whole key goes and otherwise which user ID; a key with one is removed
// after a question (none under FORCE). On a public ring the trust is computed again
// before the new ring replaces the old. secret_too: then offers to remove the same from
// the SECRING ring, where the key is found by its key ID. 0; -1 after a message (key not
// found, question declined, ring not written).
[[nodiscard]] int remove_key_command(const std::string& userid, const std::string& ring,
                                     bool secret_too);

// Shows each certification of the user ID that matches userid and removes those the
// user chooses, each with its trust packet; the ring is written anew even when none was
// chosen. 0 (also for a user ID without certifications, when nothing is written); -1
// after a message.
[[nodiscard]] int remove_signatures_command(const std::string& userid, const std::string& ring);

}  // namespace qex
