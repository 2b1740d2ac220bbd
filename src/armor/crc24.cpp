#include "armor/crc24.h"

namespace qex {
namespace {

// Sliced tables for sixteen bytes per step. The 24-bit register is kept in the top three
// bytes of a 32-bit word, so that the usual most-significant-first slicing applies:
// slice[0] is crc24_table moved up by 8 bits, slice[k] advances slice[k-1] by one more
// zero byte.
using slice_tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr slice_tables make_slices() {
  slice_tables s{};
  for (std::size_t i = 0; i < 256; ++i) {
    s[0][i] = crc24_table[i] << 8;
  }
  for (std::size_t k = 1; k < 16; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = s[k - 1][i];
      s[k][i] = (prev << 8) ^ s[0][prev >> 24];
    }
  }
  return s;
}

constexpr slice_tables slices = make_slices();

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

std::uint32_t crc24_update(const std::uint8_t* bytes, std::size_t count,
                           std::uint32_t crc) noexcept {
  std::uint32_t c = (crc & 0xFFFFFF) << 8;
  while (count >= 16) {
    const std::uint32_t a = load_be32(bytes) ^ c;
    const std::uint32_t b = load_be32(bytes + 4);
    const std::uint32_t d = load_be32(bytes + 8);
    const std::uint32_t e = load_be32(bytes + 12);
    c = slices[15][a >> 24] ^ slices[14][(a >> 16) & 0xFF] ^ slices[13][(a >> 8) & 0xFF] ^
        slices[12][a & 0xFF] ^ slices[11][b >> 24] ^ slices[10][(b >> 16) & 0xFF] ^
        slices[9][(b >> 8) & 0xFF] ^ slices[8][b & 0xFF] ^ slices[7][d >> 24] ^
        slices[6][(d >> 16) & 0xFF] ^ slices[5][(d >> 8) & 0xFF] ^ slices[4][d & 0xFF] ^
        slices[3][e >> 24] ^ slices[2][(e >> 16) & 0xFF] ^ slices[1][(e >> 8) & 0xFF] ^
        slices[0][e & 0xFF];
    bytes += 16;
    count -= 16;
  }
  while (count > 0) {
    c = (c << 8) ^ slices[0][(c >> 24) ^ *bytes];
    ++bytes;
    --count;
  }
  return c >> 8;
}

}  // namespace qex
