#pragma once
// Showing keys: the detailed display of one key that lookups and the trust maintenance
// print, its one-line form, fingerprints and the date texts of listings and messages.

#include <array>
#include <cstdint>
#include <cstdio>

#include "crypto/mpi.h"

namespace qex {

// display_key flags.
constexpr int DISPLAY_TRUST = 0x01;        // trust sentences
constexpr int DISPLAY_CERTS = 0x02;        // certifications
constexpr int DISPLAY_FINGERPRINT = 0x04;  // fingerprint
constexpr int DISPLAY_ONE_LINE = 0x08;     // one-line form
constexpr int DISPLAY_NOTE_KEY_ID = 0x10;  // only note the key ID (see last_displayed_key_id)

// "yyyy/mm/dd" (UTC) of a time, or 10 spaces for 0, with a terminating zero (data()
// where a C string is wanted).
using date_chars = std::array<char, 11>;
[[nodiscard]] date_chars date_text(std::uint32_t time);

// Shows the key whose packet starts at position on the open ring, and the packets that
// belong to it, on out. 0, or -1 when the key has no user ID. The ring position is
// restored.
[[nodiscard]] int display_key(std::FILE* ring, long position, int flags, std::FILE* out);
// The same on the message stream.
[[nodiscard]] int display_key(std::FILE* ring, long position, int flags);

// The key ID text noted by the last display with DISPLAY_NOTE_KEY_ID.
[[nodiscard]] const char* last_displayed_key_id();

// MD5 of n's value bytes followed by e's value bytes (bit counts left out).
[[nodiscard]] std::array<std::uint8_t, 16> key_fingerprint(const unit* n, const unit* e);

// "Key fingerprint =" (right-aligned to 29 columns when indented), the 16 bytes in two
// groups of eight, and a line end.
void print_fingerprint(const std::array<std::uint8_t, 16>& fingerprint, bool indent);

}  // namespace qex
