#pragma once
// CRC-24 of the armor checksum line, also used to check the translation index:
// generator 0x864CFB, initial value 0xB704CE, bits taken most significant first, no final
// inversion, 24-bit result.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qex {

inline constexpr std::uint32_t CRC24_INIT = 0xB704CE;
inline constexpr std::uint32_t CRC24_POLY = 0x864CFB;

namespace detail {
constexpr std::array<std::uint32_t, 256> make_crc24_table() {
  std::array<std::uint32_t, 256> t{};
  t[1] = CRC24_POLY;
  for (std::size_t i = 1; i < 128; ++i) {
    const std::uint32_t s = (t[i] << 1) & 0xFFFFFF;
    if ((t[i] & 0x800000) != 0) {
      t[2 * i] = s ^ CRC24_POLY;
      t[2 * i + 1] = s;
    } else {
      t[2 * i] = s;
      t[2 * i + 1] = s ^ CRC24_POLY;
    }
  }
  return t;
}
}  // namespace detail

// The byte-at-a-time table: the checksum of one byte c after crc is
// (crc << 8) ^ crc24_table[((crc >> 16) & 0xFF) ^ c], kept to 24 bits.
inline constexpr std::array<std::uint32_t, 256> crc24_table = detail::make_crc24_table();

// The checksum after count more bytes, starting from crc (CRC24_INIT for new data).
[[nodiscard]] std::uint32_t crc24_update(const std::uint8_t* bytes, std::size_t count,
                                         std::uint32_t crc) noexcept;

}  // namespace qex
