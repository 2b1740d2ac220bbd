#include "armor/radix64.h"

#include <array>
#include <bit>
#include <cstring>

namespace qex {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: a group of 3 bytes takes two look-ups
// and no branch.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < 4096; ++v) {
    t[v][0] = alphabet[v >> 6];
    t[v][1] = alphabet[v & 63];
  }
  return t;
}
constexpr auto pairs = make_pairs();

constexpr std::uint8_t INVALID = 0x80;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) {
    v = INVALID;
  }
  for (std::uint8_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = i;
  }
  return t;
}
constexpr auto values = make_values();

inline std::uint8_t value_of(char c) noexcept {
  return values[static_cast<unsigned char>(c)];
}

}  // namespace

bool is_radix64_char(char c) noexcept {
  return value_of(c) != INVALID;
}

void encode_group(const std::uint8_t* bytes, std::size_t count, char* out) noexcept {
  const std::uint32_t b1 = bytes[0];
  const std::uint32_t b2 = count > 1 ? bytes[1] : 0;
  const std::uint32_t b3 = count > 2 ? bytes[2] : 0;
  out[0] = alphabet[b1 >> 2];
  out[1] = alphabet[((b1 & 3) << 4) | (b2 >> 4)];
  out[2] = count > 1 ? alphabet[((b2 & 15) << 2) | (b3 >> 6)] : '=';
  out[3] = count > 2 ? alphabet[b3 & 63] : '=';
}

std::size_t encode_armor_line(const std::uint8_t* bytes, std::size_t count, char* out) noexcept {
  char* const start = out;
  // Six bytes (two groups) per step from one 8-byte load; the eight characters are
  // gathered in a local block and stored at once, so the stores cannot force the input to
  // be read again.
  while (count >= 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) {
      w = __builtin_bswap64(w);
    }
    w >>= 16;
    char block[8];
    std::memcpy(block, pairs[(w >> 36) & 0xFFF].data(), 2);
    std::memcpy(block + 2, pairs[(w >> 24) & 0xFFF].data(), 2);
    std::memcpy(block + 4, pairs[(w >> 12) & 0xFFF].data(), 2);
    std::memcpy(block + 6, pairs[w & 0xFFF].data(), 2);
    std::memcpy(out, block, 8);
    bytes += 6;
    count -= 6;
    out += 8;
  }
  while (count >= 3) {
    const std::uint32_t w = static_cast<std::uint32_t>(bytes[0]) << 16 |
                            static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
    char block[4];
    std::memcpy(block, pairs[w >> 12].data(), 2);
    std::memcpy(block + 2, pairs[w & 0xFFF].data(), 2);
    std::memcpy(out, block, 4);
    bytes += 3;
    count -= 3;
    out += 4;
  }
  if (count > 0) {
    encode_group(bytes, count, out);
    out += 4;
  }
  return static_cast<std::size_t>(out - start);
}

int decode_armor_line(std::string_view text, std::uint8_t* out) noexcept {
  std::size_t pos = 0;
  int n = 0;
  const std::size_t len = text.size();
  // Full groups of valid characters: one test of the combined high bits per group.
  while (pos + 4 <= len) {
    const std::uint32_t v1 = value_of(text[pos]);
    const std::uint32_t v2 = value_of(text[pos + 1]);
    const std::uint32_t v3 = value_of(text[pos + 2]);
    const std::uint32_t v4 = value_of(text[pos + 3]);
    if (((v1 | v2 | v3 | v4) & INVALID) != 0) {
      break;
    }
    out[n] = static_cast<std::uint8_t>(v1 << 2 | v2 >> 4);
    out[n + 1] = static_cast<std::uint8_t>((v2 & 15) << 4 | v3 >> 2);
    out[n + 2] = static_cast<std::uint8_t>((v3 & 3) << 6 | v4);
    n += 3;
    pos += 4;
  }
  if (pos == len) {
    return n;
  }
  // The group that stopped the fast loop: padding, a short tail or a bad character.
  const auto at = [&](std::size_t i) -> char { return i < len ? text[i] : '\0'; };
  const std::uint8_t v1 = value_of(at(pos));
  const std::uint8_t v2 = value_of(at(pos + 1));
  if (((v1 | v2) & INVALID) != 0) {
    return -1;
  }
  if (at(pos + 2) == '=') {
    const std::string_view rest = text.substr(pos + 2);
    if ((v2 & 15) != 0 || (rest != "==" && rest != "=3D=3D")) {
      return -1;
    }
    out[n] = static_cast<std::uint8_t>(v1 << 2 | v2 >> 4);
    return n + 1;
  }
  const std::uint8_t v3 = value_of(at(pos + 2));
  if ((v3 & INVALID) != 0) {
    return -1;
  }
  if (at(pos + 3) == '=') {
    const std::string_view rest = text.substr(pos + 3);
    if ((v3 & 3) != 0 || (rest != "=" && rest != "=3D")) {
      return -1;
    }
    out[n] = static_cast<std::uint8_t>(v1 << 2 | v2 >> 4);
    out[n + 1] = static_cast<std::uint8_t>((v2 & 15) << 4 | v3 >> 2);
    return n + 2;
  }
  // The fourth character is invalid (a valid one would have kept the fast loop going).
  return -1;
}

}  // namespace qex
