/*
 * Walks a key ring packet by packet and prints the keys whose user ID matches a search text, with
 * certifications or fingerprints if the caller asks for them. The command opens the ring, sets up
 * the name lookup, points run.message_stream at standard output and then starts the walk, which
 * takes its stream from there; the old stream is put back before the result is returned. The walk
 * holds each key line back until a user ID of that key matches, so what it learned from the key
 * packet must last over the packets that follow.
 */
#include "keycmd/keyview.h"

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/pager.h"
#include "keycmd/keylines.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "keys/userhash.h"

namespace qex {

namespace {

// Between the signer's key ID and name on a certification line.
constexpr int SIGNER_NAME_GAP = 13;

}  // namespace

int list_matching_keys(std::FILE* ring, const std::string& search, const std::string& ring_name,
                       bool with_certifications, bool with_fingerprints, int& count) {
  std::FILE* out = run.message_stream;
  big_integer n{};
  big_integer e{};
  big_integer key_n{};
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  key_line key;
  std::array<std::uint8_t, 16> fingerprint{};
  bool in_key = false;
  bool pending = false;     // the key line is not printed yet
  bool show_certs = false;  // the last user ID matched
  // A seek makes the position known to the stream: the ftell of each packet then costs
  // no system call.
  std::fseek(ring, std::ftell(ring), SEEK_SET);
  for (;;) {
    const long at = std::ftell(ring);
    std::uint8_t tag = 0;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    key_id signer{};
    std::uint8_t sig_class = 0;
    n.fill(0);
    e.fill(0);
    const int rc =
        read_ring_packet(ring, nullptr, &tag, &created, &validity, userid, n.data(), e.data(),
                         nullptr, nullptr, nullptr, nullptr, &signer, nullptr, &sig_class);
    if (rc == RING_END) {
      return 0;
    }
    const bool unreadable = rc == RING_BAD_KEY || rc == RING_UNSUPPORTED;
    if (rc < 0 && !unreadable) {
      msgf("\n\aCould not read key from file '%s'.\n", ring_name.c_str());
      return rc;
    }
    if (is_key_packet_tag(tag)) {
      // Starts from a fresh key_line, so that an unreadable key does not show the size, key ID or
      // date of the key before it.
      key = key_line{};
      key.tag = tag;
      key.readable = rc == 0;
      key_n = n;
      if (key.readable) {
        key.bits = static_cast<unsigned>(big_bit_length(n.data()));
        key.id = key_id_from_modulus(n.data());
        key.created = created;
        key.validity = validity;
        fingerprint = key_fingerprint(n.data(), e.data());
      }
      // The compromise check starts from the key packet, so the walk goes back there and then
      // returns to just behind it, where a trust packet may follow. If something else follows, the
      // last seek gives that packet back to the loop, which would otherwise skip it.
      const long after = std::ftell(ring);
      std::fseek(ring, at, SEEK_SET);
      key.revoked = key.readable && key_has_compromise_cert(ring) != 0;
      std::fseek(ring, after, SEEK_SET);
      std::uint8_t trust = 0;
      if (get_trust_packet(ring, &trust) == 0) {
        key.disabled = (trust & TRUST_DISABLED) != 0;
      } else {
        std::fseek(ring, after, SEEK_SET);
      }
      in_key = true;
      pending = true;
      show_certs = false;
      continue;
    }
    if (!in_key) {
      continue;
    }
    if (tag == TAG_USER_ID) {
      show_certs = userid_matches(userid_text(userid), search, key_n.data());
      if (!show_certs) {
        continue;
      }
      // The key line carries the first matching user ID; later matches get a line of their own.
      // When B and C match out of user IDs A, B and C, B is printed with the key, C below it, and
      // count rises by one.
      if (pending) {
        pending = false;
        ++count;
        print_key_line(key, userid);
        if (with_fingerprints && key.readable) {
          print_fingerprint(fingerprint, true);
        }
      } else {
        print_more_userid(userid);
      }
      continue;
    }
    if (!is_signature_tag(tag) || !with_certifications || !show_certs) {
      continue;
    }
    // An unreadable certification gets no name lookup, so it is listed only under
    // settings.unknown_certs, with '?' in place of its level.
    const char* name = unreadable ? nullptr : lookup_name(signer);
    if (name == nullptr && !settings.unknown_certs) {
      continue;
    }
    msgf(sig_class == SIG_CERT_REVOKE && !unreadable ? "rev" : "sig");
    std::fprintf(out, "%c      ", unreadable ? '?' : cert_level_char(sig_class));
    std::fprintf(out, "%s%*s", key_id_text(signer).data(), SIGNER_NAME_GAP, "");
    if (name != nullptr) {
      std::fprintf(out, "%s\n", name);
    } else {
      msgf("(Unknown signator, can't be checked)\n");
    }
  }
}

int list_keys_command(const std::string& search, const std::string& ring, bool with_certifications,
                      bool with_fingerprints) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  if (with_certifications) {
    lookup_add_ring(ring);
    lookup_add_ring(settings.pubring);
    lookup_open();
  }
  std::FILE* const saved = run.message_stream;
  run.message_stream = stdout;
  const bool paged = run.opt_display_only && begin_paged_output() == 0;
  if (!settings.quiet_mode) {
    msgf("\nKey ring: '%s'", ring.c_str());
    if (!search.empty()) {
      msgf(", looking for user ID \"%s\".", search.c_str());
    }
    std::fputc('\n', run.message_stream);
    msgf("Type Bits/KeyID    Date       User ID\n");
  }
  int count = 0;
  const int rc =
      list_matching_keys(f.get(), search, ring, with_certifications, with_fingerprints, count);
  f.reset();
  if (with_certifications) {
    lookup_close();
  }
  if (rc == 0) {
    if (count == 1) {
      msgf("1 matching key found.\n");
    } else {
      msgf("%d matching keys found.\n", count);
    }
  }
  if (paged) {
    (void)end_paged_output();
  }
  std::fflush(run.message_stream);
  run.message_stream = saved;
  if (rc < 0) {
    return -1;
  }
  if (search.empty()) {
    return 0;
  }
  // With a search text, no match gives 67, one match 0 and three matches 1.
  return count == 0 ? LIST_NO_MATCH : count > 1 ? 1 : 0;
}

}  // namespace qex
