#pragma once
// Signing: digests a file, unlocks the user's secret key and writes a signature packet
// with the data in a literal packet, with the input message as it stands (nesting), or
// alone (a separate signature, also used for clear-signing).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "message/stage_files.h"

namespace qex {

// Signature classes of message signatures.
inline constexpr std::uint8_t SIG_CLASS_BINARY = 0x00;
inline constexpr std::uint8_t SIG_CLASS_TEXT = 0x01;

// Room for the largest signature packet: 24 bytes and an 8224-bit integer.
inline constexpr std::size_t MAX_SIGNATURE_PACKET = 24 + 2 * max_units;

// Finishes ctx (already fed with the signed material) with the class and the current
// time, signs the digest with the secret key n, e, d, p, q, u and lays out the
// signature packet in out. The digest also seeds the next session key. Returns the
// packet length (24 + the integer's byte length), or a negative code after a message
// (-1 for a key under 256 bits or an unset clock, -4 for a key too short for the
// padded digest, -10 for a signature that does not check under e: nothing is laid out).
[[nodiscard]] int make_signature_packet(std::span<std::uint8_t, MAX_SIGNATURE_PACKET> out,
                                        md5_context& ctx, std::uint8_t sig_class, const unit* n,
                                        const unit* e, const unit* d, const unit* p, const unit* q,
                                        const unit* u);

// Signs in (from its position to its end; the stream is read twice) into out at its
// position with the secret key selected by user_id (null or empty: the first key of the
// secret ring). mode is 'b' or 't' (in then already holds canonical text); literal_name
// may be null. Data to attach (not detached) that does not fit its 32-bit length is
// refused before the key is unlocked. 0, or -1 after a message.
[[nodiscard]] int signfile(bool nest, bool detached, const char* user_id, std::FILE* in,
                           std::FILE* out, char mode, const char* literal_name);
// signfile from the file infile into the file outfile (see message/stage_files.h), which
// is created only once the signature exists.
[[nodiscard]] int signfile(bool nest, bool detached, const char* user_id, const std::string& infile,
                           const std::string& outfile, char mode, const char* literal_name);
[[nodiscard]] int signfile(bool nest, bool detached, const char* user_id, const stage_streams& s,
                           char mode, const char* literal_name);

}  // namespace qex
