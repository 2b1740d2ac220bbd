#include "keycmd/keygroup.h"

#include <array>

#include "base/byte_order.h"
#include "base/translate.h"

namespace qex {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 4096;

// The time of a signature packet (after version, digested length and class), or 0 when
// the packet carries none.
std::uint32_t signature_time(std::FILE* f, long position, std::uint8_t tag, std::uint32_t length) {
  const long header = 1 + (1L << (tag & 3));
  std::uint8_t fields[7] = {};
  const long saved = std::ftell(f);
  std::uint32_t time = 0;
  if (static_cast<long>(length) - header >= 7 && std::fseek(f, position + header, SEEK_SET) == 0 &&
      std::fread(fields, 1, sizeof fields, f) == sizeof fields && fields[1] >= 5) {
    time = get_be32(fields + 3);
  }
  std::fseek(f, saved, SEEK_SET);
  return time;
}

}  // namespace

const group_item* key_group::key_trust() const {
  return !items.empty() && items.front().tag == TAG_TRUST ? &items.front() : nullptr;
}

std::size_t key_group::after_key_trust() const {
  return key_trust() != nullptr ? 1 : 0;
}

bool key_group::revoked() const {
  const std::size_t at = after_key_trust();
  return at < items.size() && is_signature_tag(items[at].tag);
}

std::size_t key_group::userid_count() const {
  std::size_t count = 0;
  for (const group_item& item : items) {
    count += item.tag == TAG_USER_ID ? 1 : 0;
  }
  return count;
}

long key_group::userid_share_end(std::size_t index) const {
  for (std::size_t i = index + 1; i < items.size(); ++i) {
    if (items[i].tag == TAG_USER_ID) {
      return items[i].position;
    }
  }
  return end;
}

std::size_t key_group::find_userid(const std::string& text) const {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].tag == TAG_USER_ID && items[i].userid == text) {
      return i;
    }
  }
  return items.size();
}

int read_key_group(std::FILE* f, const std::string& name, key_group& group, unit* n, unit* e) {
  group = key_group{};
  big_integer local_n{};
  big_integer local_e{};
  bool have_key = false;
  // A seek makes the position known to the stream, so that each ftell is cheap.
  std::fseek(f, std::ftell(f), SEEK_SET);
  for (;;) {
    const long at = std::ftell(f);
    group_item item;
    std::uint8_t uid[USERID_BUFFER_SIZE] = {};
    local_n.fill(0);
    local_e.fill(0);
    const int rc = read_ring_packet(f, nullptr, &item.tag, nullptr, nullptr, uid, local_n.data(),
                                    local_e.data(), nullptr, nullptr, nullptr, nullptr,
                                    &item.signer, &item.trust, &item.sig_class);
    if (rc == RING_END) {
      if (!have_key) {
        return RING_END;
      }
      // The group ends where the ring does: before a 0x1A end mark, which stays the end
      // of the ring (what lies after it is no part of the ring).
      std::fseek(f, at, SEEK_SET);
      group.end = at;
      return 0;
    }
    if (rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) {
      msgf("\n\aCould not read key from file '%s'.\n", name.c_str());
      return rc;
    }
    const long next = std::ftell(f);
    if (is_key_packet_tag(item.tag)) {
      if (have_key) {
        std::fseek(f, at, SEEK_SET);
        group.end = at;
        return 0;
      }
      have_key = true;
      group.position = at;
      group.key_length = static_cast<std::uint16_t>(next - at);
      group.tag = item.tag;
      group.status = rc;
      if (rc == 0) {
        group.id = key_id_from_modulus(local_n.data());
        if (n != nullptr) {
          std::copy(local_n.begin(), local_n.end(), n);
        }
        if (e != nullptr) {
          std::copy(local_e.begin(), local_e.end(), e);
        }
      }
      continue;
    }
    if (!have_key) {
      continue;
    }
    item.position = at;
    item.length = static_cast<std::uint32_t>(next - at);
    item.status = rc;
    if (item.tag == TAG_USER_ID) {
      item.userid = userid_text(uid);
    } else if (is_signature_tag(item.tag) && rc == 0) {
      item.sig_time = signature_time(f, at, item.tag, item.length);
    }
    group.items.push_back(std::move(item));
  }
}

int read_key_group_at(const std::string& name, long position, key_group& group) {
  // The ring may be a secret ring with keys stored in clear: its bytes pass through a
  // buffer that is cleared, declared before the stream that uses it.
  wiped<std::array<char, READ_BUFFER_SIZE>> buffer;
  file_ptr f(std::fopen(name.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", name.c_str());
    return -1;
  }
  std::setvbuf(f.get(), buffer->data(), _IOFBF, buffer->size());
  if (std::fseek(f.get(), position, SEEK_SET) != 0) {
    return -1;
  }
  return read_key_group(f.get(), name, group);
}

bool read_bytes_at(std::FILE* f, long position, std::uint32_t length,
                   secure_vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + length);
  if (std::fseek(f, position, SEEK_SET) != 0 ||
      std::fread(out.data() + start, 1, length, f) != length) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace qex
