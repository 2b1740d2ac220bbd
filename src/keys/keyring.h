#pragma once
// Key packets and key ring files. A ring is a bare sequence of packets: each key packet is
// followed (on a public ring) by its owner-trust packet, an optional key compromise
// certificate, and its user IDs, each with a validity trust packet and its certifications
// (each with a trust packet). Secret rings hold secret key packets and user IDs only.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/mpi.h"

namespace qex {

struct cfb_context;

constexpr std::size_t KEYFRAGSIZE = 8;
// The low 64 bits of a modulus, most significant byte first.
using key_id = std::array<std::uint8_t, KEYFRAGSIZE>;

// A user ID in memory: one length byte, then up to 255 bytes of text.
constexpr std::size_t USERID_BUFFER_SIZE = 256;

// Tags of the packets that stand on rings (exact values, length size included).
constexpr std::uint8_t TAG_PUBLIC_KEY = 0x99;
constexpr std::uint8_t TAG_SECRET_KEY = 0x95;
constexpr std::uint8_t TAG_USER_ID = 0xB4;
constexpr std::uint8_t TAG_TRUST = 0xB0;
// A DOS end-of-file byte where a tag is expected ends the ring.
constexpr std::uint8_t RING_EOF_BYTE = 0x1A;
// No ring packet body may be longer.
constexpr std::uint32_t MAX_RING_PACKET = 6199;

// Signature classes that stand on rings.
constexpr std::uint8_t SIG_KEY_COMPROMISE = 0x20;
constexpr std::uint8_t SIG_CERT_REVOKE = 0x30;

// Result codes of read_ring_packet (and skip_ring_packet, get_trust_packet).
constexpr int RING_END = -1;          // end of file (or the 0x1A byte)
constexpr int RING_NOT_PACKET = -2;   // not a ring packet tag
constexpr int RING_BAD_LENGTH = -3;   // bad or over-long length, body past the end of file
constexpr int RING_BAD_KEY = -4;      // malformed or corrupted key or packet contents
constexpr int RING_LOCKED = -5;       // secret part cannot be deciphered (no or wrong pass phrase)
constexpr int RING_UNSUPPORTED = -6;  // unsupported version, algorithm or cipher
constexpr int RING_OTHER_TAG = -7;    // get_trust_packet: another packet follows

constexpr bool is_key_packet_tag(std::uint8_t tag) noexcept {
  return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY;
}
// Any tag of type 2 (signature), whatever its length size; bit 7 is not examined.
constexpr bool is_signature_tag(std::uint8_t tag) noexcept {
  return ((tag >> 2) & 0x1f) == 2;
}
// Any tag of type 14 (comment).
constexpr bool is_comment_tag(std::uint8_t tag) noexcept {
  return ((tag >> 2) & 0x1f) == 14;
}

// The key ID of n (shorter moduli padded with zero bytes in front).
[[nodiscard]] key_id key_id_from_modulus(const unit* n);
// True when all 8 bytes of id are n's low 64 bits.
[[nodiscard]] bool modulus_has_key_id(const key_id& id, const unit* n);
// Writes n's 8-byte key ID to the stream.
void write_key_id(const unit* n, std::FILE* out);
// The text of a key ID: the low 32 bits as 8 upper-case hex digits and a terminating zero
// (data() where a C string is wanted).
using key_id_chars = std::array<char, 9>;
[[nodiscard]] key_id_chars key_id_text(const key_id& id);
[[nodiscard]] key_id_chars modulus_id_text(const unit* n);

// The text of a length-prefixed user ID.
[[nodiscard]] std::string userid_text(const std::uint8_t* userid);
// Stores text (cut to 255 bytes) as a length-prefixed user ID into a 256-byte buffer.
void set_userid(std::uint8_t* userid, const std::string& text);

// Writes the trust packet B0 01 t.
void put_trust_packet(std::FILE* out, std::uint8_t trust);
// 0 with *trust set (trust may be null) for B0 01 t; RING_END when fewer than 3 bytes
// could be read; RING_BAD_LENGTH for B0 with another length, or a first byte that is no
// tag; RING_OTHER_TAG for another packet, the stream then moved back by 3 bytes.
[[nodiscard]] int get_trust_packet(std::FILE* in, std::uint8_t* trust);

// The ring readers below look at the break request before each packet, so that a search
// through a large ring ends soon after the user asked (on_break).
//
// Steps over one packet and stores its tag (0 when none). 0; RING_END; RING_NOT_PACKET;
// RING_BAD_LENGTH (over-long, or a body that runs past the end of the file).
[[nodiscard]] int skip_ring_packet(std::FILE* in, std::uint8_t* tag);

// Reads one ring packet and fills only the outputs given (each may be null): tag, creation
// time, validity days, user ID (256-byte length-prefixed buffer), the key's integers, the
// signer's key ID and signature class, a trust byte. cfb: keyed context to decipher a
// protected secret key, or null. d requested on a secret key reads and checks the secret
// part: p q = n and the checksum (RING_LOCKED when either fails: a wrong pass phrase
// shows there), then that the parts belong together (rsa_secret_key_consistent;
// RING_BAD_KEY after the "Corrupted key" message, for the pass phrase was right). Every field is
// read inside the packet body; the stream is left at the next packet (or at the end of the file).
// Returns 0 or one of the RING_* codes.
[[nodiscard]] int read_ring_packet(std::FILE* in, cfb_context* cfb, std::uint8_t* tag,
                                   std::uint32_t* timestamp, std::uint16_t* validity,
                                   std::uint8_t* userid, unit* n, unit* e, unit* d, unit* p,
                                   unit* q, unit* u, key_id* sig_key_id, std::uint8_t* trust,
                                   std::uint8_t* sig_class);

// Creates (truncates) the file and writes one key with its user ID: a secret key when d is
// given (enciphered under cfb when given), else a public key with the trust packets of a
// new own key. 0, or -1 after a message.
[[nodiscard]] int save_key_to_file(const std::string& name, cfb_context* cfb,
                                   std::uint32_t timestamp, std::uint16_t validity,
                                   const std::uint8_t* userid, const unit* n, const unit* e,
                                   const unit* d, const unit* p, const unit* q, const unit* u);

// For a stream at a key packet: 1 when a key compromise certificate follows it (after its
// optional trust packet), 0 when not, -1 when that place cannot be read or holds an
// over-long signature. Callers treat -1 as revoked. The position is restored.
[[nodiscard]] int key_has_compromise_cert(std::FILE* in);

// The secret part of a key is protected by the 16-bit sum, modulo 65536, of the clear
// bytes of its integers in external form, bit counts included. The two calls below add
// the bytes of the integer they read or write to secret_checksum, which the caller starts
// at 0 for a key's secret part.

// Reads one integer in external form, deciphering its value bytes under cfb when given.
// adjust: the working precision becomes that of the value (at most 8224 bits). The bit
// count, or -1 (short read, too large for the working precision).
[[nodiscard]] int load_mpi_field(unit* x, std::FILE* in, bool adjust, cfb_context* cfb,
                                 std::uint16_t& secret_checksum);
// Writes one integer in external form, enciphering its value bytes under cfb when given.
void store_mpi_field(const unit* x, std::FILE* out, cfb_context* cfb,
                     std::uint16_t& secret_checksum);

}  // namespace qex
