/*
 * Finds keys by scanning ring files packet by packet, and deciphers secret keys. find_public_key
 * remembers the latest key packet and decides at the user ID packets behind it, so its results
 * combine both. unlock_secret_key builds on it: the lookup yields a ring name and a position, and
 * the packet there is read again with one pass phrase hash after another until it opens. The
 * hashes live in two lists of the process state, and one that worked goes to the front of
 * env_pass_list for later calls. The last two functions work inside one key, from positions such
 * as those lookups return.
 */
#include "keys/lookup.h"

#include <algorithm>
#include <cstring>

#include "crypto/idea_cfb.h"
#include "crypto/random.h"
#include "env/keyboard.h"

#include "base/byte_order.h"
#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "keys/listing.h"

namespace qex {

namespace {

// The longest ring name typed at the file-name prompt.
constexpr int RING_NAME_PROMPT_MAX = 59;

// A key being looked at while a ring is scanned.
struct candidate {
  // Offset of the key packet's first byte, where later reads and the revocation test start.
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  // What reading the key packet returned; a user ID match hands it on as the result.
  int status = 0;
  // False until a key packet has been met, so a user ID at the head of a damaged ring is not taken
  // for a key's.
  bool seen = false;
};

bool starts_with_0x(const std::string& s, bool either_case) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || (either_case && s[1] == 'X'));
}

// Asks for another ring file name; false (not found) for an empty answer or where no
// question may be asked.
bool ask_ring_name(int flags, std::string& ring_name) {
  if (run.opt_pipe || settings.batchmode) {
    return false;
  }
  msgf((flags & FIND_SECRET) != 0 ? "Enter secret key filename: " : "Enter public key filename: ");
  // The buffer is one byte larger than the limit passed on. The name is built from the returned
  // length, and ring_name stays as it was when the answer is empty.
  char line[RING_NAME_PROMPT_MAX + 1] = {};
  const int len = read_keyboard_line(line, RING_NAME_PROMPT_MAX, true);
  if (len <= 0) {
    return false;
  }
  ring_name.assign(line, static_cast<std::size_t>(len));
  return true;
}

// The key packet at position read with the context (or none), every field asked for.
int read_secret_at(std::FILE* f, std::uint32_t position, cfb_context* cfb, std::uint32_t* ts,
                   std::uint16_t* validity, unit* n, unit* e, unit* d, unit* p, unit* q, unit* u) {
  // Each attempt has to read the packet from its start, and the attempt before has moved the
  // stream.
  std::fseek(f, static_cast<long>(position), SEEK_SET);
  return read_ring_packet(f, cfb, nullptr, ts, validity, nullptr, n, e, d, p, q, u, nullptr,
                          nullptr, nullptr);
}

int try_pass_key(std::FILE* f, std::uint32_t position, const std::array<std::uint8_t, 16>& key,
                 std::uint32_t* ts, std::uint16_t* validity, unit* n, unit* e, unit* d, unit* p,
                 unit* q, unit* u) {
  // Cipher feedback changes the context while it deciphers, so a context cannot serve two
  // attempts; each hash gets a new one, wiped as soon as the packet has been read.
  wiped<cfb_context> cfb;
  cfb_init(*cfb, key);
  const int rc = read_secret_at(f, position, cfb.get(), ts, validity, n, e, d, p, q, u);
  cfb_wipe(*cfb);
  return rc;
}

bool in_pass_lists(const std::array<std::uint8_t, 16>& key) {
  auto same = [&](const pass_hash_entry& entry) { return entry.hash == key; };
  return std::any_of(run.env_pass_list.begin(), run.env_pass_list.end(), same) ||
         std::any_of(run.arg_pass_list.begin(), run.arg_pass_list.end(), same);
}

// Puts the hash in front, so the next unlocking tries it first. The insertion invalidates
// iterators and references into env_pass_list, so this must not be called from a loop over that
// list.
void remember_pass_key(const std::array<std::uint8_t, 16>& key) {
  pass_hash_entry entry;
  entry.hash = key;
  run.env_pass_list.insert(run.env_pass_list.begin(), entry);
  wipe(entry.hash.data(), entry.hash.size());
}

}  // namespace

std::string lowercase_ascii(std::string text) {
  for (char& c : text) {
    // Comparing with the letters directly keeps the result independent of the locale, and bytes
    // above 127 pass through.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

bool userid_matches(const std::string& userid, const std::string& search, const unit* n) {
  if (search.empty()) {
    return true;
  }
  if (userid.empty()) {
    return false;
  }
  std::string target = userid;
  std::string wanted = search;
  // With n, "0xAB12" becomes "AB12" and is sought in the key ID text; both sides are folded below,
  // so the case of the hex digits does not matter. Without n, "0x" has no special meaning and is
  // compared as text.
  if (n != nullptr && starts_with_0x(search, true)) {
    target = modulus_id_text(n).data();
    wanted = search.substr(2);
  }
  target = lowercase_ascii(target);
  wanted = lowercase_ascii(wanted);
  if (n != nullptr) {
    return target.find(wanted) != std::string::npos;
  }
  return target == wanted;
}

// ---------------------------------------------------------------- public keys

int find_public_key(int flags, std::string& ring_name, std::uint32_t* position,
                    std::uint16_t* packet_length, const key_id* id, std::uint32_t* timestamp,
                    std::uint16_t* validity, std::uint8_t* userid, unit* n, unit* e) {
  // userid is both input and output, so the search text is copied before anything can overwrite
  // it. The caller's outputs are written only after a match.
  const std::string search = id == nullptr ? userid_text(userid) : std::string();
  // These outlive the packet loop because a match is decided at a user ID packet, while n, e, time
  // and validity came from the key packet before it.
  big_integer local_n{};
  big_integer local_e{};
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  std::uint32_t ts = 0;
  std::uint16_t days = 0;

  for (;;) {
    // The extension is tried only for a name that does not exist as given. A name typed at the
    // prompt passes through here as well.
    if (!path_exists(ring_name)) {
      add_default_extension(ring_name, ".qex");
    }
    if (!path_exists(ring_name)) {
      if ((flags & FIND_ONCE) != 0) {
        return -1;
      }
      msgf("\n\aKeyring file '%s' does not exist. ", ring_name.c_str());
      msgf("\n");
    } else {
      if (settings.verbose_mode) {
        std::fprintf(run.message_stream, "searching key ring file '%s' ", ring_name.c_str());
        if (id != nullptr) {
          std::fprintf(run.message_stream, "for keyID %s\n", key_id_text(*id).data());
        } else {
          std::fprintf(run.message_stream, "for userid \"%s\"\n", search.c_str());
        }
      }
      file_ptr f(std::fopen(ring_name.c_str(), "rb"));
      if (!f) {
        return -1;
      }
      // A seek makes the position known to the stream: the ftell of each packet then
      // costs no system call, and a search through a large ring stays a plain read.
      std::fseek(f.get(), 0, SEEK_SET);
      candidate key;
      bool skip = false;
      for (;;) {
        // Taken before the read, since this is where the packet starts; the position after the
        // read less this one is its length with header.
        const long at = std::ftell(f.get());
        std::uint8_t tag = 0;
        const int rc = read_ring_packet(f.get(), nullptr, &tag, &ts, &days, uid, local_n.data(),
                                        local_e.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
        if (rc == RING_END) {
          break;
        }
        // A key in a bad or unsupported format does not end the search, as a user ID may still
        // match it or a later key may be the one wanted. Other errors mean that the packet borders
        // can no longer be relied on.
        if (rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) {
          msgf("\n\aCould not read key from file '%s'.\n", ring_name.c_str());
          return rc;
        }
        if (is_key_packet_tag(tag)) {
          key.position = static_cast<std::uint32_t>(at);
          key.length = static_cast<std::uint16_t>(std::ftell(f.get()) - at);
          key.status = rc;
          key.seen = true;
          skip = false;
          // Disabled keys are passed over only in user ID searches; a lookup by key ID finds them
          // whatever the flag says.
          if (id == nullptr && (flags & FIND_WITH_DISABLED) == 0) {
            const long after = std::ftell(f.get());
            std::uint8_t trust = 0;
            // If the next packet is not a trust packet, the stream returns to it, since it may be
            // the user ID to be compared.
            if (get_trust_packet(f.get(), &trust) != 0) {
              std::fseek(f.get(), after, SEEK_SET);
            } else if ((trust & TRUST_DISABLED) != 0) {
              skip = true;
            }
          }
          continue;
        }
        // Once skip is set, the other user IDs of this key are ignored; the next key packet clears
        // it.
        if (skip || tag != TAG_USER_ID || !key.seen) {
          continue;
        }
        // A key ID match also waits for a user ID packet, so a key without one is not found. It
        // accepts the key's first user ID, whereas a text search returns the user ID that matched.
        // An unreadable key has no modulus to compare, hence the status test.
        const bool match = id != nullptr
                               ? key.status == 0 && modulus_has_key_id(*id, local_n.data())
                               : userid_matches(userid_text(uid), search, local_n.data());
        if (!match) {
          continue;
        }
        // The key is displayed before the revocation test, so with FIND_SHOW even a key that is
        // then refused has been shown.
        if ((flags & FIND_SHOW) != 0) {
          (void)display_key(f.get(), key.position, 0);
        }
        std::fseek(f.get(), static_cast<long>(key.position), SEEK_SET);
        // A compromise slot that cannot be read counts as revoked.
        const bool revoked = key.status == 0 && key_has_compromise_cert(f.get()) != 0;
        if ((flags & FIND_SKIP_REVOKED) != 0 && revoked) {
          if ((flags & FIND_SHOW) != 0) {
            msgf("\n\aSorry, this key has been revoked by its owner.\n");
          } else {
            msgf("\nKey for user ID \"%s\"\nhas been revoked.  You cannot use this key.\n",
                 printable(userid_text(uid)).c_str());
          }
          // The search goes on with the next key. Meeting the same key packet again would clear
          // skip and match it once more, so one packet is stepped over first.
          skip = true;
          std::uint8_t skipped = 0;
          (void)skip_ring_packet(f.get(), &skipped);
          continue;
        }
        int status = key.status;
        // revoked implies a status of 0, so no read error is hidden here. LOOKUP_REVOKED is
        // negative, and a caller that tests for less than 0, such as unlock_secret_key, treats the
        // key as not usable. With FIND_SKIP_REVOKED also set, a revoked key does not get this far.
        if ((flags & FIND_FLAG_REVOKED) != 0 && revoked) {
          status = LOOKUP_REVOKED;
        }
        if (position != nullptr) {
          *position = key.position;
        }
        if (packet_length != nullptr) {
          *packet_length = key.length;
        }
        if (timestamp != nullptr) {
          *timestamp = ts;
        }
        if (validity != nullptr) {
          *validity = days;
        }
        // The whole buffer is copied, not just the text, so the caller must provide
        // USERID_BUFFER_SIZE bytes.
        if (userid != nullptr) {
          std::memcpy(userid, uid, USERID_BUFFER_SIZE);
        }
        // All units are copied, high zero ones included, so n and e must each have room for a full
        // big_integer.
        if (n != nullptr) {
          std::copy(local_n.begin(), local_n.end(), n);
        }
        if (e != nullptr) {
          std::copy(local_e.begin(), local_e.end(), e);
        }
        return status;
      }
      f.reset();
      if ((flags & FIND_ONCE) != 0) {
        return -1;
      }
      if (id != nullptr) {
        msgf("\n\aKey matching expected Key ID %s not found in file '%s'.\n",
             key_id_text(*id).data(), ring_name.c_str());
      } else {
        msgf("\n\aKey matching userid '%s' not found in file '%s'.\n", search.c_str(),
             ring_name.c_str());
      }
    }
    // A new name replaces the caller's ring_name and starts the search over from the file check.
    if (!ask_ring_name(flags, ring_name)) {
      return -1;
    }
  }
}

// ---------------------------------------------------------------- secret keys

int unlock_secret_key(int flags, const std::optional<std::string>& ring_name, const key_id* id,
                      std::uint32_t* timestamp, std::uint16_t* validity,
                      std::array<std::uint8_t, 16>* pass_key, std::uint8_t* pass_needed,
                      std::uint8_t* userid, unit* n, unit* e, unit* d, unit* p, unit* q, unit* u) {
  std::string ring = ring_name ? *ring_name : settings.secring;
  std::uint8_t local_uid[USERID_BUFFER_SIZE] = {};
  // The buffer also carries the search text when id is null. With neither id nor userid the text
  // has length 0, which matches any user ID, so the first key not passed over is taken.
  std::uint8_t* uid = userid != nullptr ? userid : local_uid;
  big_integer local_n{};
  big_integer local_e{};
  // Secret numbers the caller did not ask for still have to be read, so they go into local buffers
  // of the wiped type.
  wiped<big_integer> ld;
  wiped<big_integer> lp;
  wiped<big_integer> lq;
  wiped<big_integer> lu;
  unit* nn = n != nullptr ? n : local_n.data();
  unit* ee = e != nullptr ? e : local_e.data();
  unit* dd = d != nullptr ? d : ld->data();
  unit* pp = p != nullptr ? p : lp->data();
  unit* qq = q != nullptr ? q : lq->data();
  unit* uu = u != nullptr ? u : lu->data();
  std::uint32_t ts = 0;
  std::uint16_t days = 0;
  std::uint32_t position = 0;

  // The user may have typed another file name, so ring, not ring_name, is the file that position
  // belongs to and the one opened below.
  const int found =
      find_public_key(flags | FIND_SECRET, ring, &position, nullptr, id, &ts, &days, uid, nn, ee);
  // A key that is unreadable or flagged as revoked ends here too, since those codes are negative.
  if (found < 0) {
    return found;
  }
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  wiped<std::array<std::uint8_t, 16>> key;
  bool needed = false;
  // The first read has no cipher context. It succeeds for a key stored in clear, and RING_LOCKED
  // tells that a pass phrase is needed.
  int rc = read_secret_at(f.get(), position, nullptr, &ts, &days, nn, ee, dd, pp, qq, uu);
  if (rc == RING_LOCKED) {
    needed = true;
    if ((flags & FIND_ASK_PASSPHRASE) == 0) {
      for (const pass_hash_entry& entry : run.env_pass_list) {
        rc = try_pass_key(f.get(), position, entry.hash, &ts, &days, nn, ee, dd, pp, qq, uu);
        // Any result but RING_LOCKED ends the trials, a read error included, which is reported
        // further down.
        if (rc != RING_LOCKED) {
          *key = entry.hash;
          break;
        }
      }
      // Runs only while the key is still locked. A hash that works moves from this list to the
      // other, so the next call finds it in the loop above.
      for (auto it = run.arg_pass_list.begin(); rc == RING_LOCKED && it != run.arg_pass_list.end();
           ++it) {
        rc = try_pass_key(f.get(), position, it->hash, &ts, &days, nn, ee, dd, pp, qq, uu);
        if (rc >= 0) {
          *key = it->hash;
          // The hash was copied out first because erase destroys the entry and invalidates the
          // iterator; the break must follow before the loop touches it again.
          run.arg_pass_list.erase(it);
          remember_pass_key(*key);
          break;
        }
      }
    }
    if (rc == RING_LOCKED) {
      // Nobody can be asked in batch mode, so a key that is still locked ends the call with -1.
      if (settings.batchmode) {
        msgf("\n\aError:  Bad pass phrase.\n");
        return -1;
      }
      msgf("\nYou need a pass phrase to unlock your RSA secret key. ");
      // With FIND_SHOW the lookup has already displayed the key, so its details are not repeated.
      if ((flags & FIND_SHOW) == 0) {
        msgf("\nKey for user ID: %s\n", printable(userid_text(uid)).c_str());
        msgf("%d-bit key, key ID %s, created %s\n", static_cast<int>(big_bit_length(nn)),
             modulus_id_text(nn).data(), date_text(ts).data());
      }
      for (int attempt = 0; attempt < 3 && rc == RING_LOCKED; ++attempt) {
        // A return of 0 ends the questions early and leaves rc at RING_LOCKED.
        if (ask_pass_phrase(*key, PASS_ONCE) == 0) {
          break;
        }
        rc = try_pass_key(f.get(), position, *key, &ts, &days, nn, ee, dd, pp, qq, uu);
        if (rc == 0) {
          // Without FIND_ASK_PASSPHRASE both lists have just failed, so the typed hash cannot be
          // in them. With it they were not tried, and the check avoids a second entry.
          if ((flags & FIND_ASK_PASSPHRASE) == 0 || !in_pass_lists(*key)) {
            remember_pass_key(*key);
          }
        } else if (rc == RING_LOCKED) {
          msgf("\n\aError:  Bad pass phrase.\n");
        }
      }
      if (rc == RING_LOCKED) {
        msgf("No passphrase; secret key unavailable.\n");
      }
    }
  }
  f.reset();
  // Set ahead of the error returns below, so a caller who gets RING_LOCKED still learns that a
  // pass phrase was needed.
  if (pass_needed != nullptr) {
    *pass_needed = needed ? 1 : 0;
  }
  if (rc == RING_LOCKED) {
    return RING_LOCKED;
  }
  if (rc < 0) {
    msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
    return -1;
  }
  // For a key stored in clear no hash was put into key, so pass_needed has to tell whether this
  // value means anything.
  if (pass_key != nullptr) {
    *pass_key = *key;
  }
  if (timestamp != nullptr) {
    *timestamp = ts;
  }
  if (validity != nullptr) {
    *validity = days;
  }
  if (d != nullptr && !settings.quiet_mode) {
    if (!needed) {
      msgf("\nAdvisory warning: This RSA secret key is not protected by a passphrase.\n");
    } else {
      msgf("Pass phrase is good.  ");
    }
  }
  // A zero secret exponent means that the packet held only a public key. The outputs may be filled
  // by now, so callers must use them only when the result is 0.
  if (big_is_zero(dd)) {
    msgf("\n\aKey file '%s' is not a secret key file.\n", ring.c_str());
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- inside one key

int find_userid_in_key(const std::string& ring_name, std::uint32_t key_position,
                       const std::string& search, std::uint32_t* userid_position,
                       std::uint16_t* userid_length, bool whole_text) {
  file_ptr f(std::fopen(ring_name.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  std::fseek(f.get(), static_cast<long>(key_position), SEEK_SET);
  big_integer n{};
  std::uint8_t tag = 0;
  int rc = read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, nullptr, n.data(), nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // An unreadable key packet is accepted, as the user IDs behind it can still be compared. A
  // packet that is no key gives -1 or its read error.
  if ((rc < 0 && rc != RING_BAD_KEY && rc != RING_UNSUPPORTED) || !is_key_packet_tag(tag)) {
    return rc < 0 ? rc : -1;
  }
  std::uint8_t uid[USERID_BUFFER_SIZE];
  for (;;) {
    const long at = std::ftell(f.get());
    rc = read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, uid, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == RING_END) {
      return -1;
    }
    if (rc < 0) {
      return rc;
    }
    // The next key packet ends this key's user IDs.
    if (is_key_packet_tag(tag)) {
      return -1;
    }
    if (tag != TAG_USER_ID) {
      continue;
    }
    // "0x" takes the first user ID without a comparison, since key_position has already fixed the
    // key. Passing null for n asks userid_matches for equality: "test" is found in "Test key", but
    // with whole_text it is not a match.
    if (starts_with_0x(search, false) ||
        userid_matches(userid_text(uid), search, whole_text ? nullptr : n.data())) {
      if (userid_position != nullptr) {
        *userid_position = static_cast<std::uint32_t>(at);
      }
      if (userid_length != nullptr) {
        *userid_length = static_cast<std::uint16_t>(std::ftell(f.get()) - at);
      }
      return 0;
    }
  }
}

int find_signature_on_userid(const std::string& ring_name, std::uint32_t userid_position,
                             const key_id& signer, std::uint32_t* sig_time,
                             std::uint32_t* sig_position, std::uint16_t* sig_length) {
  file_ptr f(std::fopen(ring_name.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  std::fseek(f.get(), static_cast<long>(userid_position), SEEK_SET);
  std::uint8_t tag = 0;
  // Steps over the user ID packet itself, so the loop starts with what follows it.
  int rc = skip_ring_packet(f.get(), &tag);
  if (rc < 0) {
    return rc;
  }
  for (;;) {
    const long at = std::ftell(f.get());
    key_id who{};
    rc = read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &who, nullptr, nullptr);
    if (rc == RING_END) {
      return -1;
    }
    // Another key or user ID ends the certifications of this one. The test comes before the
    // general error check, so an unreadable next key stops the search instead of being passed
    // over.
    if (is_key_packet_tag(tag) || tag == TAG_USER_ID) {
      return rc < 0 ? rc : -1;
    }
    if ((rc == RING_BAD_KEY || rc == RING_UNSUPPORTED) && is_signature_tag(tag)) {
      continue;  // a certification that cannot be read names no signer
    }
    if (rc < 0) {
      return rc;
    }
    // Trust packets and other signers' certifications are passed over. The first one by the signer
    // is returned, even if more follow.
    if (!is_signature_tag(tag) || who != signer) {
      continue;
    }
    // Noted now because reading the time below moves the stream.
    const long end = std::ftell(f.get());
    if (sig_position != nullptr) {
      *sig_position = static_cast<std::uint32_t>(at);
    }
    if (sig_length != nullptr) {
      *sig_length = static_cast<std::uint16_t>(end - at);
    }
    if (sig_time != nullptr) {
      // The time follows version, mdlen and class, after a length field of the size the
      // tag says; it is part of the digested material only when mdlen is 5 or more.
      const long header = 1 + (1L << (tag & 3));
      // Worked example: when tag & 3 is 1, the length field has two bytes and header is 3.
      // Version, mdlen and class are then at at + 3 to at + 5, and the big-endian time starts at
      // at + 6, which is fields + 3.
      std::uint8_t fields[7] = {};
      std::fseek(f.get(), at + header, SEEK_SET);
      // The first test keeps the seven bytes within this packet, so a short one cannot borrow from
      // its neighbour. These checks run only when the time is asked for, and position and length
      // may already be set when they fail.
      if (end - at - header < 7 || std::fread(fields, 1, 7, f.get()) != 7 || fields[1] < 5) {
        return RING_BAD_KEY;
      }
      *sig_time = get_be32(fields + 3);
    }
    return 0;
  }
}

}  // namespace qex
