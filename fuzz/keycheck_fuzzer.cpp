// Key rings through the checks and the trust maintenance: the input is a ring. -kc
// checks every certification (bad ones removed, as batch mode agrees), once for all
// keys and once for a search; the check that adding keys makes runs on a copy; then
// -km in check mode, the full maintenance that replaces the ring, and the update that
// writes trust bytes in place. After each: the ring is the one from before (trust bytes
// aside) or a complete new one with the one from before as its ".bak", no temporary
// file is left, and the home's own rings are untouched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "env/tempfiles.h"
#include "fuzz_home.h"
#include "keycmd/keycheck.h"
#include "keycmd/ringedit.h"
#include "ring_outcome.h"
#include "trust/keymaint.h"

namespace {

using namespace qex;

// Runs one command over the ring and checks what it left.
template <class Command>
void step(const fuzz::home& h, const std::string& ring, fuzz::ring_change allowed,
          Command command) {
  const fuzz::ring_state before = fuzz::ring_state::of(ring);
  const int rc = command();
  (void)fuzz::check_ring(h, before, rc < 0 ? fuzz::ring_change::NONE : allowed);
  remove_all_temps();
  fuzz::check_no_temporary_left(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string ring = h.file("ring.qex");
  fuzz::write_whole(ring, data, size);
  const fuzz::bytes own_pub = fuzz::read_whole(settings.pubring);
  const fuzz::bytes own_sec = fuzz::read_whole(settings.secring);

  // The check that adding makes, on a copy: it writes trust bytes in place only.
  const std::string copy = h.file("copy.qex");
  fuzz::write_whole(copy, data, size);
  step(h, copy, fuzz::ring_change::IN_PLACE, [&] {
    std::vector<ring_edit> left_out;
    return check_added_ring(copy, left_out);
  });

  step(h, ring, fuzz::ring_change::REPLACED, [&] { return check_ring_command("", ring); });
  step(h, ring, fuzz::ring_change::REPLACED, [&] { return check_ring_command("fuzz", ring); });
  step(h, ring, fuzz::ring_change::NONE, [&] { return maint_update(ring, MAINT_LIST_ONLY); });
  step(h, ring, fuzz::ring_change::REPLACED, [&] { return maint_update(ring, MAINT_VERBOSE); });
  step(h, ring, fuzz::ring_change::IN_PLACE, [&] { return update_ring_trust(ring); });

  if (fuzz::read_whole(settings.pubring) != own_pub ||
      fuzz::read_whole(settings.secring) != own_sec) {
    fuzz::fail_check(h, "the home's own rings changed", ring);
  }
  return 0;
}
