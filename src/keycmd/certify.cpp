#include "keycmd/certify.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/ringedit.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "keys/usage.h"
#include "message/sign.h"

namespace qex {

namespace {

// Certification classes: 0x10 plus the level of identity proof (0 to 3).
constexpr std::uint8_t CERT_CLASS = 0x10;
constexpr int MAX_CERT_LEVEL = 3;
// The trust byte of a new certification: on the chain of trust, checked, trust 7.
constexpr std::uint8_t NEW_CERT_TRUST = 0xC7;
constexpr std::uint8_t REVOCATION_TRUST = 0x00;
// The answer to the identity question: one digit (and room for a stray key).
constexpr std::size_t LEVEL_ANSWER_MAX = 2;
// The largest key packet: tag, 2-byte length and the longest ring packet body.
constexpr std::size_t MAX_KEY_PACKET = 3 + MAX_RING_PACKET;

struct secret_key {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
};

// A signature after a user ID: where it stands (its trust packet included) and who made
// it.
struct cert_slot {
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  key_id signer{};
  std::uint8_t sig_class = 0;
};

// A user ID inside a key: where new signatures go (after the user ID and its trust
// packet) and the signatures that follow it.
struct userid_place {
  std::uint32_t insert_at = 0;
  std::vector<cert_slot> certs;
};

int locate_userid(const std::string& ring, std::uint32_t key_position, const std::string& userid,
                  userid_place& place) {
  std::uint32_t uid_position = 0;
  std::uint16_t uid_length = 0;
  if (find_userid_in_key(ring, key_position, userid, &uid_position, &uid_length, true) != 0) {
    return -1;
  }
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  long at = static_cast<long>(uid_position) + uid_length;
  std::fseek(f.get(), at, SEEK_SET);
  if (get_trust_packet(f.get(), nullptr) == 0) {
    at = std::ftell(f.get());
  }
  std::fseek(f.get(), at, SEEK_SET);
  place.insert_at = static_cast<std::uint32_t>(at);
  place.certs.clear();
  bool after_signature = false;
  for (;;) {
    const long start = std::ftell(f.get());
    std::uint8_t tag = 0;
    std::uint8_t sig_class = 0;
    key_id signer{};
    const int rc =
        read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, &signer, nullptr, &sig_class);
    if (rc == RING_END) {
      return 0;
    }
    const long end = std::ftell(f.get());
    if (is_signature_tag(tag) && rc == RING_UNSUPPORTED) {
      after_signature = false;  // names no signer that could be ours
      continue;
    }
    if (rc < 0) {
      msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
      return -1;
    }
    if (is_signature_tag(tag)) {
      place.certs.push_back({static_cast<std::uint32_t>(start),
                             static_cast<std::uint32_t>(end - start), signer, sig_class});
      after_signature = true;
    } else if (tag == TAG_TRUST && after_signature) {
      place.certs.back().length = static_cast<std::uint32_t>(end - place.certs.back().position);
      after_signature = false;
    } else if (tag != TAG_TRUST) {
      return 0;
    }
  }
}

// Feeds the key packet as it stands on the ring (tag and length included) into ctx.
int digest_key_packet(const std::string& ring, std::uint32_t position, std::uint16_t length,
                      md5_context& ctx) {
  std::array<std::uint8_t, MAX_KEY_PACKET> packet{};
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  if (length < 3 || length > packet.size() ||
      std::fseek(f.get(), static_cast<long>(position), SEEK_SET) != 0 ||
      std::fread(packet.data(), 1, length, f.get()) != length || !is_key_packet_tag(packet[0])) {
    msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
    return -1;
  }
  md5_update(ctx, packet.data(), length);
  return 0;
}

// The certifier's messages for a key out of its validity period or not allowed to sign.
bool certifier_may_sign(int usage) {
  switch (usage) {
    case KEY_EXPIRED:
      msgf("Your key is too old to sign with.\n");
      return false;
    case KEY_NOT_YET_VALID:
      msgf("Your key will be generated in future. *oops*\n");
      return false;
    case KEY_USE_ENCR:
      msgf("This key is an ENCRyption only key.\n");
      return false;
    default:
      return true;
  }
}

// Unlocks the secret key with the key ID and checks that it may certify now.
int unlock_certifier(const key_id& id, int flags, secret_key& key) {
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  if (unlock_secret_key(flags, std::nullopt, &id, &created, &validity, nullptr, nullptr, uid,
                        key.n.data(), key.e.data(), key.d.data(), key.p.data(), key.q.data(),
                        key.u.data()) < 0) {
    return -1;
  }
  return certifier_may_sign(check_key_usage(uid, std::nullopt, created, &validity)) ? 0 : -1;
}

// Signs the digested material with the key and writes the signature packet (followed by
// a trust packet when one is given) at the place of the first edit; further edits follow.
int sign_into_ring(const std::string& ring, md5_context& ctx, std::uint8_t sig_class,
                   secret_key& key, std::uint32_t insert_at, std::optional<std::uint8_t> trust,
                   std::optional<ring_edit> also) {
  std::array<std::uint8_t, MAX_SIGNATURE_PACKET + 3> packet{};
  const int length = make_signature_packet(
      std::span<std::uint8_t, MAX_SIGNATURE_PACKET>(packet.data(), MAX_SIGNATURE_PACKET), ctx,
      sig_class, key.n.data(), key.e.data(), key.d.data(), key.p.data(), key.q.data(),
      key.u.data());
  if (length < 0) {
    return -1;
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (trust) {
    packet[size++] = TAG_TRUST;
    packet[size++] = 1;
    packet[size++] = *trust;
  }
  std::vector<ring_edit> edits{{insert_at, 0, std::span<const std::uint8_t>(packet.data(), size)}};
  if (also) {
    edits.push_back(*also);
  }
  return rewrite_ring(ring, edits, false);
}

// The user's own key, chosen for certifying: its key ID and the text that names it.
struct own_key {
  key_id id{};
  std::string text;
};

// Finds the user's key on the secret ring by my_userid (no pass phrase yet), makes sure
// it stands on the target ring too and may sign now; an encryption-only key is
// exchanged once for its signing partner.
int choose_own_key(const std::string& my_userid, const std::string& ring, own_key& own) {
  std::uint8_t selecting[USERID_BUFFER_SIZE] = {};
  set_userid(selecting, my_userid);
  bool exchanged = false;
  for (;;) {
    std::string secring = settings.secring;
    big_integer n{};
    std::uint8_t found[USERID_BUFFER_SIZE];
    std::copy(std::begin(selecting), std::end(selecting), found);
    if (find_public_key(FIND_SECRET, secring, nullptr, nullptr, nullptr, nullptr, nullptr, found,
                        n.data(), nullptr) < 0) {
      return -1;
    }
    own.id = key_id_from_modulus(n.data());
    own.text = userid_text(selecting).empty() ? userid_text(found) : userid_text(selecting);

    std::string target = ring;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    std::uint8_t public_uid[USERID_BUFFER_SIZE] = {};
    if (find_public_key(FIND_ONCE | FIND_SKIP_REVOKED, target, nullptr, nullptr, &own.id, &created,
                        &validity, public_uid, nullptr, nullptr) < 0) {
      msgf(
          "\nError: Key for signing userid '%s'\ndoes not appear in public keyring '%s'.\n"
          "Thus, a signature made with this key cannot be checked on this keyring.\n",
          userid_text(found).c_str(), ring.c_str());
      return -1;
    }
    const int usage = check_key_usage(public_uid, std::nullopt, created, &validity);
    if (usage != KEY_USE_ENCR) {
      return certifier_may_sign(usage) ? 0 : -1;
    }
    msgf("This key is an ENCRyption only key.\n");
    // Only once: should the partner be an encryption key too, the search would go round.
    if (exchanged || !swap_usage_word(public_uid, usage_swap::ENCR_TO_SIGN)) {
      return -1;
    }
    msgf("Try to obtain the corresponding SIGN key.\n");
    std::copy(std::begin(public_uid), std::end(public_uid), selecting);
    exchanged = true;
  }
}

// The key to certify or whose certification to revoke, as the user saw it.
struct target_key {
  std::string ring;
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
};

// Shows the key whose user ID matches userid on the ring, with its fingerprint.
int show_target_key(const std::string& userid, const std::string& ring, target_key& key) {
  msgf("\nLooking for key for user '%s':\n", userid.c_str());
  key.ring = ring;
  set_userid(key.userid, userid);
  big_integer n{};
  big_integer e{};
  if (find_public_key(FIND_SHOW | FIND_SKIP_REVOKED, key.ring, &key.position, &key.length, nullptr,
                      &key.created, &key.validity, key.userid, n.data(), e.data()) < 0) {
    return -1;
  }
  print_fingerprint(key_fingerprint(n.data(), e.data()), true);
  return 0;
}

bool agreed(const char* question) {
  msgf("%s", translate(question));
  std::fflush(run.message_stream);
  return ask_yes_no('n');
}

}  // namespace

int certify_key_command(const std::string& userid, const std::string& ring,
                        const std::string& my_userid) {
  own_key own;
  if (choose_own_key(my_userid, ring, own) < 0) {
    return -1;
  }
  target_key key;
  if (show_target_key(userid, ring, key) < 0) {
    return -1;
  }
  const int usage = check_key_usage(key.userid, std::nullopt, key.created, &key.validity);
  if (usage == KEY_EXPIRED) {
    msgf("This key is too old to be signed.\n");
    return -1;
  }
  if (usage == KEY_NOT_YET_VALID) {
    msgf("This key will be generated in future. *oops*\n");
    return -1;
  }
  return certify_userid(key.ring, key.position, key.length, userid_text(key.userid), own.id,
                        own.text, false);
}

int certify_userid(const std::string& ring, std::uint32_t key_position, std::uint16_t key_length,
                   const std::string& userid, const key_id& certifier,
                   const std::string& signer_text, bool self) {
  userid_place place;
  if (locate_userid(ring, key_position, userid, place) < 0) {
    return -1;
  }
  for (const cert_slot& cert : place.certs) {
    if (cert.signer == certifier) {
      if (cert.sig_class == SIG_CERT_REVOKE) {
        msgf("\n\aKey cert is already revoked by user '%s'.\n", signer_text.c_str());
      } else {
        msgf("\n\aKey is already signed by user '%s'.\n", signer_text.c_str());
      }
      return -1;
    }
  }
  std::uint8_t sig_class = CERT_CLASS;
  if (!self) {
    if (!agreed("\n\nREAD CAREFULLY:  Based on your own direct first-hand knowledge, are\n"
                "you absolutely certain that you are prepared to solemnly certify that\n"
                "the above public key actually belongs to the user specified by the\n"
                "above user ID (y/N)? ")) {
      return -1;
    }
    msgf(
        "\n\nREAD CAREFULLY:  How did you prove the users real identity ?\n"
        "\t0) What? I do not understand this question.\n"
        "\t1) No attempt made at all to identify the user with a real name.\n"
        "\t2) Some casual attempt made to identify user with his name.\n"
        "\t3) Heavy-duty identification efforts, photo ID, direct contact...\n");
    std::fflush(run.message_stream);
    const std::string answer = prompt_line(LEVEL_ANSWER_MAX);
    if (!answer.empty() && answer[0] >= '0' && answer[0] <= '0' + MAX_CERT_LEVEL) {
      sig_class = static_cast<std::uint8_t>(CERT_CLASS + (answer[0] - '0'));
    }
  }

  wiped<md5_context> ctx;
  md5_init(*ctx);
  if (digest_key_packet(ring, key_position, key_length, *ctx) < 0) {
    return -1;
  }
  md5_update(*ctx, userid.data(), userid.size());

  // Certifying someone else's key always asks for the pass phrase: a remembered one must
  // not certify on the user's behalf.
  wiped<secret_key> key;
  if (unlock_certifier(certifier, self ? 0 : FIND_ASK_PASSPHRASE, *key) < 0) {
    return -1;
  }
  if (sign_into_ring(ring, *ctx, sig_class, *key, place.insert_at, NEW_CERT_TRUST, std::nullopt) <
      0) {
    return -1;
  }
  msgf("\nKey signature certificate added.\n");
  return 0;
}

int revoke_certification_command(const std::string& userid, const std::string& ring,
                                 const std::string& my_userid) {
  own_key own;
  if (choose_own_key(my_userid, ring, own) < 0) {
    return -1;
  }
  target_key key;
  if (show_target_key(userid, ring, key) < 0) {
    return -1;
  }
  // A key not yet valid may have its certification revoked; one out of use no more.
  if (check_key_usage(key.userid, std::nullopt, key.created, &key.validity) == KEY_EXPIRED) {
    msgf("This key is already out of use.\n");
    return -1;
  }
  return revoke_certification(key.ring, key.position, key.length, userid_text(key.userid), own.id,
                              own.text, settings.batchmode);
}

int revoke_certification(const std::string& ring, std::uint32_t key_position,
                         std::uint16_t key_length, const std::string& userid,
                         const key_id& certifier, const std::string& signer_text, bool batch) {
  userid_place place;
  if (locate_userid(ring, key_position, userid, place) < 0) {
    return -1;
  }
  const cert_slot* mine = nullptr;
  for (const cert_slot& cert : place.certs) {
    if (cert.signer == certifier) {
      mine = &cert;
      break;
    }
  }
  if (mine == nullptr) {
    msgf("\n\aKey is not signed by user '%s'.\n", signer_text.c_str());
    return -1;
  }
  // A second revocation would only replace the first.
  if (mine->sig_class == SIG_CERT_REVOKE) {
    msgf("\n\aKey cert is already revoked by user '%s'.\n", signer_text.c_str());
    return -1;
  }
  if (!batch &&
      !agreed("\n\nREAD CAREFULLY:  Are you absolutely certain that you are prepared to revoke\n"
              "your certificate, so that the above public key DOES NOT longer belong to\n"
              "the user specified by the above user ID (y/N)? ")) {
    return -1;
  }
  wiped<md5_context> ctx;
  md5_init(*ctx);
  if (digest_key_packet(ring, key_position, key_length, *ctx) < 0) {
    return -1;
  }
  md5_update(*ctx, userid.data(), userid.size());
  wiped<secret_key> key;
  if (unlock_certifier(certifier, 0, *key) < 0) {
    return -1;
  }
  const ring_edit drop_old{mine->position, mine->length, {}};
  if (sign_into_ring(ring, *ctx, SIG_CERT_REVOKE, *key, place.insert_at, REVOCATION_TRUST,
                     drop_old) < 0) {
    return -1;
  }
  msgf("\nKey signature certificate revoked.\n");
  return 0;
}

int make_compromise_certificate(const key_id& id, const std::string& ring) {
  wiped<secret_key> key;
  if (unlock_secret_key(0, std::nullopt, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                        key->n.data(), key->e.data(), key->d.data(), key->p.data(), key->q.data(),
                        key->u.data()) < 0) {
    return -1;
  }
  std::string target = ring;
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  if (find_public_key(FIND_ONCE, target, &position, &length, &id, &created, &validity, uid, nullptr,
                      nullptr) < 0) {
    return -1;
  }
  long insert_at = 0;
  {
    file_ptr f(std::fopen(target.c_str(), "rb"));
    if (!f) {
      msgf("\n\aCan't open key ring file '%s'\n", target.c_str());
      return -1;
    }
    insert_at = static_cast<long>(position) + length;
    std::fseek(f.get(), insert_at, SEEK_SET);
    if (get_trust_packet(f.get(), nullptr) == 0) {
      insert_at = std::ftell(f.get());
    }
    std::fseek(f.get(), insert_at, SEEK_SET);
    std::uint8_t tag = 0;
    if (skip_ring_packet(f.get(), &tag) == 0 && is_signature_tag(tag)) {
      msgf("This key has already been revoked.\n");
      return -1;
    }
  }
  const int usage = check_key_usage(uid, std::nullopt, created, &validity);
  if (usage == KEY_EXPIRED || usage == KEY_NOT_YET_VALID) {
    msgf(usage == KEY_EXPIRED ? "This key is too old to be revoked.\n"
                              : "This key will be generated in future. *oops*\n");
    if (!agreed("The compromise certificate might not be accepted on newer versions.\n"
                "Revoke anyway? (y/N)")) {
      return -1;
    }
  }
  wiped<md5_context> ctx;
  md5_init(*ctx);
  if (digest_key_packet(target, position, length, *ctx) < 0) {
    return -1;
  }
  if (sign_into_ring(target, *ctx, SIG_KEY_COMPROMISE, *key, static_cast<std::uint32_t>(insert_at),
                     std::nullopt, std::nullopt) < 0) {
    return -1;
  }
  msgf("\nKey compromise certificate created.\n");
  return 0;
}

}  // namespace qex
