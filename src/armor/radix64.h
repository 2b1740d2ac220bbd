#pragma once
// Radix-64 coding of armor lines: the RFC 2045 alphabet, 3 bytes to 4 characters, a short
// final group padded with '='. Every armor line is coded on its own, so groups never
// cross lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qex {

// Bytes in one full data line, and the characters that encode them.
inline constexpr std::size_t ARMOR_LINE_BYTES = 48;
inline constexpr std::size_t ARMOR_LINE_CHARS = 64;

// Writes the 4 characters for count (1 to 3) bytes, padding with '='.
void encode_group(const std::uint8_t* bytes, std::size_t count, char* out) noexcept;

// Encodes count bytes (any number) as one run of groups; out needs 4 * ceil(count / 3)
// characters. Returns the number of characters written (no terminator, no line end).
std::size_t encode_armor_line(const std::uint8_t* bytes, std::size_t count, char* out) noexcept;

// Decodes one armor line into out (room for 3 * ceil(size / 4) bytes). A padded final
// group may also appear as it looks after quoted-printable mail coding ("=3D" for each
// '='); the padding bits must be zero and nothing may follow the padding. Returns the
// number of bytes, or -1 when the text is not radix-64.
[[nodiscard]] int decode_armor_line(std::string_view text, std::uint8_t* out) noexcept;

// True when c is one of the 64 alphabet characters.
[[nodiscard]] bool is_radix64_char(char c) noexcept;

}  // namespace qex
