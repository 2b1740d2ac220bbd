/*
 * Walks a key ring group by group, where a group runs from one key packet to the next, and checks
 * the certifications found there. A full check prints its results and writes a copy without the
 * bad ones, which replaces the ring if the user agrees. A check for a key being added prints just
 * the bad ones and hands back their places. Both ways share one reader and one group check; a
 * pointer to the caller's list tells them apart. Trust bytes to be marked as checked are collected
 * during the pass and written into the ring after reading has ended.
 */
#include "keycmd/keycheck.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/keylines.h"
#include "keys/certcheck.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "trust/trust_bytes.h"

namespace qex {

namespace {

// Between the signer's key ID and a result text on the same line.
constexpr int RESULT_GAP = 13;
// The column of a result text on the line under the signer's name.
constexpr int RESULT_COLUMN = 31;

// One packet of a key group as read from the ring.
struct group_packet {
  // Offset of the packet's first byte in the ring; copying, checking and the later rewriting of
  // trust bytes all find the packet by it.
  long position = 0;
  std::uint32_t length = 0;  // header included
  std::uint8_t tag = 0;
  int status = 0;  // read_ring_packet's result
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  key_id signer{};
  std::uint8_t sig_class = 0;
  std::uint8_t trust = 0;
};

// Null for 0 and for codes without a text; the caller then prints nothing or the bare number. The
// texts come back untranslated, and a leading \a sounds the bell.
const char* result_text(int result) {
  switch (result) {
    case CERT_SIGNER_UNKNOWN:
      return "(Unknown signator, can't be checked)";
    case CERT_KEY_TOO_LONG:
      return "(Key too long, can't be checked)";
    case CERT_OBSOLETE_FORMAT:
      return "(Malformed or obsolete signature format)";
    case CERT_UNKNOWN_ALGORITHM:
      return "(Unknown public-key algorithm)";
    case CERT_UNKNOWN_HASH:
      return "(Unknown hash algorithm)";
    case CERT_BAD_VERSION:
      return "(Unknown signature packet version)";
    case CERT_MALFORMED:
      return "(Malformed signature)";
    case CERT_CORRUPTED:
      return "(Corrupted signature packet)";
    case CERT_BAD_SIGNATURE:
      return "\a**** BAD SIGNATURE! ****";
    case CERT_SIGNER_INVALID:
      return "\a**** Signed with an invalid key ****";
    case CERT_SIGNER_ENCRYPT_ONLY:
      return "\a**** Signed with an ENCRyption only key ****";
    case CERT_SIGNER_REVOKED:
      return "\a**** Signed with a revoked key ****";
    default:
      return nullptr;
  }
}

// Results after which the signer's name and the signature's date are shown.
bool shows_signer(int result) {
  // A revoked signer is not among these, so its text follows the key ID on the same line, without
  // name or date.
  return result == 0 || result == CERT_KEY_TOO_LONG || result == CERT_OBSOLETE_FORMAT ||
         result == CERT_MALFORMED || result == CERT_BAD_SIGNATURE ||
         result == CERT_SIGNER_INVALID || result == CERT_SIGNER_ENCRYPT_ONLY;
}

// A certification that cannot be counted on: removed from the copy.
bool is_bad(int result) {
  // An unknown signer or an overlong key says nothing against the signature, so those stay. Any
  // other negative result counts as bad, an unknown algorithm or hash included if its code is
  // negative.
  return result < 0 && result != CERT_SIGNER_UNKNOWN && result != CERT_KEY_TOO_LONG;
}

// One check's outcome, kept whole because a line may have to wait until the key line above it is
// printed. sig_class is the class read from the ring, for when the check did not get far enough to
// fill in the facts.
struct checked_signature {
  int result = 0;
  bool readable = true;
  certification_facts facts;
  std::uint8_t sig_class = 0;
};

// The mark after the three-letter kind is seven characters wide in each branch, so key IDs line up
// at column 10: "?" and six blanks, or "%", a blank, a three-wide number and two blanks. With an
// eight-character key ID, RESULT_GAP's 13 blanks then lead to column 31, the same as
// RESULT_COLUMN.
void print_check_line(const checked_signature& c) {
  std::FILE* out = run.message_stream;
  const std::uint8_t sig_class =
      c.facts.signer_found || c.result == 0 ? c.facts.sig_class : c.sig_class;
  msgf(sig_class == SIG_KEY_COMPROMISE ? "com" : sig_class == SIG_CERT_REVOKE ? "rev" : "sig");
  // An unreadable packet gets "?" whatever the check returned, so this test has to come first.
  if (!c.readable || c.result == CERT_SIGNER_UNKNOWN || c.result == CERT_KEY_TOO_LONG) {
    std::fputs("?      ", out);
  } else if (c.result == 0) {
    std::fprintf(out, "!%c     ", cert_level_char(sig_class));
  } else if (c.result == CERT_BAD_SIGNATURE) {
    std::fprintf(out, "*%c     ", ' ');
  } else if (c.result == CERT_SIGNER_INVALID) {
    std::fprintf(out, "*%c     ", 't');
  } else if (c.result == CERT_SIGNER_ENCRYPT_ONLY) {
    std::fprintf(out, "*%c     ", 'e');
  } else if (c.result == CERT_SIGNER_REVOKED) {
    std::fprintf(out, "*%c     ", 'r');
  } else {
    std::fprintf(out, "%% %3d  ", c.result);
  }
  std::fputs(key_id_text(c.facts.signer).data(), out);
  const char* text = result_text(c.result);
  if (shows_signer(c.result)) {
    std::fprintf(out, " %s ", date_text(c.facts.sig_time).data());
    if (sig_class != SIG_KEY_COMPROMISE) {
      std::fputc(' ', out);
    }
    std::fprintf(out, "%s\n", c.facts.signer_userid.c_str());
    // A good signature needs no more than its signer line; otherwise the reason goes below,
    // indented to RESULT_COLUMN.
    if (c.result != 0) {
      std::fprintf(out, "%*s", RESULT_COLUMN, "");
      msgf("%s\n", text != nullptr ? translate(text) : "");
    }
    return;
  }
  std::fprintf(out, "%*s", RESULT_GAP, "");
  if (text != nullptr) {
    msgf("%s\n", translate(text));
  } else {
    msgf("(Unexpected signature error %d)\n", c.result);
  }
}

// Good for one pass over one ring: the next group's offset, the bad count and the trust bytes to
// rewrite build up and are not reset. Whether m_copy is open and m_left_out is set decides what
// happens to a bad certification.
class ring_check {
 public:
  ring_check(std::string search, std::string ring)
      : m_search(std::move(search)), m_ring_name(std::move(ring)) {}
  int run_check();
  // The check of a ring being built from a key file: see check_added_ring.
  int run_added_check(std::vector<ring_edit>& left_out);

 private:
  int read_group(std::vector<group_packet>& group, bool& more);
  bool group_matches(const std::vector<group_packet>& group);
  int check_group(const std::vector<group_packet>& group);
  checked_signature check_one(const group_packet& key, const std::uint8_t* userid,
                              const group_packet& sig);
  int copy_packet(const group_packet& p);

  std::string m_search;
  std::string m_ring_name;
  file_ptr m_ring;
  file_ptr m_copy;
  std::string m_copy_name;
  key_index m_ring_index;
  // Index of the PUBRING ring, built when a signer is first missing from the ring being checked.
  key_index m_pub_index;
  bool m_pub_index_built = false;
  // Modulus of the current group's key, set by read_group and used for user ID matching, so a
  // group must be matched before the next one is read.
  big_integer m_key_n{};
  long m_next_group = 0;
  int m_bad = 0;
  // Write failures are noted here and do not stop the pass; they matter just when the copy is to
  // replace the ring.
  bool m_copy_failed = false;
  std::vector<std::pair<long, std::uint8_t>> m_in_place;  // trust bytes to rewrite
  // Adding mode: nothing is asked and only bad certifications are shown; instead of a
  // copy, the places of the bad ones are collected here.
  std::vector<ring_edit>* m_left_out = nullptr;
};

// Reads the packets of the next key group (from a key packet up to the next one). 0 with
// the group (empty at the end of the ring), or a negative read code.
int ring_check::read_group(std::vector<group_packet>& group, bool& more) {
  group.clear();
  more = false;
  std::FILE* f = m_ring.get();
  // Checking and copying move about the ring: go on where the last group ended.
  std::fseek(f, m_next_group, SEEK_SET);
  big_integer n{};
  for (;;) {
    const long at = std::ftell(f);
    group_packet p;
    p.position = at;
    // Cleared for each packet, so that a key that cannot be read does not take over the number of
    // an earlier one.
    n.fill(0);
    const int rc =
        read_ring_packet(f, nullptr, &p.tag, nullptr, nullptr, p.userid, n.data(), nullptr, nullptr,
                         nullptr, nullptr, nullptr, &p.signer, &p.trust, &p.sig_class);
    // more is still false here, which ends the caller's loop, but the group read so far is still
    // to be checked.
    if (rc == RING_END) {
      return 0;
    }
    // A bad or unsupported key packet stays in the group with its status, so that it can be copied
    // unchanged; other errors end the whole pass.
    if (rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) {
      msgf("\n\aCould not read key from file '%s'.\n", m_ring_name.c_str());
      return rc;
    }
    // This key belongs to the next group. If it starts at 900, then 900 is remembered and the next
    // call reads the packet again from there. The test must come before m_key_n is set, or the
    // finished group would be matched with the next key's modulus.
    if (is_key_packet_tag(p.tag) && !group.empty()) {
      m_next_group = at;
      more = true;
      return 0;
    }
    if (is_key_packet_tag(p.tag)) {
      m_key_n = n;
    }
    p.status = rc;
    // Relies on the read having left the file at the packet's end.
    p.length = static_cast<std::uint32_t>(std::ftell(f) - at);
    group.push_back(p);
  }
}

// False also for packets standing before the first key packet and for a key without user IDs;
// check_group then copies them unchecked.
bool ring_check::group_matches(const std::vector<group_packet>& group) {
  if (group.empty() || !is_key_packet_tag(group.front().tag)) {
    return false;
  }
  for (const group_packet& p : group) {
    if (p.tag == TAG_USER_ID && userid_matches(userid_text(p.userid), m_search, m_key_n.data())) {
      return true;
    }
  }
  return false;
}

// Does nothing in adding mode, where no copy is open. The result is 0 even when the write fails;
// m_copy_failed carries the failure.
int ring_check::copy_packet(const group_packet& p) {
  if (m_copy && copy_bytes_from(m_ring.get(), m_copy.get(), p.length, p.position) != 0) {
    m_copy_failed = true;
  }
  return 0;
}

// Looks for the signer in the ring itself first, then in PUBRING if that is another file. userid
// is null for a certification that stands before the first user ID and so applies to the key
// alone.
checked_signature ring_check::check_one(const group_packet& key, const std::uint8_t* userid,
                                        const group_packet& sig) {
  checked_signature c;
  c.readable = sig.status == 0;
  c.sig_class = sig.sig_class;
  // Set before the check, so that the printed line has a key ID even if the check stops early.
  c.facts.signer = sig.signer;
  c.result =
      check_key_certification(m_ring.get(), key.position, static_cast<std::uint16_t>(key.length),
                              userid, sig.position, m_ring_name, &c.facts, &m_ring_index);
  if (c.result == CERT_SIGNER_UNKNOWN && m_ring_name != settings.pubring) {
    if (!m_pub_index_built) {
      (void)m_pub_index.build(settings.pubring);
      // Set whether or not the build succeeded, so a failed build is not tried again for each
      // unknown signer.
      m_pub_index_built = true;
    }
    certification_facts again;
    c.result =
        check_key_certification(m_ring.get(), key.position, static_cast<std::uint16_t>(key.length),
                                userid, sig.position, settings.pubring, &again, &m_pub_index);
    c.facts = again;
  }
  return c;
}

// Takes the group's packets in order and sends each to the copy, changed or unchanged, or drops
// it. With a key, a compromise certificate, user ID A that does not match and B that does, the
// certificate is checked and held back, A's signatures are copied unchecked, and B prints the key
// line, the held line and then its own signatures.
int ring_check::check_group(const std::vector<group_packet>& group) {
  if (!group_matches(group)) {
    for (const group_packet& p : group) {
      (void)copy_packet(p);
    }
    return 0;
  }
  const group_packet& key_packet = group.front();
  key_line line;
  line.tag = key_packet.tag;
  line.readable = key_packet.status == 0;
  {
    std::FILE* f = m_ring.get();
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    big_integer n{};
    std::fseek(f, key_packet.position, SEEK_SET);
    // If this second read fails, the line keeps its default size, ID and dates.
    if (read_ring_packet(f, nullptr, nullptr, &created, &validity, nullptr, n.data(), nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
      line.bits = static_cast<unsigned>(big_bit_length(n.data()));
      line.id = key_id_from_modulus(n.data());
      line.created = created;
      line.validity = validity;
    }
    // The read above moved the file position, and the search for a compromise certificate has to
    // start at the key packet again.
    std::fseek(f, key_packet.position, SEEK_SET);
    line.revoked = line.readable && key_has_compromise_cert(f) != 0;
    // The key's own trust packet, if there is one, comes directly after the key packet.
    if (group.size() > 1 && group[1].tag == TAG_TRUST) {
      line.disabled = (group[1].trust & TRUST_DISABLED) != 0;
    }
  }

  bool header_printed = false;
  bool have_userid = false;
  bool show = false;
  const std::uint8_t* userid = nullptr;
  // Holds just certifications met before any user ID: those under a user ID that does not match
  // are skipped, and one that matches has printed the key line by then.
  std::vector<checked_signature> before_header;
  const bool adding = m_left_out != nullptr;
  // Adding mode shows a key only for a certification it leaves out.
  const std::uint8_t* first_userid = nullptr;
  for (const group_packet& p : group) {
    if (p.tag == TAG_USER_ID) {
      first_userid = p.userid;
      break;
    }
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    const group_packet& p = group[i];
    if (p.tag == TAG_USER_ID) {
      have_userid = true;
      userid = p.userid;
      show = userid_matches(userid_text(p.userid), m_search, m_key_n.data());
      if (show && !adding) {
        if (!header_printed) {
          header_printed = true;
          print_key_line(line, p.userid);
          for (const checked_signature& c : before_header) {
            print_check_line(c);
          }
        } else {
          print_more_userid(p.userid);
        }
      }
      (void)copy_packet(p);
      continue;
    }
    // Also takes the trust packets of the key, of user IDs and of skipped signatures, which pass
    // through unchanged.
    if (!is_signature_tag(p.tag) || (have_userid && !show)) {
      (void)copy_packet(p);
      continue;
    }
    // A certification to check, with the trust packet that follows it.
    const bool has_trust = i + 1 < group.size() && group[i + 1].tag == TAG_TRUST;
    const checked_signature c = check_one(key_packet, have_userid ? userid : nullptr, p);
    if (adding) {
      if (is_bad(c.result)) {
        // The key line is printed once, before the first bad certification; a key whose
        // certifications are all acceptable shows nothing.
        if (!header_printed && first_userid != nullptr) {
          print_key_line(line, first_userid);
          header_printed = true;
        }
        print_check_line(c);
      }
    } else if (header_printed) {
      print_check_line(c);
    } else {
      before_header.push_back(c);
    }
    if (is_bad(c.result)) {
      ++m_bad;
      if (adding) {
        // The trust packet goes with its signature, or it would end up behind some other packet. A
        // signature of 152 bytes at 1000 with a 3-byte trust packet gives offset 1000 and length
        // 155.
        const std::uint32_t length = p.length + (has_trust ? group[i + 1].length : 0);
        m_left_out->push_back({static_cast<std::uint32_t>(p.position), length, {}});
      }
      i += has_trust ? 1 : 0;
      continue;
    }
    (void)copy_packet(p);
    // Without a trust packet there is no place to record that the signature was checked.
    if (!has_trust) {
      continue;
    }
    ++i;
    const group_packet& t = group[i];
    if (c.result != 0 || (t.trust & SIG_CHECKED) != 0) {
      (void)copy_packet(t);
      continue;
    }
    const auto marked = static_cast<std::uint8_t>(t.trust | SIG_CHECKED);
    // The trust byte follows a two-byte packet header: for a trust packet at 1200 it is at 1202.
    // The write is put off because the ring is open for reading and still being walked.
    m_in_place.emplace_back(t.position + 2, marked);
    if (m_copy) {
      put_trust_packet(m_copy.get(), marked);
    }
  }
  return 0;
}

// Returns 1 when the copy took the ring's place, 0 when nothing was bad or the user kept the bad
// ones, -1 after a message.
int ring_check::run_check() {
  m_ring.reset(std::fopen(m_ring_name.c_str(), "rb"));
  if (!m_ring) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring_name.c_str());
    return -1;
  }
  msgf("\nKey ring: '%s'", m_ring_name.c_str());
  if (!m_search.empty()) {
    msgf(", looking for user ID \"%s\".", m_search.c_str());
  }
  std::fputc('\n', run.message_stream);
  msgf("Type Bits/KeyID    Date       User ID\n");
  msgf("\nChecking signatures...\n");
  (void)m_ring_index.build(m_ring_name);

  {
    // Beside the ring, so that the copy can take its place by a rename.
    const ring_temp_place beside(m_ring_name);
    // The name is taken out of its owner here, so the ways out below remove the file themselves
    // unless it has become the ring.
    m_copy_name = tempfile(0).release();
  }
  if (!m_copy_name.empty()) {
    m_copy.reset(std::fopen(m_copy_name.c_str(), "wb"));
  }
  if (!m_copy) {
    msgf("\n\aCan't create output file to update key ring.\n");
    if (!m_copy_name.empty()) {
      rmtemp(m_copy_name);
    }
    return -1;
  }

  std::vector<group_packet> group;
  for (bool more = true; more;) {
    const int rc = read_group(group, more);
    // The ring is left as it was: the collected trust bytes are not written either.
    if (rc < 0) {
      m_copy.reset();
      rmtemp(m_copy_name);
      return -1;
    }
    (void)check_group(group);
  }
  std::fflush(run.message_stream);
  m_ring.reset();
  // Write errors must be asked for while the copy is still open; it is closed next so that it can
  // be renamed.
  const bool copy_ok = !m_copy_failed && check_write_error(m_copy.get()) == 0;
  m_copy.reset();

  // The checked bits go into the ring itself; a ring that cannot be written keeps its
  // old bits (they only save checking again).
  if (!m_in_place.empty()) {
    // Opened for update, which keeps the contents. This has to come before the copy replaces the
    // ring, since the offsets fit the old layout alone, and it happens even if the user then
    // declines the removal.
    file_ptr f(std::fopen(m_ring_name.c_str(), "r+b"));
    if (f) {
      for (const auto& [position, byte] : m_in_place) {
        std::fseek(f.get(), position, SEEK_SET);
        std::fputc(byte, f.get());
      }
      (void)check_write_error(f.get());
    }
  }
  if (m_bad == 0) {
    rmtemp(m_copy_name);
    return 0;
  }
  msgf("Remove bad signatures (Y/n)? ");
  if (!ask_yes_no('y')) {
    rmtemp(m_copy_name);
    return 0;
  }
  // A failed copy is reported just here, where it would have been used.
  if (!copy_ok || save_with_backup(m_copy_name, m_ring_name) != 0) {
    msgf("\n\aCan't update key ring file '%s'\n", m_ring_name.c_str());
    rmtemp(m_copy_name);
    return -1;
  }
  return 1;
}

// Leaves the bad certifications in the ring and gives their places to the caller. Those stay
// correct after the trust bytes are written, as one byte replaces another and nothing moves.
// Unlike in run_check, failing to write these bytes is an error.
int ring_check::run_added_check(std::vector<ring_edit>& left_out) {
  m_left_out = &left_out;
  m_ring.reset(std::fopen(m_ring_name.c_str(), "rb"));
  if (!m_ring) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring_name.c_str());
    return -1;
  }
  (void)m_ring_index.build(m_ring_name);
  std::vector<group_packet> group;
  for (bool more = true; more;) {
    if (read_group(group, more) < 0) {
      return -1;
    }
    (void)check_group(group);
  }
  m_ring.reset();
  if (m_in_place.empty()) {
    return 0;
  }
  file_ptr f(std::fopen(m_ring_name.c_str(), "r+b"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", m_ring_name.c_str());
    return -1;
  }
  for (const auto& [position, byte] : m_in_place) {
    std::fseek(f.get(), position, SEEK_SET);
    std::fputc(byte, f.get());
  }
  return check_write_error(f.get());
}

}  // namespace

// The list is emptied first, so it holds places from this ring alone; after a failure it may hold
// part of them.
int check_added_ring(const std::string& ring, std::vector<ring_edit>& left_out) {
  left_out.clear();
  ring_check check("", ring);
  return check.run_added_check(left_out);
}

int check_ring_command(const std::string& search, const std::string& ring) {
  ring_check check(search, ring);
  return check.run_check();
}

// Judged by the first byte alone. An empty or unreadable file gives false, as does a ring that
// starts with a secret key.
bool is_public_ring(const std::string& ring) {
  std::uint8_t tag = 0;
  return read_file_head(ring.c_str(), &tag, 1) == 1 && tag == TAG_PUBLIC_KEY;
}

}  // namespace qex
