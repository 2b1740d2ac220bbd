#pragma once
// Adding the keys of a key file to a key ring (-ka, and a key file met while taking
// files apart). Keys not yet on the ring go in front of its old keys, in key-file order;
// for keys already there, new user IDs, new or newer certifications and a compromise
// certificate are merged in. The new ring is built in a temporary file beside the ring:
// its certifications are checked (bad ones left out), its trust is computed and the user
// may certify new keys that are not fully certified; only then, and only when something
// was new, does it take the ring's place, the old ring kept as ".bak".

#include <string>

namespace qex {

// Adds the keys of key_file (ring packets, starting with a key packet) to ring. A secret
// key never goes to a public ring, nor a public key to a secret ring. keep_backup: the
// ring was already replaced in this command, and its ".bak" file (the ring from before
// the command) stays. 0, also when nothing was new; -1 after a message (-1 without one
// when the file does not begin with a key packet), the ring then as it was.
[[nodiscard]] int addto_keyring(const std::string& key_file, const std::string& ring,
                                bool keep_backup = false);

// -ka: key_file holds ring packets, or text with one or more armored key blocks, each
// added in turn. ring empty: a file or block that begins with a secret key goes to the
// SECRING ring, any other to PUBRING. 0, or -1 after a message ("No keys found in '%s'."
// when there is no key at all).
[[nodiscard]] int add_key_file_command(const std::string& key_file, const std::string& ring);

}  // namespace qex
