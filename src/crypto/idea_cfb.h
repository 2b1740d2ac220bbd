#pragma once
// IDEA (128-bit key, 64-bit block) in 64-bit cipher feedback mode with our own
// resynchronisation step, and the data stream that starts with a 10-byte random prefix
// carrying two check bytes. Only the encryption direction of the cipher exists: CFB
// decryption runs the cipher forwards too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace qex {

inline constexpr std::size_t IDEA_KEYSIZE = 16;
inline constexpr std::size_t IDEA_BLOCKSIZE = 8;
inline constexpr std::size_t IDEA_SUBKEYS = 52;
// Random prefix ahead of every encrypted data stream: 8 random bytes, then copies of
// bytes 6 and 7 so that a wrong key is noticed before any data is deciphered.
inline constexpr std::size_t CFB_PREFIX_SIZE = 10;
inline constexpr std::size_t CFB_BUFFER_SIZE = 4096;

// A stream in progress. Holds key material: always end it with cfb_wipe (or keep it in
// a wiped<cfb_context>).
struct cfb_context {
  std::uint8_t previous[IDEA_BLOCKSIZE];  // the 8 cipher bytes before the current block
  std::uint8_t feedback[IDEA_BLOCKSIZE];  // current key-stream block, overwritten by cipher
  std::uint16_t subkeys[IDEA_SUBKEYS];
  std::int16_t bytes_left;  // 0 to 8: unused key stream at the end of feedback
};

// Encryption key schedule: subkeys 1-8 are the key's words (most significant byte first),
// every further eight the key rotated left by 25 bits.
void idea_key_schedule(std::span<const std::uint8_t, IDEA_KEYSIZE> key,
                       std::uint16_t (&subkeys)[IDEA_SUBKEYS]);

// One block encryption; in and out may be the same 8 bytes.
void idea_encrypt_block(const std::uint8_t* in, std::uint8_t* out,
                        const std::uint16_t (&subkeys)[IDEA_SUBKEYS]);

// Keys the context; feedback register zero, no key stream left.
void cfb_init(cfb_context& c, std::span<const std::uint8_t, IDEA_KEYSIZE> key);

// Continue the stream over count bytes; in and out may be the same buffer. Any split of
// a stream into calls gives the same bytes, except across a cfb_resync.
void cfb_encrypt(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t count);
void cfb_decrypt(cfb_context& c, const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// The register takes the last 8 cipher bytes in order and the next byte starts a fresh
// block. No effect on a block boundary.
void cfb_resync(cfb_context& c);

// The whole context := zeros.
void cfb_wipe(cfb_context& c) noexcept;

inline constexpr int CFB_WRONG_KEY = -2;  // the prefix check bytes disagree
inline constexpr int CFB_DAMAGED = -3;    // short prefix, failed read or short write

// A length that is not known in advance (a packet that runs to the end of its file).
inline constexpr std::uint32_t CFB_LENGTH_TO_END = 0xFFFFFFFFu;

// Encrypts or deciphers one data stream between open files. key_block: the 16-byte key,
// then the 8 random prefix bytes (used only when encrypting). length counts the bytes
// that follow in the input: when encrypting, the plain text after the prefix to be
// written; when deciphering, the stream including its prefix. With CFB_LENGTH_TO_END the
// input is read to its end. 0; CFB_WRONG_KEY without deciphering any data; CFB_DAMAGED.
// The prefix is never written out when deciphering. A break request ends the run
// between blocks (on_break), or on a worker thread ends the stream there with
// CFB_DAMAGED (stop_requested); the context and buffer are wiped on the way out.
[[nodiscard]] int cfb_crypt_file(std::span<const std::uint8_t, 24> key_block, bool decrypt,
                                 std::FILE* in, std::FILE* out, std::uint32_t length);

// The ways of running many independent blocks at once (CFB decryption, where every
// key-stream block comes from cipher text already read). All give the same bytes.
enum class idea_kernel { single, interleaved4, avx2 };

// Whether the processor can run the kernel.
[[nodiscard]] bool idea_kernel_available(idea_kernel k) noexcept;

// Chooses the kernel cfb_decrypt uses (tests and benchmarks compare them); returns the
// previous one. At start the fastest available one is in use.
idea_kernel idea_use_kernel(idea_kernel k) noexcept;

// Encrypts count consecutive 8-byte blocks independently with the chosen kernel.
void idea_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                         const std::uint16_t (&subkeys)[IDEA_SUBKEYS]);

}  // namespace qex
