/*
 * Shows one key of an open ring and turns its dates, fingerprint and trust values into text. A
 * display runs in two stages: gather_key reads the key packet and the packets behind it into a
 * key_info, then display_key prints from that record in the form the flags choose. Because the
 * gathering comes first, the ring is back at the caller's position before anything is written. The
 * one state kept between calls is the noted key ID text, which a display with DISPLAY_NOTE_KEY_ID
 * replaces and last_displayed_key_id hands out.
 */
#include "keys/listing.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/md5.h"
#include "keys/keyring.h"
#include "keys/usage.h"
#include "keys/userhash.h"
#include "platform/clock.h"

namespace qex {

namespace {

// The key ID text noted by the last display with DISPLAY_NOTE_KEY_ID.
key_id_chars noted_key_id{};

// One certification under a user ID. When readable is false the signer is not looked up by name
// and its key ID text is printed instead.
struct cert_info {
  key_id signer{};
  std::uint8_t sig_class = 0;
  std::uint8_t trust = 0;
  bool readable = true;
};

// A user ID and its certifications in ring order. trust here belongs to the user ID itself; the
// trust of a certification is held in its own cert_info.
struct userid_info {
  std::string text;
  std::uint8_t trust = 0;
  std::vector<cert_info> certs;
};

// What display_key shows about one key, gathered before anything is printed.
struct key_info {
  std::uint8_t tag = 0;
  // The result of reading the key packet. When it is not 0, bits, id and fingerprint keep their
  // zero defaults, and gather_key clears created and validity too.
  int status = 0;
  unsigned bits = 0;
  key_id id{};
  std::uint32_t created = 0;
  // Days from created to the expiry date; 0 means that the key has none.
  std::uint16_t validity = 0;
  bool revoked = false;
  // The low three bits hold the trust level and 0x20 marks a disabled key: 0x26 is a disabled key
  // whose owner has level 6, completely trusted.
  std::uint8_t owner_trust = 0;
  std::vector<userid_info> userids;
  std::array<std::uint8_t, 16> fingerprint{};
};

// Takes the trust byte masked with 7. Levels without a sentence give null, which display_key tests
// so that it prints nothing for them.
const char* owner_trust_sentence(int value) {
  switch (value) {
    case 2:
      return "This user is untrusted to certify other keys.\n";
    case 5:
      return "This user is generally trusted to certify other keys.\n";
    case 6:
      return "This user is completely trusted to certify other keys.\n";
    case 7:
      return "This axiomatic key is ultimately trusted to certify other keys.\n";
    default:
      return nullptr;
  }
}

// Takes a user ID's trust byte masked with 3, so 0 and 1 are what reaches the default.
const char* validity_sentence(int value) {
  switch (value) {
    case 2:
      return "This key/userID association is marginally certified.\n";
    case 3:
      return "This key/userID association is fully certified.\n";
    default:
      return "This key/userID association is not certified.\n";
  }
}

// These labels end with a line break and an indent, so the signer's name lands on the line below.
// Levels 3 and 4 have no label.
const char* signature_trust_label(int value) {
  switch (value) {
    case 0:
    case 1:
      return "  Questionable certification from:\n  ";
    case 2:
      return "  Untrusted certification from:\n  ";
    case 5:
      return "  Generally trusted certification from:\n  ";
    case 6:
      return "  Completely trusted certification from:\n  ";
    case 7:
      return "  Axiomatically trusted certification from:\n  ";
    default:
      return "";
  }
}

// The labels are padded to 16 characters, so the names printed after them line up in one column.
const char* class_label(std::uint8_t sig_class) {
  switch (sig_class) {
    case 0x10:
      return "  Certified by: ";
    case 0x11:
      return "   Low Cert by: ";
    case 0x12:
      return "Medium Cert by: ";
    case 0x13:
      return "  High Cert by: ";
    case SIG_CERT_REVOKE:
      return "    Revoked by: ";
    default:
      return "  Unknown type: ";
  }
}

const char* type_text(std::uint8_t tag) {
  if (tag == TAG_PUBLIC_KEY) {
    return translate("pub");
  }
  if (tag == TAG_SECRET_KEY) {
    return translate("sec");
  }
  return "???";
}

// Reads the key at position and its packets up to the next key packet. false when the
// key packet itself cannot be read at all.
bool gather_key(std::FILE* ring, long position, key_info& key) {
  // The position must be the start of a key packet, since the first packet read there is taken as
  // the key itself.
  std::fseek(ring, position, SEEK_SET);
  big_integer n{};
  big_integer e{};
  key.status =
      read_ring_packet(ring, nullptr, &key.tag, &key.created, &key.validity, nullptr, n.data(),
                       e.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // A key with a bad format or an unsupported version is still shown, with its user IDs; other
  // read errors give up the whole display.
  if (key.status < 0 && key.status != RING_BAD_KEY && key.status != RING_UNSUPPORTED) {
    return false;
  }
  if (!is_key_packet_tag(key.tag)) {
    return false;
  }
  // Key ID, size and fingerprint are computed from the numbers in the packet, so they exist only
  // when it was read in full.
  if (key.status == 0) {
    key.bits = static_cast<unsigned>(big_bit_length(n.data()));
    key.id = key_id_from_modulus(n.data());
    key.fingerprint = key_fingerprint(n.data(), e.data());
  } else {
    key.created = 0;
    key.validity = 0;
  }
  // The revocation test is run from the start of the key packet. The offset behind that packet is
  // noted first, so that the walk can go on from there whatever the test does to the stream.
  const long after_key = std::ftell(ring);
  std::fseek(ring, position, SEEK_SET);
  key.revoked = key_has_compromise_cert(ring) != 0;
  std::fseek(ring, after_key, SEEK_SET);
  // The owner trust packet is optional. Without one the stream goes back, so that the packet
  // looked at here is not lost to the loop below, which may need it as the first user ID.
  if (get_trust_packet(ring, &key.owner_trust) != 0) {
    key.owner_trust = 0;
    std::fseek(ring, after_key, SEEK_SET);
  }

  std::uint8_t uid[USERID_BUFFER_SIZE];
  for (;;) {
    // Tag, certification and trust start afresh for each packet, so nothing carries over from the
    // one before.
    std::uint8_t tag = 0;
    cert_info cert;
    std::uint8_t trust = 0;
    const int rc =
        read_ring_packet(ring, nullptr, &tag, nullptr, nullptr, uid, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, &cert.signer, &trust, &cert.sig_class);
    // A certification that cannot be read is shown as such; anything else ends the key.
    const bool bad_cert = is_signature_tag(tag) && (rc == RING_BAD_KEY || rc == RING_UNSUPPORTED);
    if ((rc < 0 && !bad_cert) || is_key_packet_tag(tag)) {
      break;
    }
    if (tag == TAG_USER_ID) {
      key.userids.push_back({userid_text(uid), 0, {}});
    } else if (is_signature_tag(tag) && !key.userids.empty()) {
      cert.readable = rc == 0;
      key.userids.back().certs.push_back(cert);
    } else if (tag == TAG_TRUST && !key.userids.empty()) {
      // A trust packet describes the packet it follows: the user ID while no certification has
      // been stored for it, after that the latest certification. For user ID, trust,
      // certification, trust, the first value goes to the user ID and the second to the
      // certification.
      userid_info& last = key.userids.back();
      if (last.certs.empty()) {
        last.trust = trust;
      } else {
        last.certs.back().trust = trust;
      }
    }
  }
  return true;
}

void print_one_line(const key_info& key, int usage, std::FILE* out) {
  // One marker has to do for several conditions, so the order sets the priority: unreadable,
  // revoked, disabled, not yet valid, expired. A revoked key that has also expired shows "#".
  const char* marker = "  ";
  if (key.status != 0) {
    marker = "? ";
  } else if (key.revoked) {
    marker = "# ";
  } else if ((key.owner_trust & 0x20) != 0) {
    marker = "- ";
  } else if (usage == KEY_NOT_YET_VALID) {
    marker = "< ";
  } else if (usage == KEY_EXPIRED) {
    marker = "> ";
  }
  tprintf(out, "%s%s", type_text(key.tag), marker);
  std::fprintf(out, "%4d/%s %s  ", static_cast<int>(key.bits), key_id_text(key.id).data(),
               date_text(key.created).data());
  // front() needs at least one user ID; display_key returns earlier for a key without any.
  std::fprintf(out, "%s\n", printable(key.userids.front().text).c_str());
  // The attribute line only when there is something to say, as in the ring listing.
  if (key.validity != 0 || usage == KEY_USE_ENCR || usage == KEY_USE_SIGN) {
    // The expiry date is the creation time plus the validity in days: created on 2000/02/29 with a
    // validity of 1 gives 2000/03/01.
    if (key.validity != 0) {
      tprintf(out, "           Expire: %s%s",
              date_text(key.created + std::uint32_t{key.validity} * SECONDS_PER_DAY).data(), "  ");
    } else {
      tprintf(out, "                    no expire ");
    }
    if (usage == KEY_USE_ENCR) {
      tprintf(out, "ENCRyption only\n");
    } else if (usage == KEY_USE_SIGN) {
      tprintf(out, "SIGNature only\n");
    } else {
      tprintf(out, "\n");
    }
  }
}

// With DISPLAY_TRUST the label tells how far the signer is trusted, otherwise which class the
// certification has. DISPLAY_TRUST alone prints no certifications.
void print_certs(const userid_info& uid, int flags, std::FILE* out) {
  if ((flags & DISPLAY_CERTS) == 0) {
    return;
  }
  for (const cert_info& cert : uid.certs) {
    if ((flags & DISPLAY_TRUST) != 0) {
      tprintf(out, "%s", translate(signature_trust_label(cert.trust & 7)));
    } else {
      tprintf(out, "%s", translate(class_label(cert.sig_class)));
    }
    const char* name = cert.readable ? lookup_name(cert.signer) : nullptr;
    if (name != nullptr) {
      std::fprintf(out, "%s\n", printable(name).c_str());
    } else {
      tprintf(out, "(KeyID: %s)\n", key_id_text(cert.signer).data());
    }
  }
}

void write_fingerprint(const std::array<std::uint8_t, 16>& fingerprint, bool indent,
                       std::FILE* out) {
  // A width of 1 is less than the text needs, so it adds no padding; 29 right-aligns the text.
  std::fprintf(out, "%*s", indent ? 29 : 1, translate("Key fingerprint ="));
  for (std::size_t i = 0; i < 8; ++i) {
    std::fprintf(out, " %02X", fingerprint[i]);
  }
  // This space and the one in front of the next byte make a gap of two between the halves.
  std::fprintf(out, " ");
  for (std::size_t i = 8; i < 16; ++i) {
    std::fprintf(out, " %02X", fingerprint[i]);
  }
  std::fprintf(out, "\n");
}

}  // namespace

date_chars date_text(std::uint32_t time) {
  date_chars text{};
  if (time == 0) {
    std::snprintf(text.data(), text.size(), "%10s", "");
    return text;
  }
  // Worked example: 951782400 gives tm_year 100, tm_mon 1 and tm_mday 29. With 1900 added to the
  // year and 1 to the month, the text is "2000/02/29", ten characters and the terminating zero.
  const std::time_t t = time;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A 32-bit time ends in 2106: the reductions only tell the compiler that the fields fit.
  const unsigned year = static_cast<unsigned>(tm.tm_year + 1900) % 10000;
  const unsigned month = static_cast<unsigned>(tm.tm_mon + 1) % 100;
  const unsigned day = static_cast<unsigned>(tm.tm_mday) % 100;
  std::snprintf(text.data(), text.size(), "%4u/%02u/%02u", year, month, day);
  return text;
}

std::array<std::uint8_t, 16> key_fingerprint(const unit* n, const unit* e) {
  wiped<md5_context> ctx;
  md5_init(*ctx);
  std::array<std::uint8_t, 2 + 2 * max_units> ext{};
  for (const unit* x : {n, e}) {
    // The external form starts with a two-byte bit count, which the + 2 steps over; count covers
    // the value bytes alone. The order n, then e, is part of the fingerprint's definition and must
    // stay.
    const int count = big_to_external(ext.data(), x);
    md5_update(*ctx, ext.data() + 2, static_cast<std::size_t>(count));
  }
  std::array<std::uint8_t, 16> digest{};
  md5_final(digest.data(), *ctx);
  return digest;
}

void print_fingerprint(const std::array<std::uint8_t, 16>& fingerprint, bool indent) {
  write_fingerprint(fingerprint, indent, run.message_stream);
}

// The pointer leads to a static buffer, so a caller who needs the text beyond the next noting
// display must copy it.
const char* last_displayed_key_id() {
  return noted_key_id.data();
}

int display_key(std::FILE* ring, long position, int flags) {
  return display_key(ring, position, flags, run.message_stream);
}

int display_key(std::FILE* ring, long position, int flags, std::FILE* out) {
  const long saved = std::ftell(ring);
  key_info key;
  const bool readable = gather_key(ring, position, key);
  std::fseek(ring, saved, SEEK_SET);
  if (!readable) {
    return -1;
  }
  if (key.userids.empty()) {
    tprintf(out, "\nWarning: keyid %4d/%s %s  has no user id!\n", static_cast<int>(key.bits),
            key_id_text(key.id).data(), date_text(key.created).data());
    return -1;
  }
  std::uint8_t first[USERID_BUFFER_SIZE];
  // The usage check wants the user ID in its length-prefixed form, so the text is converted back.
  set_userid(first, key.userids.front().text);
  std::uint16_t validity = key.validity;
  const int usage =
      key.status == 0 ? check_key_usage(first, std::nullopt, key.created, &validity) : KEY_USE_ANY;
  // The check got the validity by pointer; storing it back makes the expiry line show the value
  // the check settled on.
  key.validity = validity;

  // The short forms return before the detailed display. If both flags are set, the one-line form
  // wins and no key ID is noted.
  if ((flags & DISPLAY_ONE_LINE) != 0) {
    print_one_line(key, usage, out);
    return 0;
  }
  if ((flags & DISPLAY_NOTE_KEY_ID) != 0) {
    noted_key_id = key_id_text(key.id);
    return 0;
  }

  const bool trust = (flags & DISPLAY_TRUST) != 0;
  const userid_info& primary = key.userids.front();
  tprintf(out, "\nKey for user ID: %s\n", printable(primary.text).c_str());
  tprintf(out, "%d-bit key, key ID %s, created %s\n", static_cast<int>(key.bits),
          key_id_text(key.id).data(), date_text(key.created).data());
  // An unreadable key gets its error line in place of the fingerprint, which was not computed for
  // it.
  if (key.status == RING_BAD_KEY) {
    tprintf(out, "Bad key format.\n");
  } else if (key.status == RING_UNSUPPORTED) {
    tprintf(out, "Unrecognized version.\n");
  } else if ((flags & DISPLAY_FINGERPRINT) != 0) {
    write_fingerprint(key.fingerprint, false, out);
  }
  if (key.revoked) {
    tprintf(out, "Key has been revoked.\n");
  }
  if ((key.owner_trust & 0x20) != 0) {
    tprintf(out, "Key is disabled.\n");
  }
  // For an unreadable key usage is KEY_USE_ANY, so none of these lines appears.
  if (usage == KEY_NOT_YET_VALID || usage == KEY_EXPIRED) {
    tprintf(out, "Key is out of use.\n");
  } else if (usage == KEY_USE_ENCR) {
    tprintf(out, "Key is an ENCRyption only key.\n");
  } else if (usage == KEY_USE_SIGN) {
    tprintf(out, "Key is a SIGNature only key.\n");
  }
  if (trust) {
    if (const char* s = owner_trust_sentence(key.owner_trust & 7)) {
      tprintf(out, "%s", translate(s));
    }
    tprintf(out, "%s", translate(validity_sentence(primary.trust & 3)));
  }
  print_certs(primary, flags, out);
  // The first user ID was shown in the heading, so the rest start at index 1.
  for (std::size_t i = 1; i < key.userids.size(); ++i) {
    const userid_info& other = key.userids[i];
    if (trust) {
      tprintf(out, "\n");
    }
    tprintf(out, "Also known as: %s\n", printable(other.text).c_str());
    if (trust) {
      tprintf(out, "%s", translate(validity_sentence(other.trust & 3)));
    }
    print_certs(other, flags, out);
  }
  return 0;
}

}  // namespace qex
