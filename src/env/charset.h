#pragma once
// Character set conversion between the local code page and the internal set of text
// inside messages. Characters 0 to 127 are never changed.

namespace qex {

// The character in the local set.
[[nodiscard]] unsigned char to_external_char(unsigned char c);
// The character in the internal set.
[[nodiscard]] unsigned char to_internal_char(unsigned char c);

}  // namespace qex
