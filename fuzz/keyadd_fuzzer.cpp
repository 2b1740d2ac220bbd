// Adding a key file: the input is a key file (ring packets, or text with armored key
// blocks) that -ka adds to the home's rings, the public one or the secret one by its
// first key; and the input is also taken as a ring into which a fixed key file is added
// (the seed certified.qex: the fuzz key and two more, certified by one another; or the
// fuzz secret key for a secret ring), so that the merge meets what it finds on rings.
// After each: the key file as it was, no temporary file left, every ring the old one
// (trust bytes aside) or a complete new one holding every key of the old one, with the
// old one as its ".bak".

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/process_state.h"
#include "env/tempfiles.h"
#include "fuzz_home.h"
#include "keycmd/keyadd.h"
#include "keys/keyring.h"
#include "ring_outcome.h"

namespace {

using namespace qex;

// The key file added to an input taken as a public ring.
const fuzz::bytes& certified_keys() {
  static const fuzz::bytes keys =
      fuzz::read_whole(std::string(QEX_FUZZ_HOME) + "/../corpus/keyadd/certified.qex");
  return keys;
}

void add_input_as_key_file(fuzz::home& h, const std::uint8_t* data, std::size_t size) {
  const std::string keys = h.file("keys.in");
  fuzz::write_whole(keys, data, size);
  const fuzz::ring_state pub = fuzz::ring_state::of(settings.pubring);
  const fuzz::ring_state sec = fuzz::ring_state::of(settings.secring);
  const int rc = add_key_file_command(keys, "");
  // Armored blocks are added one by one: a later block that fails leaves the earlier
  // ones added. A key file of packets is added whole or not at all.
  const bool binary = size > 0 && is_key_packet_tag(data[0]);
  const auto allowed = rc == 0 || !binary ? fuzz::ring_change::REPLACED : fuzz::ring_change::NONE;
  (void)fuzz::check_ring(h, pub, allowed, /*keys_kept=*/true);
  (void)fuzz::check_ring(h, sec, allowed, /*keys_kept=*/true);
  remove_all_temps();
  h.check_home(keys, data, size);
}

void add_to_input_as_ring(fuzz::home& h, const std::uint8_t* data, std::size_t size) {
  if (size == 0 || !is_key_packet_tag(data[0])) {
    return;
  }
  const std::string ring = h.file("ring.qex");
  fuzz::write_whole(ring, data, size);
  std::string key_file = h.file("keys.add");
  if (data[0] == TAG_SECRET_KEY) {
    key_file = settings.secring;
  } else {
    const fuzz::bytes& keys = certified_keys();
    fuzz::write_whole(key_file, keys.data(), keys.size());
  }
  const fuzz::bytes key_file_before = fuzz::read_whole(key_file);
  const fuzz::ring_state before = fuzz::ring_state::of(ring);
  const int rc = addto_keyring(key_file, ring);
  (void)fuzz::check_ring(h, before, rc == 0 ? fuzz::ring_change::REPLACED : fuzz::ring_change::NONE,
                         /*keys_kept=*/true);
  remove_all_temps();
  h.check_home(key_file, key_file_before.data(), key_file_before.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home& h = fuzz::home::get();
  h.reset();
  add_input_as_key_file(h, data, size);
  h.reset();
  add_to_input_as_ring(h, data, size);
  return 0;
}
