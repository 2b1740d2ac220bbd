#pragma once
// RSA blocks: a session key padded with non-zero random bytes and enciphered with a
// public key (block type 2), an MD5 digest behind its DigestInfo prefix signed with a
// secret key (block type 1), and the opening of both, older layouts included.
//
// All four work at the caller's working precision, which must hold n. The secret-key
// operations go through the Chinese remainder theorem with dp and dq computed afresh
// and wiped; every temporary is wiped on every path. Nothing is printed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/mpi.h"

namespace qex {

inline constexpr int RSA_EXP_FAILED = -1;
inline constexpr int RSA_DATA_TOO_LONG = -4;
inline constexpr int RSA_PREFIX_MISMATCH = -7;
inline constexpr int RSA_BAD_BLOCK = -9;

// The DER prefix of an MD5 DigestInfo that precedes the digest in a signature block.
inline constexpr std::uint8_t MD5_DIGEST_INFO_PREFIX[18] = {
    0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// out := (00 02 random-non-zero... 00 data)^e mod n. 0; -4 when fewer than one padding
// byte fits; -1 when the exponentiation fails (out is then 1).
[[nodiscard]] int rsa_encrypt_block(unit* out, const std::uint8_t* data, std::size_t length,
                                    const unit* e, const unit* n);

// out := (00 01 FF... 00 prefix data)^d mod n by CRT. 0; -4 when the block does not fit
// (fewer than 0 bytes FF); -1 when the exponentiation fails (out is then 1).
[[nodiscard]] int rsa_sign_block(unit* out, const std::uint8_t* data, std::size_t length,
                                 const unit* d, const unit* p, const unit* q, const unit* u,
                                 const unit* n);

// Opens a signature block with the public key and copies its data to out. Returns the
// data length; -1 when the exponentiation fails (in not below n, for instance); -7 when
// the digest prefix differs; -9 for a malformed block, also when the data would not fit
// in out.
[[nodiscard]] int rsa_recover_block(std::span<std::uint8_t> out, const unit* in, const unit* e,
                                    const unit* n);

// Opens an encryption block with the secret key and copies its data to out. Returns the
// data length (at least 1); -1 when the exponentiation fails; -9 for a malformed block,
// also when the data would not fit in out.
[[nodiscard]] int rsa_decrypt_block(std::span<std::uint8_t> out, const unit* in, const unit* d,
                                    const unit* p, const unit* q, const unit* u,
                                    const unit* n);

// Where rsa_encrypt_block takes its padding bytes (a drawn 0 is thrown away and drawn
// again). The default is the cipher-based generator; tests substitute their own.
using rsa_pad_byte_source = std::uint8_t (*)();
void set_rsa_pad_byte_source(rsa_pad_byte_source source);  // nullptr: strong_rand_byte

}  // namespace qex
