/*
 * Computes MD5 digests of memory, streams and files. A context is initialised, fed any number of
 * times and finished; the hashing paths all end in one inlined compression template, which takes
 * its sixteen message words through a callable, so that raw bytes and ready-made words share the
 * same rounds. The bit count in the context doubles as the fill level of its buffer, so nothing
 * else records how many bytes are waiting. The stream and file functions leave the context open,
 * and the caller finishes it.
 */
#include "crypto/md5.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/raii.h"
#include "platform/signals.h"

namespace qex {

namespace {

// The helpers below either copy bytes unchanged or reverse them, which is correct only for these
// two byte orders.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// Goes through memcpy because p may have any alignment: compress_blocks points it straight into
// the caller's data.
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, 4);
}

// The four round steps. The round-2 function (b & d) | (c & ~d) is written as a sum of
// its two disjoint halves, so that both can be added into a independently of each other
// instead of waiting for the OR; this shortens the dependency chain that bounds MD5.
#define QEX_MD5_F(a, b, c, d, x, s, k)          \
  a += (x) + (k) + ((d) ^ ((b) & ((c) ^ (d)))); \
  a = std::rotl(a, s) + (b)
// These macros expand to several statements without braces, so each use must stand as a statement
// of its own, not as the body of an unbraced if.
#define QEX_MD5_G(a, b, c, d, x, s, k) \
  a += (x) + (k) + (~(d) & (c));       \
  a += ((d) & (b));                    \
  a = std::rotl(a, s) + (b)
#define QEX_MD5_H(a, b, c, d, x, s, k) \
  a += (x) + (k) + ((b) ^ (c) ^ (d));  \
  a = std::rotl(a, s) + (b)
#define QEX_MD5_I(a, b, c, d, x, s, k)   \
  a += (x) + (k) + ((c) ^ ((b) | ~(d))); \
  a = std::rotl(a, s) + (b)

// One compression; W yields message word i of the block.
template <class Words>
inline __attribute__((always_inline)) void compress(std::uint32_t& sa, std::uint32_t& sb,
                                                    std::uint32_t& sc, std::uint32_t& sd,
                                                    const Words& W) noexcept {
  // Works on copies because the incoming chaining words are needed again for the additions at the
  // end.
  std::uint32_t a = sa;
  std::uint32_t b = sb;
  std::uint32_t c = sc;
  std::uint32_t d = sd;
  const std::uint32_t x0 = W(0), x1 = W(1), x2 = W(2), x3 = W(3), x4 = W(4), x5 = W(5), x6 = W(6),
                      x7 = W(7), x8 = W(8), x9 = W(9), x10 = W(10), x11 = W(11), x12 = W(12),
                      x13 = W(13), x14 = W(14), x15 = W(15);

  // The arguments rotate by one place per step, (a,b,c,d), (d,a,b,c) and so on, which renames the
  // variables instead of moving their values; after four steps the names line up again.
  QEX_MD5_F(a, b, c, d, x0, 7, 0xd76aa478u);
  QEX_MD5_F(d, a, b, c, x1, 12, 0xe8c7b756u);
  QEX_MD5_F(c, d, a, b, x2, 17, 0x242070dbu);
  QEX_MD5_F(b, c, d, a, x3, 22, 0xc1bdceeeu);
  QEX_MD5_F(a, b, c, d, x4, 7, 0xf57c0fafu);
  QEX_MD5_F(d, a, b, c, x5, 12, 0x4787c62au);
  QEX_MD5_F(c, d, a, b, x6, 17, 0xa8304613u);
  QEX_MD5_F(b, c, d, a, x7, 22, 0xfd469501u);
  QEX_MD5_F(a, b, c, d, x8, 7, 0x698098d8u);
  QEX_MD5_F(d, a, b, c, x9, 12, 0x8b44f7afu);
  QEX_MD5_F(c, d, a, b, x10, 17, 0xffff5bb1u);
  QEX_MD5_F(b, c, d, a, x11, 22, 0x895cd7beu);
  QEX_MD5_F(a, b, c, d, x12, 7, 0x6b901122u);
  QEX_MD5_F(d, a, b, c, x13, 12, 0xfd987193u);
  QEX_MD5_F(c, d, a, b, x14, 17, 0xa679438eu);
  QEX_MD5_F(b, c, d, a, x15, 22, 0x49b40821u);

  // Step i of this round, from 0, takes word (5i + 1) mod 16: step 3 gives 16 mod 16, so x0.
  QEX_MD5_G(a, b, c, d, x1, 5, 0xf61e2562u);
  QEX_MD5_G(d, a, b, c, x6, 9, 0xc040b340u);
  QEX_MD5_G(c, d, a, b, x11, 14, 0x265e5a51u);
  QEX_MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aau);
  QEX_MD5_G(a, b, c, d, x5, 5, 0xd62f105du);
  QEX_MD5_G(d, a, b, c, x10, 9, 0x02441453u);
  QEX_MD5_G(c, d, a, b, x15, 14, 0xd8a1e681u);
  QEX_MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8u);
  QEX_MD5_G(a, b, c, d, x9, 5, 0x21e1cde6u);
  QEX_MD5_G(d, a, b, c, x14, 9, 0xc33707d6u);
  QEX_MD5_G(c, d, a, b, x3, 14, 0xf4d50d87u);
  QEX_MD5_G(b, c, d, a, x8, 20, 0x455a14edu);
  QEX_MD5_G(a, b, c, d, x13, 5, 0xa9e3e905u);
  QEX_MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8u);
  QEX_MD5_G(c, d, a, b, x7, 14, 0x676f02d9u);
  QEX_MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8au);

  // Here step i takes word (3i + 5) mod 16: step 4 gives 17 mod 16, so x1.
  QEX_MD5_H(a, b, c, d, x5, 4, 0xfffa3942u);
  QEX_MD5_H(d, a, b, c, x8, 11, 0x8771f681u);
  QEX_MD5_H(c, d, a, b, x11, 16, 0x6d9d6122u);
  QEX_MD5_H(b, c, d, a, x14, 23, 0xfde5380cu);
  QEX_MD5_H(a, b, c, d, x1, 4, 0xa4beea44u);
  QEX_MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9u);
  QEX_MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60u);
  QEX_MD5_H(b, c, d, a, x10, 23, 0xbebfbc70u);
  QEX_MD5_H(a, b, c, d, x13, 4, 0x289b7ec6u);
  QEX_MD5_H(d, a, b, c, x0, 11, 0xeaa127fau);
  QEX_MD5_H(c, d, a, b, x3, 16, 0xd4ef3085u);
  QEX_MD5_H(b, c, d, a, x6, 23, 0x04881d05u);
  QEX_MD5_H(a, b, c, d, x9, 4, 0xd9d4d039u);
  QEX_MD5_H(d, a, b, c, x12, 11, 0xe6db99e5u);
  QEX_MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8u);
  QEX_MD5_H(b, c, d, a, x2, 23, 0xc4ac5665u);

  // Here step i takes word 7i mod 16: step 3 gives 21 mod 16, so x5.
  QEX_MD5_I(a, b, c, d, x0, 6, 0xf4292244u);
  QEX_MD5_I(d, a, b, c, x7, 10, 0x432aff97u);
  QEX_MD5_I(c, d, a, b, x14, 15, 0xab9423a7u);
  QEX_MD5_I(b, c, d, a, x5, 21, 0xfc93a039u);
  QEX_MD5_I(a, b, c, d, x12, 6, 0x655b59c3u);
  QEX_MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92u);
  QEX_MD5_I(c, d, a, b, x10, 15, 0xffeff47du);
  QEX_MD5_I(b, c, d, a, x1, 21, 0x85845dd1u);
  QEX_MD5_I(a, b, c, d, x8, 6, 0x6fa87e4fu);
  QEX_MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0u);
  QEX_MD5_I(c, d, a, b, x6, 15, 0xa3014314u);
  QEX_MD5_I(b, c, d, a, x13, 21, 0x4e0811a1u);
  QEX_MD5_I(a, b, c, d, x4, 6, 0xf7537e82u);
  QEX_MD5_I(d, a, b, c, x11, 10, 0xbd3af235u);
  QEX_MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bbu);
  QEX_MD5_I(b, c, d, a, x9, 21, 0xeb86d391u);

  // Adding the old chaining words keeps the compression from being undone by running the steps
  // backwards.
  sa += a;
  sb += b;
  sc += c;
  sd += d;
}

#undef QEX_MD5_F
#undef QEX_MD5_G
#undef QEX_MD5_H
#undef QEX_MD5_I

// Compresses count whole blocks of bytes, keeping the chaining words in registers.
void compress_blocks(std::uint32_t state[4], const std::uint8_t* p, std::size_t count) noexcept {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  for (; count != 0; --count, p += MD5_BLOCK_SIZE) {
    compress(a, b, c, d, [p](int i) { return load_le32(p + 4 * i); });
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// Files are read in pieces of this size: large enough that the reads cost little beside
// the digest (reads this large bypass the stream buffer), small enough that a file is
// never held in memory.
constexpr std::size_t READ_PIECE = 64 * 1024;

}  // namespace

void md5_init(md5_context& ctx) {
  ctx.state[0] = 0x67452301u;
  ctx.state[1] = 0xefcdab89u;
  ctx.state[2] = 0x98badcfeu;
  ctx.state[3] = 0x10325476u;
  ctx.bits[0] = 0;
  ctx.bits[1] = 0;
}

// The words are used as they are, without load_le32, and no length or padding is involved.
void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]) {
  compress(state[0], state[1], state[2], state[3], [block](int i) { return block[i]; });
}

void md5_update(md5_context& ctx, const void* data, std::size_t count) {
  if (count == 0) {
    return;  // data may then be null
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  // Must be read before the count is advanced. The low word is enough, since a block is 512 bits
  // and 2^32 is a multiple of that: after 70 bytes, 560 >> 3 is 70, and 70 & 0x3f leaves 6
  // waiting.
  std::size_t have = (ctx.bits[0] >> 3) & 0x3f;

  // The sum is formed in 64 bits so that a carry reaches the high word: 0xfffffff8 bits plus one
  // byte gives low word 0 and high word 1.
  const std::uint64_t total =
      ((std::uint64_t{ctx.bits[1]} << 32) | ctx.bits[0]) + (static_cast<std::uint64_t>(count) << 3);
  ctx.bits[0] = static_cast<std::uint32_t>(total);
  ctx.bits[1] = static_cast<std::uint32_t>(total >> 32);

  if (have != 0) {
    const std::size_t room = MD5_BLOCK_SIZE - have;
    // With 60 bytes waiting, room is 4. An input of exactly 4 bytes fails this test and is
    // compressed at once, so the buffer is never left full, and md5_final can count on a free byte
    // for its 0x80.
    if (count < room) {
      std::memcpy(ctx.buffer + have, in, count);
      return;
    }
    std::memcpy(ctx.buffer + have, in, room);
    compress_blocks(ctx.state, ctx.buffer, 1);
    in += room;
    count -= room;
  }
  // Whole blocks are compressed straight from the caller's bytes; the results are the
  // same as passing each block through the buffer first.
  const std::size_t blocks = count / MD5_BLOCK_SIZE;
  // With fewer than 64 bytes left, blocks is 0 and the state passes through unchanged.
  compress_blocks(ctx.state, in, blocks);
  in += blocks * MD5_BLOCK_SIZE;
  count -= blocks * MD5_BLOCK_SIZE;
  if (count != 0) {
    std::memcpy(ctx.buffer, in, count);
  }
}

void md5_final(std::uint8_t* digest, md5_context& ctx) {
  std::size_t have = (ctx.bits[0] >> 3) & 0x3f;
  ctx.buffer[have++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes waiting, the marker makes 56 and
  // everything fits in one block; with 56 it makes 57, only 7 remain, and an extra block is
  // needed.
  if (MD5_BLOCK_SIZE - have < 8) {
    std::memset(ctx.buffer + have, 0, MD5_BLOCK_SIZE - have);
    compress_blocks(ctx.state, ctx.buffer, 1);
    have = 0;
  }
  // have is at most 56 here, so the subtraction cannot wrap.
  std::memset(ctx.buffer + have, 0, 56 - have);
  store_le32(ctx.buffer + 56, ctx.bits[0]);
  store_le32(ctx.buffer + 60, ctx.bits[1]);
  compress_blocks(ctx.state, ctx.buffer, 1);
  for (int i = 0; i < 4; ++i) {
    store_le32(digest + 4 * i, ctx.state[i]);
  }
  wipe(&ctx, sizeof ctx);
}

void md5_of_stream(md5_context& ctx, std::FILE* in) {
  md5_init(ctx);
  wiped<std::uint8_t[READ_PIECE]> piece;
  for (;;) {
    // A large file is no reason to keep going once the user asked to stop.
    if (stop_requested()) {
      return;
    }
    // Only a read of zero bytes ends the loop; a short piece is digested and another read follows.
    const std::size_t n = std::fread(*piece, 1, READ_PIECE, in);
    if (n == 0) {
      return;
    }
    md5_update(ctx, *piece, n);
  }
}

int md5_of_stream_prefix(md5_context& ctx, std::FILE* in, std::uint64_t limit) {
  md5_init(ctx);
  wiped<std::uint8_t[READ_PIECE]> piece;
  for (;;) {
    if (stop_requested()) {
      return 0;
    }
    // Compared in 64 bits before the cast, so a large limit is not truncated. A limit of 100000
    // asks for 65536 bytes, then 34464.
    const std::size_t want = limit < READ_PIECE ? static_cast<std::size_t>(limit) : READ_PIECE;
    const std::size_t n = want == 0 ? 0 : std::fread(*piece, 1, want, in);
    md5_update(ctx, *piece, n);
    limit -= n;
    // A short piece means that the limit or the stream ran out. With a limit of 131072 both pieces
    // are full, so a third pass with want 0 ends the loop without reading.
    if (n < READ_PIECE) {
      return 0;
    }
  }
}

int md5_of_file(md5_context& ctx, const char* name) {
  // Opened before md5_of_stream resets the context, so a failed open leaves an earlier digest in
  // ctx intact.
  file_ptr f(std::fopen(name, "rb"));
  if (!f) {
    return MD5_FILE_UNREADABLE;
  }
  md5_of_stream(ctx, f.get());
  return 0;
}

void md5_update_and_finish(md5_context& ctx, const void* data, std::size_t count,
                           std::uint8_t* digest) {
  md5_update(ctx, data, count);
  // With a null digest the context stays open, so further calls can add data before a final one
  // closes it.
  if (digest != nullptr) {
    md5_final(digest, ctx);
  }
}

}  // namespace qex
