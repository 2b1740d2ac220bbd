#pragma once
// One key of a ring or key file as the key commands take it apart: the key packet and
// every packet after it up to the next key packet (its trust packet, a compromise
// certificate, its user IDs with their trust packets and certifications), each with its
// place in the file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/raii.h"
#include "crypto/mpi.h"
#include "keys/keyring.h"

namespace qex {

// A packet after a key packet.
struct group_item {
  long position = 0;
  std::uint32_t length = 0;  // header included
  std::uint8_t tag = 0;
  int status = 0;      // read_ring_packet's result: 0, RING_BAD_KEY or RING_UNSUPPORTED
  std::string userid;  // user ID packets: the text
  key_id signer{};     // signature packets (readable ones)
  std::uint8_t sig_class = 0;
  std::uint32_t sig_time = 0;
  std::uint8_t trust = 0;  // trust packets
};

struct key_group {
  long position = 0;             // of the key packet
  long end = 0;                  // where the next key packet (or the end of the file) is
  std::uint16_t key_length = 0;  // of the key packet, header included
  std::uint8_t tag = 0;          // TAG_PUBLIC_KEY or TAG_SECRET_KEY
  int status = 0;                // the key packet's read result
  key_id id{};                   // valid when status is 0
  std::vector<group_item> items;

  // The key's owner-trust packet (right after the key packet), or null.
  [[nodiscard]] const group_item* key_trust() const;
  // The index of the first item after the key packet and its trust packet.
  [[nodiscard]] std::size_t after_key_trust() const;
  // True when a signature stands right after the key packet and its trust packet: a key
  // compromise certificate.
  [[nodiscard]] bool revoked() const;
  // The number of user ID packets.
  [[nodiscard]] std::size_t userid_count() const;
  // The end of the share of the user ID item at index: the next user ID, the end of the
  // group.
  [[nodiscard]] long userid_share_end(std::size_t index) const;
  // The index of the first user ID item with exactly this text, or items.size().
  [[nodiscard]] std::size_t find_userid(const std::string& text) const;
};

// Reads the key group that starts at the first key packet from the stream's position on
// (other packets before it are passed over). n and e (may be null) receive the key's
// integers. 0 with the group, the stream then at the next key packet or the end; RING_END
// when no key packet follows; another RING_* code, after "Could not read key from file
// '%s'." with name, when a packet cannot be read (not a ring packet, bad length).
[[nodiscard]] int read_key_group(std::FILE* f, const std::string& name, key_group& group,
                                 unit* n = nullptr, unit* e = nullptr);

// The key group whose key packet is at position in the named file. 0, or as above (-1
// also when the file cannot be opened, after "Can't open key ring file").
[[nodiscard]] int read_key_group_at(const std::string& name, long position, key_group& group);

// Appends length bytes of the file from position to out. false when the file ends early.
[[nodiscard]] bool read_bytes_at(std::FILE* f, long position, std::uint32_t length,
                                 secure_vector<std::uint8_t>& out);

}  // namespace qex
