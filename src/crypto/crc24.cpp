#include "crypto/crc24.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/cpu_features.h"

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

// One sixteen-byte step from register c (the 24-bit value in the top three bytes).
inline std::uint32_t slice16_step(const std::uint8_t* bytes, std::uint32_t c) noexcept {
  const std::uint32_t a = load_be32(bytes) ^ c;
  const std::uint32_t b = load_be32(bytes + 4);
  const std::uint32_t d = load_be32(bytes + 8);
  const std::uint32_t e = load_be32(bytes + 12);
  return slices[15][a >> 24] ^ slices[14][(a >> 16) & 0xFF] ^ slices[13][(a >> 8) & 0xFF] ^
         slices[12][a & 0xFF] ^ slices[11][b >> 24] ^ slices[10][(b >> 16) & 0xFF] ^
         slices[9][(b >> 8) & 0xFF] ^ slices[8][b & 0xFF] ^ slices[7][d >> 24] ^
         slices[6][(d >> 16) & 0xFF] ^ slices[5][(d >> 8) & 0xFF] ^ slices[4][d & 0xFF] ^
         slices[3][e >> 24] ^ slices[2][(e >> 16) & 0xFF] ^ slices[1][(e >> 8) & 0xFF] ^
         slices[0][e & 0xFF];
}

#if defined(__x86_64__)
// Carry-less multiplication for long inputs. The register taken as the top 24 bits of 32
// is a CRC with generator G = P * x^8, so the usual folding applies: the message is kept
// as a 128-bit value congruent to it modulo G, each step multiplying the value by x^128
// (its two halves times x^192 mod G and x^128 mod G) and adding the next 16 bytes. The
// folded value is finally run through one table step from a zero register.
constexpr std::uint64_t GENERATOR = std::uint64_t{0x1000000 | CRC24_POLY} << 8;

constexpr std::uint64_t x_power_mod_g(int k) {
  std::uint64_t r = 1;
  for (int i = 0; i < k; ++i) {
    r <<= 1;
    if ((r >> 32) != 0) {
      r ^= GENERATOR;
    }
  }
  return r;
}

constexpr std::uint64_t FOLD_HI = x_power_mod_g(192);
constexpr std::uint64_t FOLD_LO = x_power_mod_g(128);

// Bytes of a 16-byte load reversed, so that the first message byte is the most
// significant (the highest powers of x).
__attribute__((target("pclmul,ssse3"))) inline __m128i load_reversed(const std::uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The register after the first (count / 16) * 16 bytes, from register c; count >= 32.
__attribute__((target("pclmul,ssse3"))) std::uint32_t fold_blocks(const std::uint8_t* bytes,
                                                                  std::size_t blocks,
                                                                  std::uint32_t c) {
  const __m128i k =
      _mm_set_epi64x(static_cast<long long>(FOLD_HI), static_cast<long long>(FOLD_LO));
  __m128i x = _mm_xor_si128(load_reversed(bytes), _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
  for (std::size_t i = 1; i < blocks; ++i) {
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    x = _mm_xor_si128(_mm_xor_si128(hi, lo), load_reversed(bytes + 16 * i));
  }
  alignas(16) std::uint8_t folded[16];
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(x, reverse));
  return slice16_step(folded, 0);
}

// Below this length the tables are as fast.
constexpr std::size_t FOLD_MIN = 64;
#endif

}  // namespace

std::uint32_t crc24_update(const std::uint8_t* bytes, std::size_t count,
                           std::uint32_t crc) noexcept {
  std::uint32_t c = (crc & 0xFFFFFF) << 8;
#if defined(__x86_64__)
  if (count >= FOLD_MIN && cpu().pclmul_ssse3) {
    const std::size_t blocks = count / 16;
    c = fold_blocks(bytes, blocks, c);
    bytes += blocks * 16;
    count -= blocks * 16;
  }
#endif
  while (count >= 16) {
    c = slice16_step(bytes, c);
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
