/*
 * Encodes and decodes the front of a packet, a tag byte and a big-endian length field, and checks
 * single bytes that must hold set values. Reading takes the size of the length field from the
 * tag's low two bits, while writing picks the smallest form that fits unless the long form is
 * asked for.
 */
#include "keys/packet.h"

#include <cstring>

#include "base/raii.h"
#include "base/translate.h"
#include "env/tempfiles.h"

namespace qex {

namespace {

void unsupported_format() {
  msgf("\n\aUnsupported packet format - you need a newer version of QEX for this file.\n");
}

}  // namespace

bool is_known_tag(std::uint8_t byte) noexcept {
  if (!is_tag(byte)) {
    return false;
  }
  switch (tag_type(byte)) {
    case PKT_PUBLIC_KEY_ENCRYPTED:
    case PKT_SIGNATURE:
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_KEY:
    case PKT_COMPRESSED:
    case PKT_CONVENTIONAL:
    case PKT_LITERAL_OLD:
    case PKT_LITERAL:
      return true;
    default:
      return false;
  }
}

int read_packet_length(std::uint8_t tag, std::FILE* in, std::uint32_t& length) {
  length = 0;
  const int form = length_form(tag);
  if (form == LENGTH_NONE) {
    return LENGTH_TO_END;
  }
  // Forms 0, 1 and 2 give 1, 2 and 4 bytes, so the field cannot overflow the 32-bit value.
  const int count = 1 << form;
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int c = std::getc(in);
    if (c == EOF) {
      return LENGTH_SHORT;
    }
    value = (value << 8) | static_cast<std::uint32_t>(c);
  }
  // Stored only once the whole field is in, so a short read leaves length at 0.
  length = value;
  return LENGTH_OK;
}

namespace {

int header_form(std::uint32_t length, bool long_form) noexcept {
  if (long_form || length > 0xffffu) {
    return LENGTH_4;
  }
  return length > 0xffu ? LENGTH_2 : LENGTH_1;
}

}  // namespace

// Shares header_form with write_packet_header, so the two agree: length 300 without long_form
// takes 1 + 2 = 3 bytes.
std::size_t packet_header_size(std::uint32_t length, bool long_form) noexcept {
  return 1 + (std::size_t{1} << header_form(length, long_form));
}

void write_packet_header(std::FILE* out, int type, std::uint32_t length, bool long_form) {
  const int form = header_form(length, long_form);
  std::uint8_t header[5];
  header[0] = make_tag(type, form);
  const int count = 1 << form;
  for (int i = 0; i < count; ++i) {
    // Highest byte first: type 6 with length 300 gives 0x99 0x01 0x2C.
    header[1 + i] = static_cast<std::uint8_t>(length >> (8 * (count - 1 - i)));
  }
  std::fwrite(header, 1, static_cast<std::size_t>(1 + count), out);
}

int check_version_byte(std::uint8_t byte) {
  if (byte == 2 || byte == 3) {
    return 0;
  }
  unsupported_format();
  return 1;
}

int check_exact(int value, int expected) {
  if (value == expected) {
    return 0;
  }
  unsupported_format();
  return 1;
}

int read_file_head(const char* name, std::uint8_t* buffer, std::size_t count) {
  // Cleared before the open, so the buffer holds zeros even when -1 is returned.
  std::memset(buffer, 0, count);
  file_ptr f = open_stage_stream(name, "rb");
  if (!f) {
    return -1;
  }
  return static_cast<int>(std::fread(buffer, 1, count, f.get()));
}

}  // namespace qex
