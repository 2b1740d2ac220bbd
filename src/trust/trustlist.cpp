/*
 * Prints a ring as a table in one pass. The walker hands over keys, user IDs and certifications in
 * ring order, and two flags carry the state from item to item, so that a key and its first user ID
 * share a line. Signers' names come from the lookup, opened before the walk and closed after it,
 * also when the walk fails.
 */
#include "trust/trustlist.h"

#include <cstdio>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "keys/keyring.h"
#include "keys/userhash.h"
#include "trust/ringwalk.h"
#include "trust/trust_bytes.h"

namespace qex {

namespace {

// The width of a key ID text, which the lines below a key leave blank.
constexpr const char* KEY_ID_BLANK = "        ";

}  // namespace

int list_trust(const std::string& ring) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  lookup_add_ring(ring);
  lookup_add_ring(settings.pubring);
  lookup_open();
  const int trust_width = owner_trust_name_width();
  const int validity_width = validity_name_width();
  std::FILE* out = run.message_stream;
  msgf("  KeyID    Trust     Validity  User ID\n");

  ring_walker walker(f.get(), ring);
  ring_item item;
  bool first_userid = true;
  bool line_open = false;  // a key line still waits for its user ID
  int rc = 0;
  while ((rc = walker.next(item)) > 0) {
    switch (item.kind) {
      case ring_item_kind::KEY: {
        if (line_open) {
          std::fputc('\n', out);
        }
        // The check starts at the key packet and reads the stream the walker shares; without the
        // seek back, the walk would go on from wherever the check stopped.
        const long after = std::ftell(f.get());
        std::fseek(f.get(), item.position, SEEK_SET);
        const bool revoked = key_has_compromise_cert(f.get()) != 0;
        std::fseek(f.get(), after, SEEK_SET);
        // A revoked key shows '#' even when it is axiomatic.
        const char marker = revoked ? '#' : (item.trust & TRUST_AXIOMATIC) != 0 ? '*' : ' ';
        std::fprintf(out, "%c %s ", marker, key_id_text(item.id).data());
        std::fprintf(out, "%-*s ", trust_width, owner_trust_name(item.trust));
        first_userid = true;
        line_open = true;
        break;
      }
      case ring_item_kind::USERID:
        // Later user IDs get blanks as wide as the marker, key ID and owner trust above them.
        if (!first_userid) {
          std::fprintf(out, "  %s %*s ", KEY_ID_BLANK, trust_width, "");
        }
        std::fprintf(out, "%-*s ", validity_width, validity_name(item.trust));
        std::fprintf(out, "%s\n", userid_text(item.userid).c_str());
        first_userid = false;
        line_open = false;
        break;
      case ring_item_kind::SIGNATURE: {
        std::fprintf(out, "%c %s ", (item.trust & ON_CHAIN) != 0 ? 'c' : ' ', KEY_ID_BLANK);
        std::fprintf(out, "%-*s ", trust_width, owner_trust_name(item.trust & SIG_TRUST_MASK));
        std::fprintf(out, "%*s  ", validity_width, "");
        if (const char* name = lookup_name(item.id)) {
          std::fprintf(out, "%s\n", name);
        } else {
          msgf("(KeyID: %s)\n", key_id_text(item.id).data());
        }
        break;
      }
      case ring_item_kind::COMPROMISE:
        break;
    }
  }
  // A last key without a user ID still needs its line ended, even after a failed walk.
  if (line_open) {
    std::fputc('\n', out);
  }
  lookup_close();
  return rc < 0 ? rc : 0;
}

}  // namespace qex
