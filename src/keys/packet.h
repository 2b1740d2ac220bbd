#pragma once
// Packet framing shared by every message, key and key ring reader and writer: the tag
// byte (type and length form), the big-endian length field, the version byte rules.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/mpi.h"

namespace qex {

// Packet types carried in bits 6..2 of the tag byte.
enum packet_type : int {
  PKT_PUBLIC_KEY_ENCRYPTED = 1,  // RSA-encrypted session key
  PKT_SIGNATURE = 2,
  PKT_SECRET_KEY = 5,
  PKT_PUBLIC_KEY = 6,
  PKT_COMPRESSED = 8,
  PKT_CONVENTIONAL = 9,  // IDEA-encrypted data
  PKT_LITERAL_OLD = 10,  // older literal data, read only
  PKT_LITERAL = 11,
  PKT_TRUST = 12,
  PKT_USER_ID = 13,
};

// Length forms carried in bits 1..0 of the tag byte.
enum length_form_code : int {
  LENGTH_1 = 0,
  LENGTH_2 = 1,
  LENGTH_4 = 2,
  LENGTH_NONE = 3,  // no length field: the body runs to the end of the file
};

// The tag byte of a packet of the given type and length form.
constexpr std::uint8_t make_tag(int type, int form) noexcept {
  return static_cast<std::uint8_t>(0x80 + type * 4 + form);
}

// The compressed-data tag, the only tag written with no length field.
inline constexpr std::uint8_t CTB_COMPRESSED = make_tag(PKT_COMPRESSED, LENGTH_NONE);  // 0xa3
// The conventionally encrypted data tag as written (4-byte length).
inline constexpr std::uint8_t CTB_CKE = make_tag(PKT_CONVENTIONAL, LENGTH_4);       // 0xa6
inline constexpr std::uint8_t CTB_SECRET_KEY = make_tag(PKT_SECRET_KEY, LENGTH_2);  // 0x95
inline constexpr std::uint8_t CTB_PUBLIC_KEY = make_tag(PKT_PUBLIC_KEY, LENGTH_2);  // 0x99

// True when bit 7 is set: the byte can start a packet.
constexpr bool is_tag(std::uint8_t byte) noexcept {
  return (byte & 0x80) != 0;
}
// Bits 6..2 of a tag.
constexpr int tag_type(std::uint8_t tag) noexcept {
  return (tag >> 2) & 0x1f;
}
// Bits 1..0 of a tag.
constexpr int length_form(std::uint8_t tag) noexcept {
  return tag & 0x03;
}
// True for a tag of type 1, 2, 5, 6, 8, 9, 10 or 11: a byte that starts a message or key file.
bool is_known_tag(std::uint8_t byte) noexcept;

// Status of read_packet_length, kept apart from the length so that every 32-bit length
// (0xFFFFFFFF included) is a length.
inline constexpr int LENGTH_OK = 0;
inline constexpr int LENGTH_TO_END = -1;  // length form 3: the body runs to the end of the file
inline constexpr int LENGTH_SHORT = -2;   // the stream ended inside the length field

// Reads the length field of a packet whose tag was just read from in. LENGTH_OK with
// length set; LENGTH_TO_END (nothing read, length 0); LENGTH_SHORT.
[[nodiscard]] int read_packet_length(std::uint8_t tag, std::FILE* in, std::uint32_t& length);

// Writes a tag of the type and a length field: the 4-byte form when long_form asks for it
// or the length needs more than 16 bits, else the 2-byte form above 255, else 1 byte.
// Write errors are left in the stream's error indicator for check_write_error.
void write_packet_header(std::FILE* out, int type, std::uint32_t length, bool long_form);

// Bytes a header written by write_packet_header takes (tag and length field).
std::size_t packet_header_size(std::uint32_t length, bool long_form) noexcept;

// 0 for the version bytes 2 and 3; otherwise prints the unsupported-format message, 1.
[[nodiscard]] int check_version_byte(std::uint8_t byte);

// 0 when value equals expected; otherwise prints the unsupported-format message, 1.
[[nodiscard]] int check_exact(int value, int expected);

// Clears buffer[0..count), reads up to count bytes of the file's start into it. The number
// of bytes read, or -1 when the file cannot be opened.
[[nodiscard]] int read_file_head(const char* name, std::uint8_t* buffer, std::size_t count);

}  // namespace qex
