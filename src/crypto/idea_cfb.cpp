// IDEA after Lai and Massey, "A Proposal for a New Block Encryption Standard" (1990)
// and Lai's thesis (1992): eight rounds and an output transformation over 16-bit words,
// multiplication modulo 2^16 + 1 with the word 0 standing for 2^16.

#include "crypto/idea_cfb.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "base/raii.h"
#include "crypto/cpu_features.h"
#include "platform/job_pool.h"
#include "platform/main_thread.h"
#include "platform/signals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEX_IDEA_X86 1
#endif

namespace qex {
namespace {

using subkey_array = std::uint16_t[IDEA_SUBKEYS];

// a * b mod 65537. For nonzero a and b the product hi * 65536 + lo is congruent to
// lo - hi, and lo - hi + 65537 when that is negative; as a 16-bit word the latter is
// lo - hi + 1, and 65536 comes out as 0, its own representation. A product of zero means
// one factor stood for 65536 = -1, so the result is -(the other) = 1 - a - b.
inline std::uint16_t mul(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t p = static_cast<std::uint32_t>(a) * b;
  if (p != 0) {
    const auto lo = static_cast<std::uint16_t>(p);
    const auto hi = static_cast<std::uint16_t>(p >> 16);
    // The borrow of the 16-bit subtraction is the "+ 1" (one sub and one adc).
    std::uint16_t r;
    const bool borrow = __builtin_sub_overflow(lo, hi, &r);
    return static_cast<std::uint16_t>(r + borrow);
  }
  return static_cast<std::uint16_t>(1 - a - b);
}

inline std::uint16_t add(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a + b);
}

inline std::uint16_t load_word(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void store_word(std::uint8_t* p, std::uint16_t w) {
  p[0] = static_cast<std::uint8_t>(w >> 8);
  p[1] = static_cast<std::uint8_t>(w);
}

// N blocks side by side: the rounds of independent blocks overlap in the pipeline. The
// words stay in registers (taking their address to wipe them would force them into
// memory on every step); what they become is the key stream, which the callers wipe.
template <std::size_t N>
inline void encrypt_words(std::uint16_t (&x1)[N], std::uint16_t (&x2)[N], std::uint16_t (&x3)[N],
                          std::uint16_t (&x4)[N], const std::uint16_t* k) {
  for (int round = 0; round < 8; ++round, k += 6) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint16_t a = mul(x1[i], k[0]);
      const std::uint16_t b = add(x2[i], k[1]);
      const std::uint16_t c = add(x3[i], k[2]);
      const std::uint16_t d = mul(x4[i], k[3]);
      const std::uint16_t t0 = mul(static_cast<std::uint16_t>(a ^ c), k[4]);
      const std::uint16_t t1 = mul(add(t0, static_cast<std::uint16_t>(b ^ d)), k[5]);
      const std::uint16_t t2 = add(t0, t1);
      x1[i] = static_cast<std::uint16_t>(a ^ t1);
      x4[i] = static_cast<std::uint16_t>(d ^ t2);
      // The middle words change places after every round.
      x2[i] = static_cast<std::uint16_t>(c ^ t1);
      x3[i] = static_cast<std::uint16_t>(b ^ t2);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    // The output transformation undoes the last exchange of the middle words.
    const std::uint16_t b = x2[i];
    x1[i] = mul(x1[i], k[0]);
    x2[i] = add(x3[i], k[1]);
    x3[i] = add(b, k[2]);
    x4[i] = mul(x4[i], k[3]);
  }
}

// One block as a 64-bit number (its bytes most significant first): the serial step of
// CFB encryption, kept in registers from one block to the next.
inline std::uint64_t encrypt_u64(std::uint64_t v, const std::uint16_t* k) {
  std::uint16_t x1[1] = {static_cast<std::uint16_t>(v >> 48)};
  std::uint16_t x2[1] = {static_cast<std::uint16_t>(v >> 32)};
  std::uint16_t x3[1] = {static_cast<std::uint16_t>(v >> 16)};
  std::uint16_t x4[1] = {static_cast<std::uint16_t>(v)};
  encrypt_words<1>(x1, x2, x3, x4, k);
  return (static_cast<std::uint64_t>(x1[0]) << 48) | (static_cast<std::uint64_t>(x2[0]) << 32) |
         (static_cast<std::uint64_t>(x3[0]) << 16) | x4[0];
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

template <std::size_t N>
inline void encrypt_n(const std::uint8_t* in, std::uint8_t* out, const std::uint16_t* k) {
  std::uint16_t x1[N];
  std::uint16_t x2[N];
  std::uint16_t x3[N];
  std::uint16_t x4[N];
  for (std::size_t i = 0; i < N; ++i) {
    x1[i] = load_word(in + 8 * i);
    x2[i] = load_word(in + 8 * i + 2);
    x3[i] = load_word(in + 8 * i + 4);
    x4[i] = load_word(in + 8 * i + 6);
  }
  encrypt_words<N>(x1, x2, x3, x4, k);
  for (std::size_t i = 0; i < N; ++i) {
    store_word(out + 8 * i, x1[i]);
    store_word(out + 8 * i + 2, x2[i]);
    store_word(out + 8 * i + 4, x3[i]);
    store_word(out + 8 * i + 6, x4[i]);
  }
}

void blocks_single(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                   const std::uint16_t* k) {
  for (std::size_t i = 0; i < count; ++i) {
    encrypt_n<1>(in + 8 * i, out + 8 * i, k);
  }
}

void blocks_interleaved4(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                         const std::uint16_t* k) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    encrypt_n<4>(in + 8 * i, out + 8 * i, k);
  }
  blocks_single(in + 8 * i, out + 8 * i, count - i, k);
}

#ifdef QEX_IDEA_X86

// ---- 16 blocks in the 16-bit lanes of AVX2 -------------------------------------------

struct avx2_subkey {
  __m256i k;            // the subkey in every lane
  __m256i one_minus_k;  // what a lane holding 0 (= 65536) multiplies to
  __m256i k_is_zero;    // all ones when the subkey itself is 0
};

__attribute__((target("avx2"))) inline __m256i mul_avx2(__m256i x, const avx2_subkey& s) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i lo = _mm256_mullo_epi16(x, s.k);
  const __m256i hi = _mm256_mulhi_epu16(x, s.k);
  // lo - hi, plus 1 where lo < hi (there max(lo, hi) differs from lo).
  const __m256i lo_ge_hi = _mm256_cmpeq_epi16(_mm256_max_epu16(lo, hi), lo);
  const __m256i t = _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(lo, hi), one), lo_ge_hi);
  // Where either factor is 0 the result is 1 - x - k, chosen without a branch.
  const __m256i zero = _mm256_or_si256(_mm256_cmpeq_epi16(x, _mm256_setzero_si256()), s.k_is_zero);
  return _mm256_blendv_epi8(t, _mm256_sub_epi16(s.one_minus_k, x), zero);
}

// Moves the 16-bit words of four vectors of four blocks each (as loaded from memory) so
// that vector w holds word w of all sixteen blocks; to_blocks is its inverse. Both work
// within 128-bit lanes; the block order inside a vector is mixed but the same for all
// four, which is all the cipher needs.
__attribute__((target("avx2"))) inline void to_words(__m256i& a, __m256i& b, __m256i& c,
                                                     __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi16(a, b);
  const __m256i t1 = _mm256_unpackhi_epi16(a, b);
  const __m256i t2 = _mm256_unpacklo_epi16(c, d);
  const __m256i t3 = _mm256_unpackhi_epi16(c, d);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t1);
  const __m256i u1 = _mm256_unpackhi_epi32(t0, t1);
  const __m256i u2 = _mm256_unpacklo_epi32(t2, t3);
  const __m256i u3 = _mm256_unpackhi_epi32(t2, t3);
  a = _mm256_unpacklo_epi64(u0, u2);
  b = _mm256_unpackhi_epi64(u0, u2);
  c = _mm256_unpacklo_epi64(u1, u3);
  d = _mm256_unpackhi_epi64(u1, u3);
}

__attribute__((target("avx2"))) inline void to_blocks(__m256i& a, __m256i& b, __m256i& c,
                                                      __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi64(a, b);
  const __m256i t1 = _mm256_unpackhi_epi64(a, b);
  const __m256i t2 = _mm256_unpacklo_epi64(c, d);
  const __m256i t3 = _mm256_unpackhi_epi64(c, d);
  const __m256i u0 = _mm256_unpacklo_epi16(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi16(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi16(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi16(t1, t3);
  const __m256i v0 = _mm256_unpacklo_epi16(u0, u1);
  const __m256i v1 = _mm256_unpackhi_epi16(u0, u1);
  const __m256i v2 = _mm256_unpacklo_epi16(u2, u3);
  const __m256i v3 = _mm256_unpackhi_epi16(u2, u3);
  a = _mm256_unpacklo_epi64(v0, v1);
  b = _mm256_unpackhi_epi64(v0, v1);
  c = _mm256_unpacklo_epi64(v2, v3);
  d = _mm256_unpackhi_epi64(v2, v3);
}

__attribute__((target("avx2"))) void blocks_avx2(const std::uint8_t* in, std::uint8_t* out,
                                                 std::size_t count, const std::uint16_t* k) {
  if (count >= 16) {
    wiped<std::array<avx2_subkey, IDEA_SUBKEYS>> keys;
    for (std::size_t i = 0; i < IDEA_SUBKEYS; ++i) {
      const __m256i kv = _mm256_set1_epi16(static_cast<short>(k[i]));
      (*keys)[i].k = kv;
      (*keys)[i].one_minus_k = _mm256_sub_epi16(_mm256_set1_epi16(1), kv);
      (*keys)[i].k_is_zero = _mm256_cmpeq_epi16(kv, _mm256_setzero_si256());
    }
    // Words are stored most significant byte first.
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1,
                                          0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    for (; count >= 16; count -= 16, in += 128, out += 128) {
      const auto* src = reinterpret_cast<const __m256i*>(in);
      __m256i x1 = _mm256_shuffle_epi8(_mm256_loadu_si256(src), swap);
      __m256i x2 = _mm256_shuffle_epi8(_mm256_loadu_si256(src + 1), swap);
      __m256i x3 = _mm256_shuffle_epi8(_mm256_loadu_si256(src + 2), swap);
      __m256i x4 = _mm256_shuffle_epi8(_mm256_loadu_si256(src + 3), swap);
      to_words(x1, x2, x3, x4);
      const avx2_subkey* s = keys->data();
      for (int round = 0; round < 8; ++round, s += 6) {
        const __m256i a = mul_avx2(x1, s[0]);
        const __m256i b = _mm256_add_epi16(x2, s[1].k);
        const __m256i c = _mm256_add_epi16(x3, s[2].k);
        const __m256i d = mul_avx2(x4, s[3]);
        const __m256i t0 = mul_avx2(_mm256_xor_si256(a, c), s[4]);
        const __m256i t1 = mul_avx2(_mm256_add_epi16(t0, _mm256_xor_si256(b, d)), s[5]);
        const __m256i t2 = _mm256_add_epi16(t0, t1);
        x1 = _mm256_xor_si256(a, t1);
        x4 = _mm256_xor_si256(d, t2);
        x2 = _mm256_xor_si256(c, t1);
        x3 = _mm256_xor_si256(b, t2);
      }
      const __m256i y1 = mul_avx2(x1, s[0]);
      const __m256i y2 = _mm256_add_epi16(x3, s[1].k);
      const __m256i y3 = _mm256_add_epi16(x2, s[2].k);
      const __m256i y4 = mul_avx2(x4, s[3]);
      x1 = y1;
      x2 = y2;
      x3 = y3;
      x4 = y4;
      to_blocks(x1, x2, x3, x4);
      auto* dst = reinterpret_cast<__m256i*>(out);
      _mm256_storeu_si256(dst, _mm256_shuffle_epi8(x1, swap));
      _mm256_storeu_si256(dst + 1, _mm256_shuffle_epi8(x2, swap));
      _mm256_storeu_si256(dst + 2, _mm256_shuffle_epi8(x3, swap));
      _mm256_storeu_si256(dst + 3, _mm256_shuffle_epi8(x4, swap));
    }
  }
  blocks_interleaved4(in, out, count, k);
}

#endif  // QEX_IDEA_X86

idea_kernel best_kernel() noexcept {
#ifdef QEX_IDEA_X86
  if (cpu().avx2) {
    return idea_kernel::avx2;
  }
#endif
  return idea_kernel::interleaved4;
}

// The kernel in use: the one asked for (tests and benchmarks compare them), else the
// best one, found on first use.
constexpr int BEST_KERNEL = -1;
std::atomic<int> chosen_kernel{BEST_KERNEL};

idea_kernel current_kernel() noexcept {
  const int k = chosen_kernel.load(std::memory_order_relaxed);
  return k == BEST_KERNEL ? best_kernel() : static_cast<idea_kernel>(k);
}

// Encrypts the register in place as one block; the serial step of both directions.
inline void next_block(cfb_context& c) {
  std::memcpy(c.previous, c.feedback, IDEA_BLOCKSIZE);
  encrypt_n<1>(c.feedback, c.feedback, c.subkeys);
}

inline void encrypt_piece(cfb_context& c, std::size_t pos, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t n) {
  const std::size_t end = pos + n;
  for (std::size_t j = pos; j < end && j < IDEA_BLOCKSIZE; ++j) {
    const auto b = static_cast<std::uint8_t>(c.feedback[j] ^ in[j - pos]);
    c.feedback[j] = b;
    out[j - pos] = b;
  }
}

inline void decrypt_piece(cfb_context& c, std::size_t pos, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t n) {
  const std::size_t end = pos + n;
  for (std::size_t j = pos; j < end && j < IDEA_BLOCKSIZE; ++j) {
    const std::uint8_t b = in[j - pos];
    out[j - pos] = static_cast<std::uint8_t>(c.feedback[j] ^ b);
    c.feedback[j] = b;
  }
}

// Whole blocks of a decryption, every key-stream block computed from cipher text that is
// already at hand: the register for the first, the input blocks for the rest. Leaves the
// context exactly as the block-by-block walk would.
void decrypt_blocks(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  constexpr std::size_t CHUNK = 256;
  wiped<std::array<std::uint8_t, CHUNK * IDEA_BLOCKSIZE>> stream;
  while (blocks > 0) {
    const std::size_t n = std::min(blocks, CHUNK);
    const std::size_t bytes = n * IDEA_BLOCKSIZE;
    std::uint8_t* ks = stream->data();
    std::memcpy(ks, c.feedback, IDEA_BLOCKSIZE);
    std::memcpy(ks + IDEA_BLOCKSIZE, in, bytes - IDEA_BLOCKSIZE);
    // Taken before the output is written: in and out may be the same buffer.
    std::memcpy(c.previous, ks + bytes - IDEA_BLOCKSIZE, IDEA_BLOCKSIZE);
    std::memcpy(c.feedback, in + bytes - IDEA_BLOCKSIZE, IDEA_BLOCKSIZE);
    idea_encrypt_blocks(ks, ks, n, c.subkeys);
    for (std::size_t i = 0; i < bytes; ++i) {
      out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
    }
    in += bytes;
    out += bytes;
    blocks -= n;
  }
}

template <bool DECRYPT>
void cfb_walk(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  auto piece = [&c](std::size_t pos, const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
    if constexpr (DECRYPT) {
      decrypt_piece(c, pos, i, o, n);
    } else {
      encrypt_piece(c, pos, i, o, n);
    }
  };
  const std::size_t k = std::min(static_cast<std::size_t>(c.bytes_left), IDEA_BLOCKSIZE);
  if (count <= k) {
    piece(IDEA_BLOCKSIZE - k, in, out, count);
    c.bytes_left = static_cast<std::int16_t>(k - count);
    return;
  }
  piece(IDEA_BLOCKSIZE - k, in, out, k);
  in += k;
  out += k;
  count -= k;
  if constexpr (DECRYPT) {
    const std::size_t blocks = (count - 1) / IDEA_BLOCKSIZE;
    decrypt_blocks(c, in, out, blocks);
    in += blocks * IDEA_BLOCKSIZE;
    out += blocks * IDEA_BLOCKSIZE;
    count -= blocks * IDEA_BLOCKSIZE;
  } else if (count > IDEA_BLOCKSIZE) {
    // Whole blocks: the register stays a 64-bit number between blocks.
    std::uint64_t reg = load_be64(c.feedback);
    std::uint64_t prev = 0;
    while (count > IDEA_BLOCKSIZE) {
      prev = reg;
      reg = encrypt_u64(reg, c.subkeys) ^ load_be64(in);
      store_be64(out, reg);
      in += IDEA_BLOCKSIZE;
      out += IDEA_BLOCKSIZE;
      count -= IDEA_BLOCKSIZE;
    }
    store_be64(c.previous, prev);
    store_be64(c.feedback, reg);
    wipe(&reg, sizeof reg);
    wipe(&prev, sizeof prev);
  }
  // The last 1 to 8 bytes.
  const std::size_t last = std::min(count, IDEA_BLOCKSIZE);
  next_block(c);
  piece(0, in, out, last);
  c.bytes_left = static_cast<std::int16_t>(IDEA_BLOCKSIZE - last);
}

}  // namespace

void idea_key_schedule(std::span<const std::uint8_t, IDEA_KEYSIZE> key,
                       std::uint16_t (&subkeys)[IDEA_SUBKEYS]) {
  // The key as one 128-bit number, rotated by 25 bits for each group of eight subkeys.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    hi = (hi << 8) | key[i];
    lo = (lo << 8) | key[i + 8];
  }
  for (std::size_t j = 0; j < IDEA_SUBKEYS; ++j) {
    const std::size_t w = j % 8;
    const std::uint64_t half = w < 4 ? hi : lo;
    subkeys[j] = static_cast<std::uint16_t>(half >> (48 - 16 * (w % 4)));
    if (w == 7) {
      const std::uint64_t h = (hi << 25) | (lo >> 39);
      lo = (lo << 25) | (hi >> 39);
      hi = h;
    }
  }
  wipe(&hi, sizeof hi);
  wipe(&lo, sizeof lo);
}

void idea_encrypt_block(const std::uint8_t* in, std::uint8_t* out,
                        const std::uint16_t (&subkeys)[IDEA_SUBKEYS]) {
  encrypt_n<1>(in, out, subkeys);
}

bool idea_kernel_available(idea_kernel k) noexcept {
  switch (k) {
    case idea_kernel::single:
    case idea_kernel::interleaved4:
      return true;
    case idea_kernel::avx2:
      return best_kernel() == idea_kernel::avx2;
  }
  return false;
}

idea_kernel idea_use_kernel(idea_kernel k) noexcept {
  const idea_kernel old = current_kernel();
  chosen_kernel.store(static_cast<int>(idea_kernel_available(k) ? k : best_kernel()),
                      std::memory_order_relaxed);
  return old;
}

void idea_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                         const std::uint16_t (&subkeys)[IDEA_SUBKEYS]) {
  switch (current_kernel()) {
    case idea_kernel::single:
      blocks_single(in, out, count, subkeys);
      return;
    case idea_kernel::interleaved4:
      blocks_interleaved4(in, out, count, subkeys);
      return;
    case idea_kernel::avx2:
#ifdef QEX_IDEA_X86
      blocks_avx2(in, out, count, subkeys);
#else
      blocks_interleaved4(in, out, count, subkeys);
#endif
      return;
  }
}

void cfb_init(cfb_context& c, std::span<const std::uint8_t, IDEA_KEYSIZE> key) {
  idea_key_schedule(key, c.subkeys);
  std::memset(c.previous, 0, sizeof c.previous);
  std::memset(c.feedback, 0, sizeof c.feedback);
  c.bytes_left = 0;
}

void cfb_encrypt(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  cfb_walk<false>(c, in, out, count);
}

void cfb_decrypt(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  cfb_walk<true>(c, in, out, count);
}

void cfb_resync(cfb_context& c) {
  const auto k = static_cast<std::size_t>(c.bytes_left);
  if (k == 0) {
    return;
  }
  // The 8 - k cipher bytes of the current block go to the end; the last k cipher bytes
  // of the block before fill the front.
  std::uint8_t block[IDEA_BLOCKSIZE];
  std::memcpy(block, c.previous + (IDEA_BLOCKSIZE - k), k);
  std::memcpy(block + k, c.feedback, IDEA_BLOCKSIZE - k);
  std::memcpy(c.feedback, block, IDEA_BLOCKSIZE);
  wipe(block, sizeof block);
  c.bytes_left = 0;
}

void cfb_wipe(cfb_context& c) noexcept {
  wipe(&c, sizeof c);
}

namespace {

// ---- deciphering in chunks on several cores ----------------------------------------------
//
// Every key-stream block of a decryption comes from cipher text already read, so a long
// stream is cut into chunks deciphered at once on worker threads, each from the cipher
// block before it; they are written in order.

constexpr std::size_t PARALLEL_CHUNK = 256 * 1024;  // a whole number of blocks
constexpr unsigned PARALLEL_MAX_WORKERS = 8;

struct decrypt_job {
  secure_vector<std::uint8_t> data;  // cipher text in, plain text out
  std::size_t size = 0;
  wiped<cfb_context> start;  // the stream at the chunk's first byte
};

// Deciphers one chunk in place on a worker. Workers take no break: their chunks are short.
void run_decrypt(std::monostate&, decrypt_job& job) {
  cfb_decrypt(*job.start, job.data.data(), job.data.data(), job.size);
}

// Deciphers the rest of a stream (from a block boundary, c as it stands there) from in to
// out: length bytes, or to the end with to_end. 0 or CFB_DAMAGED, as cfb_crypt_file. A
// stream that fits in one chunk is deciphered here, without threads.
int decrypt_in_chunks(const cfb_context& c, std::FILE* in, std::FILE* out, bool to_end,
                      std::uint32_t length, unsigned workers) {
  // Before the pool: it joins its workers first. The pool goes only on the way out, and
  // what it still held queued then is not wanted.
  std::vector<decrypt_job> jobs(2 * workers);
  std::optional<job_pool<decrypt_job>> pool;
  std::uint8_t last_cipher[IDEA_BLOCKSIZE] = {};  // of the chunk read before (cipher text)
  std::size_t next_read = 0;
  std::size_t next_write = 0;
  bool all_read = false;
  bool damaged = false;
  bool threads_tried = false;
  while (!all_read || next_write < next_read) {
    // A large file is no reason to keep going once the user asked to stop.
    if (stop_requested()) {
      return CFB_DAMAGED;
    }
    while (!all_read && next_read - next_write < jobs.size()) {
      decrypt_job& job = jobs[next_read % jobs.size()];
      if (job.data.empty()) {
        job.data.resize(PARALLEL_CHUNK);
      }
      const std::size_t want =
          to_end ? PARALLEL_CHUNK : std::min<std::size_t>(length, PARALLEL_CHUNK);
      const std::size_t got = want == 0 ? 0 : std::fread(job.data.data(), 1, want, in);
      // What was there before a short or failed read is still deciphered and written.
      damaged = got < want && (!to_end || std::ferror(in) != 0);
      if (!to_end) {
        length -= static_cast<std::uint32_t>(got);
      }
      all_read = damaged || got < PARALLEL_CHUNK || (!to_end && length == 0);
      if (got == 0) {
        break;
      }
      job.size = got;
      *job.start = c;
      if (next_read > 0) {
        // Every chunk before the last is whole: this one starts on a block boundary.
        std::memcpy(job.start->feedback, last_cipher, IDEA_BLOCKSIZE);
        job.start->bytes_left = 0;
      }
      if (!all_read) {
        std::memcpy(last_cipher, job.data.data() + got - IDEA_BLOCKSIZE, IDEA_BLOCKSIZE);
      }
      if (!pool && !threads_tried && !(next_read == 0 && all_read)) {
        threads_tried = true;
        pool.emplace(workers, run_decrypt);
        if (pool->size() == 0) {
          pool.reset();  // no thread could be had: deciphered here
        }
      }
      if (pool) {
        pool->submit(job);
      } else {
        cfb_decrypt(*job.start, job.data.data(), job.data.data(), job.size);
      }
      ++next_read;
    }
    if (next_write == next_read) {
      break;
    }
    decrypt_job& job = jobs[next_write % jobs.size()];
    if (pool) {
      pool->wait(job);
    }
    if (std::fwrite(job.data.data(), 1, job.size, out) != job.size) {
      return CFB_DAMAGED;
    }
    ++next_write;
  }
  return damaged ? CFB_DAMAGED : 0;
}

}  // namespace

int cfb_crypt_file(std::span<const std::uint8_t, 24> key_block, bool decrypt, std::FILE* in,
                   std::FILE* out, std::uint32_t length) {
  constexpr std::size_t FILE_BLOCK = 64 * 1024;
  const bool to_end = length == CFB_LENGTH_TO_END;
  if (decrypt && !to_end && length < CFB_PREFIX_SIZE) {
    return CFB_DAMAGED;
  }
  wiped<cfb_context> c;
  // Large blocks: the decryption kernel runs many cipher blocks at once, and every block
  // costs a read, a write and a look at the break request.
  wiped<std::array<std::uint8_t, FILE_BLOCK>> buffer;
  std::uint8_t* buf = buffer->data();
  cfb_init(*c, key_block.first<IDEA_KEYSIZE>());
  int result = 0;
  if (decrypt) {
    const std::size_t got = std::fread(buf, 1, CFB_PREFIX_SIZE, in);
    if (!to_end) {
      length -= static_cast<std::uint32_t>(got);
    }
    if (got < CFB_PREFIX_SIZE) {
      return CFB_DAMAGED;
    }
    cfb_decrypt(*c, buf, buf, CFB_PREFIX_SIZE);
    if (buf[8] != buf[6] || buf[9] != buf[7]) {
      result = CFB_WRONG_KEY;
    }
  } else {
    std::memcpy(buf, key_block.data() + IDEA_KEYSIZE, 8);
    buf[8] = buf[6];
    buf[9] = buf[7];
    cfb_encrypt(*c, buf, buf, CFB_PREFIX_SIZE);
    if (std::fwrite(buf, 1, CFB_PREFIX_SIZE, out) != CFB_PREFIX_SIZE) {
      result = CFB_DAMAGED;
    }
  }
  cfb_resync(*c);
  if (decrypt && result == 0) {
    const unsigned workers = std::min(available_cores(), PARALLEL_MAX_WORKERS);
    if (workers > 1) {
      return decrypt_in_chunks(*c, in, out, to_end, length, workers);
    }
  }
  while (result == 0 && (to_end || length > 0)) {
    // A large file is no reason to keep going once the user asked to stop.
    if (stop_requested()) {
      result = CFB_DAMAGED;
      break;
    }
    const std::size_t want = to_end ? FILE_BLOCK : std::min<std::size_t>(length, FILE_BLOCK);
    const std::size_t got = std::fread(buf, 1, want, in);
    if (got == 0) {
      if (!to_end || std::ferror(in) != 0) {
        result = CFB_DAMAGED;
      }
      break;
    }
    if (decrypt) {
      cfb_decrypt(*c, buf, buf, got);
    } else {
      cfb_encrypt(*c, buf, buf, got);
    }
    if (std::fwrite(buf, 1, got, out) != got) {
      result = CFB_DAMAGED;
    }
    if (!to_end) {
      length -= static_cast<std::uint32_t>(got);
    }
  }
  return result;
}

}  // namespace qex
