/*
 * Changes a key on the public and secret rings as the answers at the keyboard direct. Small
 * changes overwrite one trust byte in place, while new packets go in through ring edits that
 * rewrite a ring. Editing first finds the public key, derives its key ID and looks for the secret
 * key by that ID; without an unlocked secret key only the owner trust can be edited. Otherwise the
 * questions come first, then the secret ring is replaced, and the public ring last. Packet
 * positions are plain file offsets, so each holds only until something before it in the ring
 * changes.
 */
#include "keycmd/keyedit.h"

#include <array>
#include <cstdio>
#include <optional>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "env/charset.h"
#include "env/keyboard.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "keycmd/certify.h"
#include "keycmd/ringedit.h"
#include "keys/keyring.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "trust/keymaint.h"
#include "trust/trust_bytes.h"

namespace qex {

namespace {

// The trust byte of a key the user accepts as an ultimately trusted introducer.
constexpr std::uint8_t ULTIMATE_TRUST = TRUST_AXIOMATIC | OWNER_ULTIMATE;
// The mask drops the top bit and the two low bits of a packet tag, leaving its type: 0x98 and 0x99
// both give 0x18, whatever their length field size.
constexpr std::uint8_t TAG_TYPE_MASK = 0x7C;
constexpr std::uint8_t PUBLIC_KEY_TYPE = 0x18;
// The secret ring's default name, refused whatever SECRING says.
constexpr const char* DEFAULT_SECRET_RING = "secring.qex";

// The integers of one key are kept together so that a single wipe covers all six.
struct secret_integers {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
};

// Asks a translated question with no as the default. The stream is flushed because the question
// ends without a newline and must be visible before the answer is read.
bool agreed(const char* question) {
  msgf("%s", translate(question));
  std::fflush(run.message_stream);
  return ask_yes_no('n');
}

// Writes the trust byte of the trust packet at position into the ring in place. 0, or -1
// after a message.
int rewrite_trust(const std::string& ring, long trust_position, std::uint8_t trust) {
  // Mode r+b changes the file without truncating it, and fails on a missing ring instead of
  // creating one.
  file_ptr f(std::fopen(ring.c_str(), "r+b"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  // A trust packet is a tag byte, a length byte and then the trust byte, hence the offset of 2:
  // for a packet at 241 the byte written is at 243.
  std::fseek(f.get(), trust_position + 2, SEEK_SET);
  std::fputc(trust, f.get());
  return check_write_error(f.get());
}

// The owner-trust packet right after the key packet at position: its position, or -1
// when there is none; trust receives its byte.
long key_trust_position(const std::string& ring, std::uint32_t position, std::uint16_t length,
                        std::uint8_t& trust) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  // The key packet's length is taken to cover its header too, so a key at 100 with length 141 has
  // its trust packet at 241.
  const long at = static_cast<long>(position) + length;
  std::fseek(f.get(), at, SEEK_SET);
  return get_trust_packet(f.get(), &trust) == 0 ? at : -1;
}

// Where a new user ID goes: after the packet at anchor and everything up to the next
// user ID or key packet (or the end of the ring).
long insertion_point(const std::string& ring, long anchor) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return -1;
  }
  std::fseek(f.get(), anchor, SEEK_SET);
  std::uint8_t tag = 0;
  // Steps over the anchor packet itself, since the loop would otherwise stop at once on a key or
  // user ID anchor.
  if (skip_ring_packet(f.get(), &tag) != 0) {
    return -1;
  }
  for (;;) {
    // The offset is noted before the packet is skipped, because its tag is known only afterwards,
    // when the stream already stands behind it.
    const long at = std::ftell(f.get());
    const int rc = skip_ring_packet(f.get(), &tag);
    if (rc == RING_END) {
      return at;
    }
    if (rc != 0) {
      return -1;
    }
    // Trust and signature packets are passed over, so those of the anchor stay attached to it. For
    // user ID, trust, signature, trust, user ID, the result is the start of the second user ID.
    if (is_key_packet_tag(tag) || tag == TAG_USER_ID) {
      return at;
    }
  }
}

// The owner-trust edit for a key whose secret key is not at hand.
int edit_owner_trust(const std::string& ring, std::uint32_t position, long trust_position,
                     std::uint8_t trust, const std::string& userid) {
  msgf("\nNo secret key available.  Editing public key trust parameter.\n");
  if (trust_position < 0) {
    msgf("\n\aFile '%s' is not a public keyring.\n", ring.c_str());
    return -1;
  }
  {
    file_ptr f(std::fopen(ring.c_str(), "rb"));
    if (f) {
      (void)display_key(f.get(), static_cast<long>(position), DISPLAY_TRUST | DISPLAY_CERTS);
    }
  }
  // Only the owner trust bits are compared with the answer; the other bits of the byte play no
  // part in whether anything changed.
  const int current = trust & OWNER_TRUST_MASK;
  msgf("Current trust for this key's owner is: %s\n", owner_trust_name(current));
  const int answer = ask_owner_trust(to_external_text(userid), trust);
  if (answer == current) {
    return 0;
  }
  // A negative answer or one above OWNER_COMPLETE leaves the ring untouched, so this path cannot
  // raise a key to a higher value.
  if (answer < 0 || answer > OWNER_COMPLETE) {
    return -1;
  }
  // Replaces the owner trust bits alone and carries the remaining bits of the old byte over.
  const auto byte = static_cast<std::uint8_t>((trust & ~OWNER_TRUST_MASK) | answer);
  if (rewrite_trust(ring, trust_position, byte) != 0) {
    return -1;
  }
  msgf("Public key ring updated.\n");
  return 0;
}

// The new secret key packet, and with it the new user ID when there is one, in the
// place of the old key packet on the secret ring. 0, or -1 after a message.
int replace_secret_key(const std::string& secring, std::uint32_t position, std::uint16_t length,
                       cfb_context* cfb, std::uint32_t created, std::uint16_t validity,
                       const std::uint8_t* userid, bool with_userid, const secret_integers& key) {
  // The scratch file will hold secret key material, in clear when cfb is null, so it is requested
  // as private and to be wiped.
  const temp_file scratch = tempfile(TF_WIPE | TF_USE_TMP | TF_PRIVATE);
  if (!scratch) {
    return -1;
  }
  if (save_key_to_file(scratch.name(), cfb, created, validity, userid, key.n.data(), key.e.data(),
                       key.d.data(), key.p.data(), key.q.data(), key.u.data()) != 0) {
    return -1;
  }
  // Declared before the stream so that it is destroyed after it: the stream uses these buffers
  // until it is closed.
  stream_buffers buffers;
  file_ptr f(std::fopen(scratch.name().c_str(), "rb"));
  if (!f) {
    return -1;
  }
  buffers.attach(f.get(), nullptr);
  std::uint32_t take = bytes_remaining(f.get());
  // The scratch file holds the key packet followed by a user ID. Without a new user ID only the
  // first packet is taken, its length being the offset reached after skipping it; otherwise the
  // old user ID would appear twice on the ring.
  if (!with_userid) {
    std::uint8_t tag = 0;
    if (skip_ring_packet(f.get(), &tag) != 0) {
      return -1;
    }
    take = static_cast<std::uint32_t>(std::ftell(f.get()));
    std::rewind(f.get());
  }
  secure_vector<std::uint8_t> bytes(take);
  if (std::fread(bytes.data(), 1, take, f.get()) != take) {
    return -1;
  }
  f.reset();
  // Exactly the old key packet is replaced, so the user IDs after it stay. If a 500 byte packet
  // gives way to 510 bytes of key and 12 of user ID, the ring grows by 22 and the new ID comes
  // before the old ones.
  const ring_edit edit{position, length, bytes};
  return rewrite_ring(secring, std::span(&edit, 1), true);
}

}  // namespace

int add_userid_to_ring(const std::string& ring, const std::uint8_t* userid,
                       std::uint32_t position) {
  // The first byte of userid is its length, which also serves as the packet length. "Bob" becomes
  // the tag, 3 and three letters, then a three byte trust packet, 8 bytes in all.
  secure_vector<std::uint8_t> bytes{TAG_USER_ID, userid[0]};
  bytes.insert(bytes.end(), userid + 1, userid + 1 + userid[0]);
  bytes.insert(bytes.end(), {TAG_TRUST, 1, NEW_OWN_USERID_TRUST});
  // A replaced length of 0 makes this a pure insertion: no byte of the ring is dropped.
  const ring_edit edit{position, 0, bytes};
  return rewrite_ring(ring, std::span(&edit, 1), false);
}

int edit_key_command(const std::string& userid, const std::string& ring_in) {
  if (userid.empty() || ring_in.empty()) {
    return -1;
  }
  std::string ring = ring_in;
  if (!path_exists(ring)) {
    replace_extension(ring, ".qex");
  }
  const std::string tail = path_tail(ring);
  // Only the last path component is compared, so a ring of the same name in another directory is
  // refused as well.
  if (tail == DEFAULT_SECRET_RING || tail == path_tail(settings.secring)) {
    msgf(
        "\nThis operation may not be performed on a secret keyring.\n"
        "Defaulting to public keyring.");
    ring = settings.pubring;
  }
  msgf("\nEditing userid \"%s\" in key ring: '%s'.\n", userid.c_str(), ring.c_str());
  if (!path_exists(ring)) {
    msgf("\nCan't open public key ring file '%s'\n", ring.c_str());
    return -1;
  }

  // Holds the search text on the way in; after the search it is used as the full user ID of the
  // key found.
  std::uint8_t found_uid[USERID_BUFFER_SIZE] = {};
  set_userid(found_uid, userid);
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  big_integer n{};
  if (find_public_key(FIND_ONCE | FIND_SHOW, ring, &position, &length, nullptr, nullptr, nullptr,
                      found_uid, n.data(), nullptr) < 0) {
    msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
    return -1;
  }
  {
    file_ptr f(std::fopen(ring.c_str(), "rb"));
    if (!f) {
      msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
      return -1;
    }
    const int first = std::fgetc(f.get());
    // Looks at the first packet of the ring, not at the key found; an empty file gives EOF and is
    // refused too.
    if (first == EOF || (static_cast<std::uint8_t>(first) & TAG_TYPE_MASK) != PUBLIC_KEY_TYPE) {
      msgf("\n\aFile '%s' is not a public keyring.\n", ring.c_str());
      return -1;
    }
    // The revocation check reads from the stream's position, so it must first stand at the key
    // packet.
    std::fseek(f.get(), static_cast<long>(position), SEEK_SET);
    if (key_has_compromise_cert(f.get()) != 0) {
      msgf("\n\aThis key has been revoked by its owner.\n");
      return -1;
    }
  }
  std::uint8_t trust = 0;
  // A result of -1 is not an error yet: the owner trust edit refuses it, while the path with a
  // secret key merely skips the introducer question.
  const long trust_position = key_trust_position(ring, position, length, trust);
  const key_id id = key_id_from_modulus(n.data());

  const std::string secring = settings.secring;
  if (!path_exists(secring)) {
    msgf("\nCan't open secret key ring file '%s'\n", secring.c_str());
    return -1;
  }
  std::string secret_ring = secring;
  std::uint32_t secret_position = 0;
  std::uint16_t secret_length = 0;
  const bool on_secret_ring =
      find_public_key(FIND_ONCE | FIND_SECRET, secret_ring, &secret_position, &secret_length, &id,
                      nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
  wiped<secret_integers> key;
  wiped<std::array<std::uint8_t, 16>> pass_key;
  std::uint8_t pass_needed = 0;
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  // The order matters: the pass phrase is asked for only when the secret key was found. A key that
  // cannot be unlocked is treated like an absent one and leads to the owner trust edit.
  if (!on_secret_ring ||
      unlock_secret_key(FIND_ONCE, secring, &id, &created, &validity, pass_key.get(), &pass_needed,
                        nullptr, key->n.data(), key->e.data(), key->d.data(), key->p.data(),
                        key->q.data(), key->u.data()) < 0) {
    return edit_owner_trust(ring, position, trust_position, trust, userid_text(found_uid));
  }

  if (trust_position >= 0 && (trust & ULTIMATE_TRUST) != ULTIMATE_TRUST &&
      agreed("\nUse this key as an ultimately-trusted introducer (y/N)? ")) {
    // Written at once, before the later questions, so a later failure does not undo it. The whole
    // byte is replaced, not combined with the old one.
    if (rewrite_trust(ring, trust_position, ULTIMATE_TRUST) != 0) {
      return -1;
    }
  }
  msgf("\nCurrent user ID: %s", to_external_text(userid_text(found_uid)).c_str());

  std::uint8_t new_uid[USERID_BUFFER_SIZE] = {};
  bool userid_added = false;
  long insert_at = 0;
  if (agreed("\nDo you want to add a new user ID (y/N)? ")) {
    msgf("\nEnter the new user ID: ");
    std::fflush(run.message_stream);
    // One byte of the buffer is reserved for the length prefix.
    std::string typed = prompt_line(USERID_BUFFER_SIZE - 1);
    if (typed.empty()) {
      return -1;
    }
    for (char& c : typed) {
      c = static_cast<char>(to_internal_char(static_cast<unsigned char>(c)));
    }
    set_userid(new_uid, typed);
    // Anchored at the key packet, the new user ID lands before the first existing one and so
    // becomes primary; anchored at the matched user ID, it follows that ID and its signatures.
    long anchor = static_cast<long>(position);
    if (!agreed("\nMake this user ID the primary user ID for this key (y/N)? ")) {
      std::uint32_t matched = 0;
      if (find_userid_in_key(ring, position, userid, &matched, nullptr, false) != 0) {
        return -1;
      }
      anchor = static_cast<long>(matched);
    }
    // Worked out before the secret ring is touched, so an unreadable public ring ends the command
    // with both key packets unchanged.
    insert_at = insertion_point(ring, anchor);
    if (insert_at < 0) {
      msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
      return -1;
    }
    userid_added = true;
  }

  wiped<cfb_context> cfb;
  // Without a new pass phrase the key keeps its present protection: pass_key still holds the hash
  // that unlocked it.
  bool encipher = pass_needed != 0;
  if (agreed("\nDo you want to change your pass phrase (y/N)? ")) {
    encipher = ask_pass_phrase(*pass_key, PASS_CONFIRM) != 0;
    if (encipher) {
      // Remembered, so that the certification of a new user ID does not ask again.
      pass_hash_entry entry;
      entry.hash = *pass_key;
      run.env_pass_list.insert(run.env_pass_list.begin(), entry);
      wipe(entry.hash.data(), entry.hash.size());
    }
  } else if (!userid_added) {
    msgf("(No changes will be made.)\n");
    return 0;
  }
  if (encipher) {
    cfb_init(*cfb, *pass_key);
  }
  // The cipher context has been set up from the hash by now, so the hash can go; wiping it earlier
  // would spoil the key.
  wipe(pass_key.get(), sizeof *pass_key);
  const int replaced =
      replace_secret_key(secring, secret_position, secret_length, encipher ? cfb.get() : nullptr,
                         created, validity, userid_added ? new_uid : found_uid, userid_added, *key);
  // Both are wiped before the result is looked at, so the failure path leaves no secrets behind
  // either.
  cfb_wipe(*cfb);
  wipe(key.get(), sizeof *key);
  if (replaced != 0) {
    msgf("\n\aUnable to update secret key ring.\n");
    return -1;
  }
  msgf("\nSecret key ring updated...\n");
  // The backup holds the key as it was, without a pass phrase: it does not stay.
  if (pass_needed == 0 && encipher) {
    std::string backup = link_target(secring);
    replace_extension(backup, ".bak");
    if (path_exists(backup) && wipe_file(backup) == 0 && std::remove(backup.c_str()) == 0) {
      msgf("\nThe backup '%s' held the secret key without a pass phrase: it has been wiped.\n",
           backup.c_str());
    }
  }

  if (!userid_added) {
    msgf("(No need to update public key ring)\n");
    return 0;
  }
  // The user ID and its certification go into a copy, which then replaces the ring once:
  // its ".bak" is the ring from before the command.
  temp_file copy = write_ring_copy(ring, {}, false);
  if (!copy ||
      add_userid_to_ring(copy.name(), new_uid, static_cast<std::uint32_t>(insert_at)) != 0) {
    msgf("\n\aUnable to update public key ring.\n");
    return -1;
  }
  if (settings.autosign) {
    const std::string text = userid_text(new_uid);
    // The certification is made on the copy. The key's position and length still hold there,
    // because the user ID was inserted behind the key packet. A failure abandons the copy and
    // leaves the public ring as it was, though the secret ring is already updated.
    if (certify_userid(copy.name(), position, length, text, id, text, true) != 0) {
      return -1;
    }
  }
  if (replace_ring(copy, ring, false) != 0) {
    msgf("\n\aUnable to update public key ring.\n");
    return -1;
  }
  msgf("Public key ring updated.\n");
  return 0;
}

int disable_key_command(const std::string& userid, const std::string& ring_in) {
  std::string ring = ring_in;
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  set_userid(uid, userid);
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  big_integer n{};
  // Disabled keys must be found here, or there would be no way to enable one again.
  if (find_public_key(FIND_SHOW | FIND_WITH_DISABLED, ring, &position, &length, nullptr, nullptr,
                      nullptr, uid, n.data(), nullptr) < 0) {
    return -1;
  }
  const key_id id = key_id_from_modulus(n.data());
  std::string secring = settings.secring;
  // Only whether the secret key is there: no pass phrase is asked for now.
  if (find_public_key(FIND_ONCE | FIND_SECRET, secring, nullptr, nullptr, &id, nullptr, nullptr,
                      nullptr, nullptr, nullptr) == 0) {
    msgf(
        "\nDo you want to permanently revoke your public key\n"
        "by issuing a secret key compromise certificate\n"
        "for \"%s\" (y/N)? ",
        to_external_text(userid_text(uid)).c_str());
    std::fflush(run.message_stream);
    // Declining the revocation does not end the command; it goes on to the reversible disabled
    // mark.
    if (ask_yes_no('n')) {
      return make_compromise_certificate(id, ring);
    }
  }
  std::uint8_t trust = 0;
  const long trust_position = key_trust_position(ring, position, length, trust);
  if (trust_position < 0) {
    msgf("\n\aFile '%s' is not a public keyring.\n", ring.c_str());
    msgf("You can only disable keys on your public keyring.\n");
    return -1;
  }
  // The question depends on the present state, and only the TRUST_DISABLED bit is switched, so the
  // owner trust survives disabling and enabling.
  std::uint8_t changed = 0;
  if ((trust & TRUST_DISABLED) != 0) {
    if (!agreed("\nKey is already disabled.\nDo you want to enable this key again (y/N)? ")) {
      return -1;
    }
    changed = static_cast<std::uint8_t>(trust & ~TRUST_DISABLED);
  } else {
    if (!agreed("\nDisable this key (y/N)? ")) {
      return -1;
    }
    changed = static_cast<std::uint8_t>(trust | TRUST_DISABLED);
  }
  return rewrite_trust(ring, trust_position, changed);
}

}  // namespace qex
