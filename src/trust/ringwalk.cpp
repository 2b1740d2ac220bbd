#include "trust/ringwalk.h"

#include "base/translate.h"

namespace qex {

ring_walker::ring_walker(std::FILE* ring, std::string ring_name)
    : m_ring(ring), m_name(std::move(ring_name)) {
  // A seek makes the position known to the stream, so that the ftell of every packet
  // below is answered without a system call.
  std::fseek(m_ring, std::ftell(m_ring), SEEK_SET);
}

int ring_walker::next(ring_item& item) {
  for (;;) {
    const long at = std::ftell(m_ring);
    std::uint8_t tag = 0;
    // Integers of different sizes are read into the same arrays: clear them so that no
    // units of an earlier, longer key stay above a shorter one.
    m_n.fill(0);
    m_e.fill(0);
    const int rc = read_ring_packet(m_ring, nullptr, &tag, nullptr, nullptr, item.userid,
                                    m_n.data(), m_e.data(), nullptr, nullptr, nullptr, nullptr,
                                    &item.id, nullptr, &item.sig_class);
    if (rc == RING_END) {
      return 0;
    }
    if (rc == RING_BAD_KEY || rc == RING_UNSUPPORTED) {
      m_skip = true;
      continue;
    }
    if (rc < 0) {
      msgf("\n\aCould not read key from file '%s'.\n", m_name.c_str());
      return rc;
    }
    if (tag == TAG_SECRET_KEY) {
      m_skip = true;
      continue;
    }
    if (tag == TAG_PUBLIC_KEY) {
      m_skip = false;
      m_have_userid = false;
      item.kind = ring_item_kind::KEY;
      item.id = key_id_from_modulus(m_n.data());
      item.length = static_cast<std::uint16_t>(std::ftell(m_ring) - at);
    } else if (m_skip) {
      continue;
    } else if (tag == TAG_USER_ID) {
      m_have_userid = true;
      item.kind = ring_item_kind::USERID;
    } else if (is_signature_tag(tag)) {
      item.kind = m_have_userid ? ring_item_kind::SIGNATURE : ring_item_kind::COMPROMISE;
    } else {
      continue;  // a comment, or a trust packet out of its place
    }
    item.position = at;
    const long trust_at = std::ftell(m_ring);
    const int got = get_trust_packet(m_ring, &item.trust);
    if (got == 0) {
      item.trust_position = trust_at;
      return 1;
    }
    std::fseek(m_ring, trust_at, SEEK_SET);
    item.trust_position = -1;
    item.trust = 0;
    if (item.kind == ring_item_kind::COMPROMISE) {
      return 1;
    }
    msgf("\n\aKey ring '%s' has no trust packet after the packet at byte %ld.\n", m_name.c_str(),
         at);
    return TRUST_PACKET_MISSING;
  }
}

}  // namespace qex
