#pragma once
// A public ring read as trust maintenance sees it: its keys, user IDs and
// certifications in ring order, each with the trust packet that follows it. Secret keys
// and unreadable packets are passed over up to the next public key packet, together
// with everything that belongs to them; comments and stray trust packets are passed
// over. Both maintenance passes and the trust listing read rings through this, so that
// they see the same items.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "crypto/mpi.h"
#include "keys/keyring.h"

namespace qex {

enum class ring_item_kind {
  KEY,         // a public key packet
  USERID,      // a user ID packet
  SIGNATURE,   // a signature after a user ID: a certification or its revocation
  COMPROMISE,  // a signature before the key's first user ID: a key compromise certificate
};

struct ring_item {
  ring_item_kind kind = ring_item_kind::KEY;
  long position = 0;         // where the packet starts
  std::uint16_t length = 0;  // the packet's bytes, header included (keys only)
  long trust_position = -1;  // where its trust packet starts; -1 when none follows
  std::uint8_t trust = 0;    // that packet's byte
  key_id id{};               // a key's own ID; a signature's signer
  std::uint8_t sig_class = 0;
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};  // user IDs: the text, length-prefixed
};

// Result of ring_walker::next when an item lacks its trust packet.
constexpr int TRUST_PACKET_MISSING = RING_OTHER_TAG;

class ring_walker {
 public:
  // Starts at the stream's position.
  ring_walker(std::FILE* ring, std::string ring_name);

  // 1 with the next item; 0 at the end of the ring; TRUST_PACKET_MISSING when a key,
  // user ID or certification is not followed by its trust packet (a compromise
  // certificate may lack one); another RING_* code for a ring that cannot be read on.
  // Failures are reported first.
  [[nodiscard]] int next(ring_item& item);

  // The integers of the last key item (valid until the next call).
  [[nodiscard]] const unit* n() const noexcept { return m_n.data(); }
  [[nodiscard]] const unit* e() const noexcept { return m_e.data(); }

 private:
  std::FILE* m_ring;
  std::string m_name;
  bool m_skip = true;  // until the first public key packet
  bool m_have_userid = false;
  big_integer m_n{};
  big_integer m_e{};
};

}  // namespace qex
