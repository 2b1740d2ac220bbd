#pragma once
// Big-endian fields of packets, key rings and external integers: 16- and 32-bit unsigned
// numbers stored most significant byte first. The caller provides the room (2 or 4 bytes).

#include <cstdint>

namespace qex {

[[nodiscard]] constexpr std::uint16_t get_be16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

[[nodiscard]] constexpr std::uint32_t get_be32(const std::uint8_t* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Write the value and return the position after the field.
constexpr std::uint8_t* put_be16(std::uint16_t value, std::uint8_t* bytes) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
  return bytes + 2;
}

constexpr std::uint8_t* put_be32(std::uint32_t value, std::uint8_t* bytes) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
  return bytes + 4;
}

}  // namespace qex
