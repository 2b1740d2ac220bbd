#pragma once
// Character set conversion between the local code page and the internal set of text
// inside messages. Characters 0 to 127 are never changed.

namespace qex {

// Chooses the conversion tables for the CHARSET setting; called at start-up and again when
// a command-line setting changes CHARSET.
void init_charset();

// The character in the local set.
[[nodiscard]] unsigned char to_external_char(unsigned char c);
// The character in the internal set.
[[nodiscard]] unsigned char to_internal_char(unsigned char c);

}  // namespace qex
