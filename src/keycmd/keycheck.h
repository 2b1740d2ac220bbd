#pragma once
// Checking every certification on a ring (-kc): each is verified and reported; good
// ones are marked checked in their trust packets, and bad ones may be removed.

#include <string>
#include <vector>

#include "keycmd/ringedit.h"

namespace qex {

// Checks the certifications of the keys with a user ID that matches the search text
// (empty: all keys) on the ring. A signer that is not on the ring is looked for on the
// PUBRING ring. When bad certifications were found, asks whether to remove them (batch
// mode: yes) and on yes replaces the ring with a copy without them (the old ring kept
// as ".bak"). 0; 1 when the ring was replaced; -1 after a message when the ring cannot
// be read or replaced.
[[nodiscard]] int check_ring_command(const std::string& search, const std::string& ring);

// The check of a new ring that keys are being added to: every certification is verified
// without a question, good ones are marked checked in the ring's trust packets (written
// in place), and each one that is bad (any result but good, signer unknown and key too
// long) is shown under its key and its place, trust packet included, is put into
// left_out in ring order, for the caller to leave out of the ring. 0, or -1 after a
// message when the ring cannot be read or written.
[[nodiscard]] int check_added_ring(const std::string& ring, std::vector<ring_edit>& left_out);

// True when the file begins with a public key packet.
[[nodiscard]] bool is_public_ring(const std::string& ring);

}  // namespace qex
