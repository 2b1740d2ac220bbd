#pragma once
// Extracting keys (-kx): one key, or every key of a ring, copied into a key file that
// others can add to their rings: the key packets, user IDs and certifications (a
// compromise certificate included) in ring order, without trust packets. The key file
// may be armored, or go to standard output. The ring is only read.

#include <string>

namespace qex {

// The result of extract_key_command when the key file, the armor or standard output
// could not be written.
constexpr int EXTRACT_OUTPUT_FAILED = -3;

// Extracts the first key whose user ID matches userid (shown first), or, for an empty
// userid or "*", every key of the ring that is not disabled. key_file: the file to
// write (".qex" added without an extension; empty: asked for); a key file that exists
// gets one key appended unless it holds it already, and is overwritten only when the
// user agrees. armor: written as armor under key_file's name with ".asc", the key
// listed in front of the block of a single key. to_stdout: onto standard output, armored
// with armor, no key file. 0; -1 after a message (key not found, question declined);
// EXTRACT_OUTPUT_FAILED after a message, no partial key file left.
[[nodiscard]] int extract_key_command(const std::string& userid, const std::string& key_file,
                                      const std::string& ring, bool armor, bool to_stdout);

}  // namespace qex
