#pragma once
// MD5 message digests (RFC 1321): the digest of messages, keys and pass phrases, file and
// stream digests for the signing and checking operations, and the bare compression
// function, which the random pool uses as a keyed mixing function.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qex {

inline constexpr std::size_t MD5_DIGEST_SIZE = 16;
inline constexpr std::size_t MD5_BLOCK_SIZE = 64;

// Owned by the caller. The number of bytes waiting in buffer is (bits / 8) mod 64.
struct md5_context {
  std::uint32_t state[4];   // chaining words A, B, C, D
  std::uint32_t bits[2];    // message length in bits mod 2^64, low word first
  std::uint8_t buffer[64];  // the current incomplete block
};

// Starts a digest: the initial chaining words, no bits yet.
void md5_init(md5_context& ctx);

// Adds count bytes (any count, 0 included).
void md5_update(md5_context& ctx, const void* data, std::size_t count);

// Pads, writes the 16-byte digest (A, B, C, D, each least significant byte first) and
// wipes the context. The context needs md5_init before it is used again.
void md5_final(std::uint8_t* digest, md5_context& ctx);

// One compression of a block of sixteen words (already in host order) into state.
void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]);

// md5_init, then the stream's bytes from its current position to its end, read in
// pieces of up to 1024 bytes. A read error ends the digest like the end of the file.
// The context is left open for more input. Here and in md5_of_stream_prefix a break
// request ends the run between pieces (on_break); on a worker thread the digest stops
// there instead, unfinished (stop_requested).
void md5_of_stream(md5_context& ctx, std::FILE* in);

// md5_init, then at most limit bytes of the stream (fewer when the stream ends first).
// Returns 0. The context is left open.
[[nodiscard]] int md5_of_stream_prefix(md5_context& ctx, std::FILE* in, std::uint64_t limit);

// md5_of_stream over the named file, opened in binary. 0 with the context left open, or
// MD5_FILE_UNREADABLE when the file cannot be opened (the context is then untouched;
// nothing is printed, the caller reports it).
inline constexpr int MD5_FILE_UNREADABLE = -1;
[[nodiscard]] int md5_of_file(md5_context& ctx, const char* name);

// md5_update; then, when digest is not null, md5_final into it (the context is wiped).
void md5_update_and_finish(md5_context& ctx, const void* data, std::size_t count,
                           std::uint8_t* digest);

}  // namespace qex
