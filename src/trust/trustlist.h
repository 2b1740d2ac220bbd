#pragma once
// The trust table of a ring: every key with its owner trust, every user ID with its
// validity, every certification with its trust and its signer's name.

#include <string>

namespace qex {

// Prints the table of the ring on the message stream. Signers are named from this ring
// and the PUBRING ring. 0, or negative when the ring cannot be opened or read.
[[nodiscard]] int list_trust(const std::string& ring);

}  // namespace qex
