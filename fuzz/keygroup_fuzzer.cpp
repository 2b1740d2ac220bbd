// The key-command readers: the input is a ring. It is taken apart key group by key
// group (each group again from its own position must read the same), and the commands
// built on the groups run over it: -kx of every key, in packets and armored (the armor
// must decode to the same packets), -krs (batch mode removes nothing, the ring is
// written anew) and -kr of the first key's user ID (FORCE: no question). After each: the
// ring is the old one or a complete new one with the old one as its ".bak", a key file
// written is a whole ring of its own, and no temporary file is left.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "armor/armor_reader.h"
#include "base/process_state.h"
#include "env/tempfiles.h"
#include "fuzz_home.h"
#include "keycmd/keyextract.h"
#include "keycmd/keygroup.h"
#include "keycmd/keyremove.h"
#include "ring_outcome.h"

namespace {

using namespace qex;

// Groups read from one input at most; the reader must stop by itself long before.
constexpr int MAX_GROUPS = 100000;

bool same_group(const key_group& a, const key_group& b) {
  if (a.position != b.position || a.end != b.end || a.key_length != b.key_length ||
      a.tag != b.tag || a.status != b.status || a.id != b.id || a.items.size() != b.items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const group_item& x = a.items[i];
    const group_item& y = b.items[i];
    if (x.position != y.position || x.length != y.length || x.tag != y.tag ||
        x.status != y.status || x.userid != y.userid || x.signer != y.signer ||
        x.sig_class != y.sig_class || x.sig_time != y.sig_time || x.trust != y.trust) {
      return false;
    }
  }
  return true;
}

// Reads every group and checks how they lie in the file. The first user ID met, or empty.
std::string walk_groups(const fuzz::home& h, const std::string& ring, long size) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  std::string first_userid;
  long last_end = 0;
  for (int i = 0;; ++i) {
    if (i == MAX_GROUPS) {
      fuzz::fail_check(h, "the group reader does not stop", ring);
    }
    key_group g;
    const int rc = read_key_group(f.get(), ring, g);
    if (rc != 0) {
      break;
    }
    if (g.position < last_end || g.end <= g.position || g.end > size ||
        g.position + g.key_length > g.end) {
      fuzz::fail_check(h, "a key group out of its place", ring);
    }
    long at = g.position + g.key_length;
    for (std::size_t k = 0; k < g.items.size(); ++k) {
      const group_item& item = g.items[k];
      if (item.position < at || item.position + static_cast<long>(item.length) > g.end) {
        fuzz::fail_check(h, "a packet out of its group", ring);
      }
      at = item.position + static_cast<long>(item.length);
      if (item.tag == TAG_USER_ID) {
        if (g.userid_share_end(k) <= item.position || g.userid_share_end(k) > g.end ||
            g.find_userid(item.userid) > k) {
          fuzz::fail_check(h, "a user ID's share out of its group", ring);
        }
        if (first_userid.empty()) {
          first_userid = item.userid;
        }
      }
    }
    (void)g.revoked();
    (void)g.userid_count();
    if (g.after_key_trust() > g.items.size()) {
      fuzz::fail_check(h, "past the end of the group's packets", ring);
    }
    key_group again;
    if (read_key_group_at(ring, g.position, again) != 0 || !same_group(g, again)) {
      fuzz::fail_check(h, "a group reads differently from its own position", ring);
    }
    last_end = g.end;
    if (std::ftell(f.get()) != g.end) {
      fuzz::fail_check(h, "the stream is not at the group's end", ring);
    }
  }
  return first_userid;
}

void extract_all(const fuzz::home& h, const std::string& ring) {
  const fuzz::ring_state before = fuzz::ring_state::of(ring);
  const std::string plain = h.file("all.qex");
  const std::string armored = h.file("all.asc");
  const int rc = extract_key_command("*", plain, ring, false, false);
  (void)fuzz::check_ring(h, before, fuzz::ring_change::NONE);
  if (rc != 0) {
    if (fuzz::ring_state::exists(plain)) {
      fuzz::fail_check(h, "a failed extraction left a key file", plain);
    }
    return;
  }
  if (!fuzz::reads_whole(plain)) {
    fuzz::fail_check(h, "the extracted key file is not a whole ring", plain);
  }
  if (extract_key_command("*", h.file("all"), ring, true, false) == 0) {
    const std::string decoded = h.file("decoded.qex");
    if (de_armor_file(armored.c_str(), decoded.c_str(), 0u).status != 0 ||
        fuzz::read_whole(decoded) != fuzz::read_whole(plain)) {
      fuzz::fail_check(h, "the armored extraction differs from the binary one", armored);
    }
  }
  remove_all_temps();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string ring = h.file("ring.qex");
  fuzz::write_whole(ring, data, size);
  const std::string userid = walk_groups(h, ring, static_cast<long>(size));
  extract_all(h, ring);
  fuzz::check_no_temporary_left(h);

  if (!userid.empty()) {
    fuzz::ring_state before = fuzz::ring_state::of(ring);
    int rc = remove_signatures_command(userid, ring);
    (void)fuzz::check_ring(h, before,
                           rc == 0 ? fuzz::ring_change::REPLACED : fuzz::ring_change::NONE);
    remove_all_temps();
    fuzz::check_no_temporary_left(h);

    before = fuzz::ring_state::of(ring);
    rc = remove_key_command(userid, ring, false);
    (void)fuzz::check_ring(h, before,
                           rc == 0 ? fuzz::ring_change::REPLACED : fuzz::ring_change::NONE);
    remove_all_temps();
    fuzz::check_no_temporary_left(h);
  }
  return 0;
}
