#pragma once
// What the key-side targets hold a ring to after a command that may rewrite it: the ring
// is either the one from before (or that one with trust bytes changed in their places),
// or a complete new ring that replaced it, the ring from before then in its ".bak" file.
// A ring that was whole before (every packet readable to its end) is whole after. Each
// check that fails stops the run (abort, so that the fuzzer keeps the input).

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/raii.h"
#include "fuzz_home.h"
#include "keys/keyring.h"
#include "keys/packet.h"

namespace qex::fuzz {

using bytes = std::vector<std::uint8_t>;

// A packet of a ring as it stands: where it starts, its tag, its length with the header.
struct ring_piece {
  std::size_t position = 0;
  std::uint8_t tag = 0;
  std::size_t length = 0;
};

// The packets of a ring up to the first that is no ring packet or cannot be framed (or a
// 0x1A byte where a tag would be).
inline std::vector<ring_piece> ring_pieces(const bytes& ring) {
  std::vector<ring_piece> pieces;
  std::size_t at = 0;
  while (at < ring.size()) {
    const std::uint8_t tag = ring[at];
    if (tag == RING_EOF_BYTE) {
      break;
    }
    // As the ring readers take them: a signature or comment tag whatever its bit 7.
    const bool ring_tag = is_key_packet_tag(tag) || tag == TAG_USER_ID || tag == TAG_TRUST ||
                          is_signature_tag(tag) || is_comment_tag(tag);
    if (!ring_tag || length_form(tag) == LENGTH_NONE) {
      break;
    }
    const std::size_t field = std::size_t{1} << length_form(tag);
    if (at + 1 + field > ring.size()) {
      break;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < field; ++i) {
      length = length << 8 | ring[at + 1 + i];
    }
    if (length > MAX_RING_PACKET || at + 1 + field + length > ring.size()) {
      break;
    }
    pieces.push_back({at, tag, 1 + field + length});
    at += 1 + field + length;
  }
  return pieces;
}

// True when the ring reader itself takes every packet of the file, to its end.
inline bool reads_whole(const std::string& name) {
  file_ptr f(std::fopen(name.c_str(), "rb"));
  if (!f) {
    return false;
  }
  for (;;) {
    std::uint8_t tag = 0;
    const int rc = skip_ring_packet(f.get(), &tag);
    if (rc == RING_END) {
      return true;
    }
    if (rc != 0) {
      return false;
    }
  }
}

// True when after differs from before in nothing but the bodies of before's trust
// packets: a change written in place.
inline bool only_trust_bytes_differ(const bytes& before, const bytes& after) {
  if (before.size() != after.size()) {
    return false;
  }
  std::set<std::size_t> trust_bytes;
  for (const ring_piece& p : ring_pieces(before)) {
    if (p.tag == TAG_TRUST && p.length == 3) {
      trust_bytes.insert(p.position + 2);
    }
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && trust_bytes.count(i) == 0) {
      return false;
    }
  }
  return true;
}

// The key packets of a ring, byte for byte.
inline std::multiset<bytes> key_packets(const bytes& ring) {
  std::multiset<bytes> keys;
  for (const ring_piece& p : ring_pieces(ring)) {
    if (is_key_packet_tag(p.tag)) {
      keys.emplace(ring.begin() + static_cast<long>(p.position),
                   ring.begin() + static_cast<long>(p.position + p.length));
    }
  }
  return keys;
}

[[noreturn]] inline void fail_check(const home& h, const std::string& what,
                                    const std::string& ring) {
  std::fprintf(h.report(), "%s: %s\n", ring.c_str(), what.c_str());
  // For a look at what the run left: the home copied where QEX_FUZZ_KEEP_HOME says.
  if (const char* keep = std::getenv("QEX_FUZZ_KEEP_HOME")) {
    const std::string to = std::string(keep) + "/home-" + std::to_string(::getpid());
    const std::string command = "cp -a '" + h.dir() + "' '" + to + "'";
    std::fprintf(h.report(), "home kept in %s (%d)\n", to.c_str(), std::system(command.c_str()));
  }
  std::fflush(h.report());
  std::abort();
}

// Stops the run when a temporary file (a name holding ".$") is left in the home.
inline void check_no_temporary_left(const home& h) {
  if (DIR* d = ::opendir(h.dir().c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (std::string(entry->d_name).find(".$") != std::string::npos) {
        fail_check(h, "temporary file left", entry->d_name);
      }
    }
    ::closedir(d);
  }
}

// The ring's ".bak" name.
inline std::string backup_of(const std::string& ring) {
  const auto dot = ring.rfind('.');
  return (dot == std::string::npos ? ring : ring.substr(0, dot)) + ".bak";
}

// A ring and its backup as they stood before a command.
struct ring_state {
  std::string name;
  bytes ring;
  bool ring_exists = false;
  bytes backup;
  bool backup_exists = false;
  bool whole = false;  // the ring reader takes every packet of the ring, to its end

  static bool exists(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f != nullptr) {
      std::fclose(f);
    }
    return f != nullptr;
  }
  static ring_state of(const std::string& name) {
    ring_state s;
    s.name = name;
    s.ring_exists = exists(name);
    s.ring = read_whole(name);
    s.backup_exists = exists(backup_of(name));
    s.backup = read_whole(backup_of(name));
    s.whole = s.ring_exists && reads_whole(name);
    return s;
  }
};

enum class ring_change {
  NONE,      // the command must not have changed the ring (it failed, or only read it)
  IN_PLACE,  // trust bytes may have been written in their places
  REPLACED,  // the ring may also have been replaced by a new one
};

// Checks the ring against its state before a command that was allowed the change. True
// when the ring was replaced.
inline bool check_ring(const home& h, const ring_state& before, ring_change allowed,
                       bool keys_kept = false) {
  const ring_state now = ring_state::of(before.name);
  if (now.ring_exists == before.ring_exists && now.ring == before.ring) {
    // A ring written anew without a change (-krs choosing nothing) has itself as backup.
    const bool rewritten_as_it_was =
        allowed == ring_change::REPLACED && now.backup_exists && now.backup == before.ring;
    if ((now.backup_exists != before.backup_exists || now.backup != before.backup) &&
        !rewritten_as_it_was) {
      fail_check(h, "the backup changed, the ring did not", before.name);
    }
    return rewritten_as_it_was;
  }
  if (allowed == ring_change::NONE) {
    fail_check(h, "changed by a command that failed or only reads it", before.name);
  }
  if (now.backup_exists == before.backup_exists && now.backup == before.backup &&
      before.ring_exists && only_trust_bytes_differ(before.ring, now.ring)) {
    return false;  // trust bytes written in place
  }
  if (allowed != ring_change::REPLACED) {
    fail_check(h, "changed other than in its trust bytes", before.name);
  }
  // The backup is the ring as it stood when it was replaced: a command may have marked
  // trust bytes in place first (-kc marks good certifications as checked).
  if (before.ring_exists && !before.ring.empty() &&
      (!now.backup_exists || !only_trust_bytes_differ(before.ring, now.backup))) {
    fail_check(h, "replaced, but its backup is not the ring from before", before.name);
  }
  if (before.whole && !now.whole) {
    fail_check(h, "a whole ring was replaced by a broken one", before.name);
  }
  if (keys_kept) {
    const std::multiset<bytes> old_keys = key_packets(before.ring);
    const std::multiset<bytes> new_keys = key_packets(now.ring);
    for (const bytes& k : old_keys) {
      if (new_keys.count(k) == 0) {
        fail_check(h, "a key of the ring is missing from the new ring", before.name);
      }
    }
  }
  return true;
}

}  // namespace qex::fuzz
