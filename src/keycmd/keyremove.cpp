/*
 * Cuts byte ranges out of a key ring: a whole key, one user ID with what belongs to it, or chosen
 * signatures. Both commands find the key, read its packets as a key_group, turn the user's answers
 * into ring_edit ranges and hand these to write_without, which builds a copy and puts it in the
 * ring's place. Positions hold only for the ring they were read from and only until it is
 * replaced, so all questions come before the write, and the secret ring is searched and read on
 * its own.
 */
#include "keycmd/keyremove.h"

#include <cstdio>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/charset.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "keycmd/keygroup.h"
#include "keycmd/ringedit.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "trust/keymaint.h"

namespace qex {

namespace {

// Between the signer's key ID and name on a certification line.
constexpr int SIGNER_NAME_GAP = 15;

// The question goes in as an argument, so a percent sign in it is not taken as a format. It has no
// line end, hence the flush before the answer is awaited. No is the default.
bool agreed(const char* question) {
  msgf("%s", translate(question));
  std::fflush(run.message_stream);
  return ask_yes_no('n');
}

// The ring's first byte decides, so an empty or unreadable ring counts as public.
bool is_secret_ring(const std::string& ring) {
  std::uint8_t tag = 0;
  return read_file_head(ring.c_str(), &tag, 1) == 1 && tag == TAG_SECRET_KEY;
}

// What goes: the whole key, or the share of one user ID.
struct removal {
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  bool whole_key = true;
  std::string userid;  // the user ID removed alone
};

// The range runs to the next key packet, so trust packets, user IDs and signatures go with their
// key: position 1000 and end 1850 give 850 bytes.
removal whole_key(const key_group& g) {
  return {static_cast<std::uint32_t>(g.position),
          static_cast<std::uint32_t>(g.end - g.position),
          true,
          {}};
}

// index must be that of a user ID item. Its trust packet and certifications go too, since the
// range ends at the next user ID or the group's end: from 1200 to 1500 it is 300 bytes.
removal one_userid(const key_group& g, std::size_t index) {
  const auto start = static_cast<std::uint32_t>(g.items[index].position);
  return {start, static_cast<std::uint32_t>(g.userid_share_end(index)) - start, false,
          g.items[index].userid};
}

// Writes the ring without the removed bytes; a public ring gets its trust computed again
// before it takes the old ring's place. 0, or -1 after a message.
int write_without(const std::string& ring, std::span<const ring_edit> removals, bool secret) {
  temp_file copy = write_ring_copy(ring, removals, secret);
  if (!copy) {
    return -1;
  }
  // Removing a key or signature can change how far other keys are trusted. The work is done on the
  // copy, so a failure here leaves the ring as it was.
  if (!secret && update_ring_trust(copy.name()) < 0) {
    return -1;
  }
  return replace_ring(copy, ring, false);
}

int remove_range(const std::string& ring, const removal& r, bool secret) {
  const ring_edit edit{r.position, r.length, {}};
  if (write_without(ring, std::span(&edit, 1), secret) != 0) {
    return -1;
  }
  msgf(r.whole_key ? "\nKey removed from key ring.\n" : "\nUser ID removed from key ring.\n");
  return 0;
}

// The same key, found by its ID, on the secret ring: the whole key, or the user ID with
// the same text when the secret key has others too.
int remove_from_secret_ring(const key_id& id, const std::string& userid, const removal& done) {
  std::string secring = settings.secring;
  std::uint32_t position = 0;
  // No match is a success: many public keys have no secret key here, and the removal from the
  // first ring stands.
  if (find_public_key(FIND_ONCE | FIND_SECRET, secring, &position, nullptr, &id, nullptr, nullptr,
                      nullptr, nullptr, nullptr) != 0) {
    return 0;
  }
  key_group g;
  if (read_key_group_at(secring, position, g) != 0) {
    return -1;
  }
  removal r = whole_key(g);
  if (!done.whole_key) {
    const std::size_t index = g.find_userid(done.userid);
    // The last user ID stays, as a secret key without one could no longer be found by name.
    if (index == g.items.size() || g.userid_count() < 2) {
      return 0;
    }
    r = one_userid(g, index);
  }
  if (!agreed("\nKey or user ID is also present in secret keyring.\n"
              "Do you also want to remove it from the secret keyring (y/N)? ")) {
    return 0;
  }
  msgf("\nRemoving from key ring: '%s'", secring.c_str());
  msgf(", userid \"%s\".\n", userid.c_str());
  {
    // The block closes the stream before remove_range replaces the same file.
    file_ptr f(std::fopen(secring.c_str(), "rb"));
    if (f) {
      (void)display_key(f.get(), g.position, 0);
    }
  }
  // A secret key cannot be had again from anyone else: one more question.
  if (r.whole_key && !settings.force &&
      !agreed("\nAre you sure you want this key removed (y/N)? ")) {
    return 0;
  }
  return remove_range(secring, r, true);
}

// The first user ID of the key, else the first key, on the ring or the PUBRING ring.
std::string signer_name(const std::string& ring, const key_id& signer) {
  // The ring being edited comes first, then the user's public ring; an empty result means that
  // neither knows the signer.
  for (const std::string& where : {ring, settings.pubring}) {
    std::string name = where;
    std::uint8_t uid[USERID_BUFFER_SIZE] = {};
    if (find_public_key(FIND_ONCE, name, nullptr, nullptr, &signer, nullptr, nullptr, uid, nullptr,
                        nullptr) == 0) {
      return userid_text(uid);
    }
  }
  return {};
}

}  // namespace

int remove_key_command(const std::string& userid, const std::string& ring_in, bool secret_too) {
  std::string ring = ring_in;
  add_default_extension(ring, ".qex");
  if (userid.empty()) {
    return -1;
  }
  msgf("\nRemoving from key ring: '%s'", ring.c_str());
  msgf(", userid \"%s\".\n", userid.c_str());
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  set_userid(uid, userid);
  std::uint32_t position = 0;
  big_integer n{};
  const int found = find_public_key(FIND_ONCE | FIND_SHOW, ring, &position, nullptr, nullptr,
                                    nullptr, nullptr, uid, n.data(), nullptr);
  // A key that is damaged or of an unsupported kind is still accepted, so that it can be removed.
  if (found < 0 && found != RING_BAD_KEY && found != RING_UNSUPPORTED) {
    msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
    return -1;
  }
  key_group g;
  if (read_key_group_at(ring, position, g) != 0) {
    return -1;
  }
  removal r = whole_key(g);
  if (g.userid_count() > 1) {
    // A yes removes the whole key with no further question, even without the force setting. After
    // a no, the user IDs are offered in ring order until the first yes; chosen stays at
    // items.size() until then, and if it is still there at the end nothing is removed.
    if (!agreed("\nKey has more than one user ID.\nDo you want to remove the whole key (y/N)? ")) {
      std::size_t chosen = g.items.size();
      for (std::size_t i = 0; i < g.items.size() && chosen == g.items.size(); ++i) {
        if (g.items[i].tag != TAG_USER_ID) {
          continue;
        }
        msgf("Remove \"%s\" (y/N)? ", to_external_text(g.items[i].userid).c_str());
        std::fflush(run.message_stream);
        if (ask_yes_no('n')) {
          chosen = i;
        }
      }
      if (chosen == g.items.size()) {
        msgf("\nNo more user ID's\n");
        return -1;
      }
      r = one_userid(g, chosen);
    }
  } else if (!settings.force && !agreed("\nAre you sure you want this key removed (y/N)? ")) {
    return -1;
  }
  // Determined before the removal, because taking out the only key leaves no first byte to judge
  // by.
  const bool secret = is_secret_ring(ring);
  if (remove_range(ring, r, secret) != 0) {
    return -1;
  }
  // The second ring is left alone when the first was itself secret, or when found shows that the
  // key could not be read, as its ID is computed from the modulus.
  if (!secret_too || found != 0 || secret) {
    return 0;
  }
  return remove_from_secret_ring(key_id_from_modulus(n.data()), userid, r);
}

int remove_signatures_command(const std::string& userid, const std::string& ring_in) {
  if (userid.empty()) {
    return -1;
  }
  std::string ring = ring_in;
  msgf("\nRemoving signatures from userid '%s' in key ring '%s'\n", userid.c_str(), ring.c_str());
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  set_userid(uid, userid);
  std::uint32_t position = 0;
  if (find_public_key(FIND_ONCE | FIND_SHOW, ring, &position, nullptr, nullptr, nullptr, nullptr,
                      uid, nullptr, nullptr) < 0) {
    msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
    return -1;
  }
  std::uint32_t uid_position = 0;
  if (find_userid_in_key(ring, position, userid, &uid_position, nullptr, false) != 0) {
    msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
    return -1;
  }
  key_group g;
  if (read_key_group_at(ring, position, g) != 0) {
    return -1;
  }
  std::size_t start = 0;
  // Turns the file position into an item index. Without a match start is items.size(), the next
  // loop does not run, and the command ends with no signatures to remove.
  while (start < g.items.size() && g.items[start].position != static_cast<long>(uid_position)) {
    ++start;
  }
  std::size_t stop = start + 1;
  int count = 0;
  for (; stop < g.items.size() && g.items[stop].tag != TAG_USER_ID; ++stop) {
    count += is_signature_tag(g.items[stop].tag) ? 1 : 0;
  }
  if (count == 0) {
    msgf("\nKey has no signatures to remove.\n");
    return 0;
  }
  msgf("\nKey has %d signature(s):\n", count);

  std::vector<ring_edit> removals;
  // The answer for a signature also holds for the packets after it, up to the next signature, so
  // its trust packet goes with it. Starting as true keeps the user ID's own trust packet. With
  // user ID, trust, signature A, trust, signature B, trust, a yes for A and a no for B cut two
  // packets and count one signature.
  bool keep = true;
  int removed = 0;
  std::FILE* out = run.message_stream;
  for (std::size_t i = start + 1; i < stop; ++i) {
    const group_item& item = g.items[i];
    if (is_signature_tag(item.tag)) {
      // An unreadable signature is listed with "?" and a zero key ID, and can be removed like the
      // others.
      const bool readable = item.status == 0;
      msgf(readable && item.sig_class == SIG_CERT_REVOKE ? "rev" : "sig");
      std::fprintf(out, "%c     ", readable ? ' ' : '?');
      std::fprintf(out, "%s%*s", key_id_text(readable ? item.signer : key_id{}).data(),
                   SIGNER_NAME_GAP, "");
      const std::string name = readable ? signer_name(ring, item.signer) : std::string();
      if (!name.empty()) {
        std::fprintf(out, "%s\n", to_external_text(name).c_str());
      } else {
        msgf("(Unknown signator, can't be checked)\n");
      }
      keep = !agreed("Remove this signature (y/N)? ");
      removed += keep ? 0 : 1;
    }
    if (!keep) {
      removals.push_back({static_cast<std::uint32_t>(item.position), item.length, {}});
    }
  }
  // Runs even when each answer was no: the list is then empty, but the ring is still rewritten and
  // a public ring's trust computed again.
  if (write_without(ring, removals, is_secret_ring(ring)) != 0) {
    return -1;
  }
  if (removed == 0) {
    msgf("\nNo key signatures removed.\n");
  } else {
    msgf("\n%d key signature(s) removed.\n", removed);
  }
  return 0;
}

}  // namespace qex
