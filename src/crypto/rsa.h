#pragma once
// RSA blocks: a session key padded with non-zero random bytes and enciphered with a
// public key (block type 2), an MD5 digest behind its DigestInfo prefix signed with a
// secret key (block type 1), and the opening of both, older layouts included.
//
// All four work at the caller's working precision, which must hold n. The secret-key
// operations go through the Chinese remainder theorem with dp and dq computed afresh
// and wiped; every temporary is wiped on every path. Nothing is printed.
//
// A secret-key operation never works on its input as given: the input is multiplied by
// r^e for a fresh random r from the system's source (fresh_random_bytes: no keystrokes,
// no seed file), and the result by r^-1, so that neither the time taken nor a fault
// relates to the value. The result is then raised to e and must give the input back;
// one that does not (a damaged key, a fault in the computation) is never released,
// since it would give away p through gcd(s^e - m, n).

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/mpi.h"

namespace qex {

inline constexpr int RSA_EXP_FAILED = -1;
inline constexpr int RSA_DATA_TOO_LONG = -4;
inline constexpr int RSA_PREFIX_MISMATCH = -7;
inline constexpr int RSA_BAD_BLOCK = -9;
inline constexpr int RSA_CHECK_FAILED = -10;  // the secret-key result failed its check under e

// Padding bytes an encryption block must carry to be opened: fewer leave too few
// unknown bytes for the block to count as made by a sender.
inline constexpr std::size_t RSA_MIN_PADDING = 8;

// The DER prefix of an MD5 DigestInfo that precedes the digest in a signature block.
inline constexpr std::uint8_t MD5_DIGEST_INFO_PREFIX[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08,
                                                            0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                                            0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// out := (00 02 random-non-zero... 00 data)^e mod n. 0; -4 when fewer than one padding
// byte fits; -1 when the exponentiation fails (out is then 1).
[[nodiscard]] int rsa_encrypt_block(unit* out, const std::uint8_t* data, std::size_t length,
                                    const unit* e, const unit* n);

// out := (00 01 FF... 00 prefix data)^d mod n by CRT, blinded and checked under e. 0; -4
// when the block does not fit (fewer than 0 bytes FF); -1 when the exponentiation fails;
// -10 when the result fails its check (out is 1 on every failure).
[[nodiscard]] int rsa_sign_block(unit* out, const std::uint8_t* data, std::size_t length,
                                 const unit* e, const unit* d, const unit* p, const unit* q,
                                 const unit* u, const unit* n);

// Opens a signature block with the public key and copies its data to out. Returns the
// data length; -1 when the exponentiation fails (in not below n, for instance); -7 when
// the digest prefix differs; -9 for a malformed block, also when the data would not fit
// in out.
[[nodiscard]] int rsa_recover_block(std::span<std::uint8_t> out, const unit* in, const unit* e,
                                    const unit* n);

// Opens an encryption block with the secret key (blinded and checked under e) and copies
// its data to out. Returns the data length (at least 1); -1 when the exponentiation
// fails (in not below n, for instance); -10 when the result fails its check; -9 for a
// malformed block: neither layout, fewer than RSA_MIN_PADDING padding bytes, or data
// that would not fit in out. Nothing is copied out on failure.
[[nodiscard]] int rsa_decrypt_block(std::span<std::uint8_t> out, const unit* in, const unit* e,
                                    const unit* d, const unit* p, const unit* q, const unit* u,
                                    const unit* n);

// true when the secret parts of a key belong together: p and q above 1, u p = 1 (mod q),
// e d = 1 (mod p - 1) and (mod q - 1). (That p q = n is for the caller to have checked.)
// A key that fails gives wrong results in the Chinese remainder step.
[[nodiscard]] bool rsa_secret_key_consistent(const unit* e, const unit* d, const unit* p,
                                             const unit* q, const unit* u);

// Where rsa_encrypt_block takes its padding bytes (a drawn 0 is thrown away and drawn
// again). The default is the cipher-based generator; tests substitute their own.
using rsa_pad_byte_source = std::uint8_t (*)();
void set_rsa_pad_byte_source(rsa_pad_byte_source source);  // nullptr: strong_rand_byte

}  // namespace qex
