#include "keycmd/keygen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "crypto/primes.h"
#include "crypto/random.h"
#include "env/keyboard.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/seedfile.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "keycmd/certify.h"
#include "keycmd/ringedit.h"
#include "keys/keyring.h"
#include "keys/lookup.h"
#include "keys/usage.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace qex {

namespace {

constexpr std::size_t SIZE_ANSWER_MAX = 5;
// Random bytes ahead of the enciphered secret integers, and the seed file's key
// material when there is no seed file to key the generator from.
constexpr unsigned SECRET_PREFIX_BITS = 64;
constexpr unsigned SEED_KEY_BITS = 192;

struct key_pair {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
};

// The leading decimal digits of text; 0 when there are none.
int leading_number(const std::string& text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      break;
    }
    value = std::min(value * 10 + (c - '0'), 1000000);
  }
  return value;
}

// Key generation takes its true random bits from the console for as long as it runs.
class keystroke_randomness {
 public:
  keystroke_randomness() { set_prime_random_source(keystroke_prime_source()); }
  ~keystroke_randomness() { set_prime_random_source(nullptr); }
  keystroke_randomness(const keystroke_randomness&) = delete;
  keystroke_randomness& operator=(const keystroke_randomness&) = delete;
};

// A copy of the ring, beside it, with one new key (secret when d is given) at its front;
// when there is no ring yet, the key alone. The ring itself is not touched. An empty
// holder after a message.
temp_file ring_with_new_key(const std::string& ring, cfb_context* cfb, std::uint32_t created,
                            std::uint16_t validity, const std::uint8_t* userid, const key_pair& key,
                            bool secret) {
  const temp_file scratch = tempfile(TF_WIPE | TF_USE_TMP | (secret ? TF_PRIVATE : 0));
  if (!scratch) {
    return {};
  }
  if (save_key_to_file(scratch.name(), cfb, created, validity, userid, key.n.data(), key.e.data(),
                       secret ? key.d.data() : nullptr, secret ? key.p.data() : nullptr,
                       secret ? key.q.data() : nullptr, secret ? key.u.data() : nullptr) != 0) {
    return {};
  }
  return ring_copy_with_key_file(scratch.name(), ring, 0, 0, secret, /*may_be_missing=*/true);
}

// The secret ring as it was before the new key went in: its ".bak" file back in its
// place, or, when there was no ring, none.
void take_back_secret_key(const std::string& secring, bool existed) {
  if (existed) {
    if (restore_ring_backup(secring) != 0) {
      msgf("\n\aThe new secret key stays on '%s'.\n", secring.c_str());
    }
    return;
  }
  if (wipe_file(secring) != 0 || std::remove(secring.c_str()) != 0) {
    msgf("\n\aThe new secret key stays on '%s'.\n", secring.c_str());
  }
}

// The new key certifies its own user ID on the copy of the public ring that is to
// replace the ring; an encryption-only key is certified by its signing partner, found by
// the user ID with SIGN for ENCR. The key stands first on both rings; its secret key is
// on the secret ring already.
void certify_new_key(const key_id& id, const std::string& ring_copy) {
  std::string pubring = ring_copy;
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  if (find_public_key(FIND_ONCE, pubring, &position, &length, &id, nullptr, nullptr, userid,
                      nullptr, nullptr) != 0) {
    return;
  }
  const std::string primary = userid_text(userid);
  key_id signer = id;
  // Only a key for encryption alone needs its partner: "ENCR" elsewhere in the user ID
  // (a name, or beside SIGN) leaves the key to certify itself.
  if (check_key_usage(userid, std::nullopt, std::nullopt, nullptr) == KEY_USE_ENCR &&
      swap_usage_word(userid, usage_swap::ENCR_TO_SIGN)) {
    std::string secring = settings.secring;
    big_integer n{};
    if (find_public_key(FIND_ONCE | FIND_SECRET, secring, nullptr, nullptr, nullptr, nullptr,
                        nullptr, userid, n.data(), nullptr) != 0) {
      msgf("\n\aKey matching userid '%s' not found in file '%s'.\n", userid_text(userid).c_str(),
           secring.c_str());
      return;
    }
    signer = key_id_from_modulus(n.data());
  }
  static_cast<void>(
      certify_userid(pubring, position, length, primary, signer, userid_text(userid), true));
}

}  // namespace

int key_size_choice(const std::string& size_text) {
  const int value = leading_number(size_text);
  if (value == 0) {
    return 0;
  }
  if (value <= 3) {
    return MENU_KEY_BITS[value - 1];
  }
  return std::clamp(value, MIN_KEY_BITS, MAX_KEY_BITS);
}

int make_key_pair(unit* n, unit* e, unit* d, unit* p, unit* q, unit* u, int bits, int exponent_bits,
                  unsigned again_bits, key_pair_maker make) {
  for (int attempt = 1;; ++attempt) {
    const int status = make(n, e, d, p, q, u, bits, exponent_bits);
    if ((status != PRIME_NO_SIEVE_SURVIVOR && status != PRIME_NONE_PASSED) ||
        attempt == KEYGEN_ATTEMPTS) {
      return status;
    }
    request_true_bits(again_bits);
  }
}

int generate_key_pair_command(const std::string& size_text, const std::string& exponent_text,
                              const std::string& userid_given) {
  std::string size_answer = size_text;
  if (size_answer.empty()) {
    msgf("\n");
    msgf(
        "Pick your RSA key size:\n"
        "    1)  1024 bits- User grade, fast but less secure\n"
        "    2)  1535 bits- Regional CA grade, medium speed, good security\n"
        "    3)  2048 bits- Root CA grade, slow, high security\n"
        "Choose 1, 2, or 3, or enter desired number of bits (384...8192): ");
    std::fflush(run.message_stream);
    size_answer = prompt_line(SIZE_ANSWER_MAX);
  }
  const int bits = key_size_choice(size_answer);
  if (bits == 0) {
    return -1;
  }
  const int exponent_bits = leading_number(exponent_text);
  msgf("\n");
  msgf("Generating an RSA key with a %d-bit modulus.\n", bits);

  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  if (!userid_given.empty()) {
    set_userid(userid, userid_given);
    msgf("Generating RSA key-pair with UserID \"%s\".\n", userid_text(userid).c_str());
  } else {
    msgf(
        "\nYou need a user ID for your public key.  The desired form for this\n"
        "user ID is your name, followed by your E-mail address enclosed in\n"
        "<angle brackets>, if you have an E-mail address.\n"
        "Form: Real Name (comment) <email> (options)\n"
        "  Optional options: ENCR, SIGN, EXPIRE:yyyy-mm-dd\n"
        "Enter a user ID for your public key: \n");
    std::fflush(run.message_stream);
    set_userid(userid, prompt_line(USERID_BUFFER_SIZE - 1));
    if (userid[0] == 0) {
      return -1;
    }
  }

  const std::uint32_t created = clock_now();
  std::uint16_t validity = 0;
  if (check_key_usage(userid, created, created, &validity) < 0) {
    msgf("The user ID typed in has garbled options!\n");
    return -1;
  }

  msgf(
      "\nYou need a pass phrase to protect your RSA secret key.\n"
      "Your pass phrase can be any sentence or phrase and may have many\n"
      "words, spaces, punctuation, or any other printable characters.\n");
  wiped<std::array<std::uint8_t, 16>> pass_key;
  wiped<cfb_context> cfb;
  const bool protect = ask_pass_phrase(*pass_key, PASS_CONFIRM) != 0;
  if (protect) {
    // Remembered, so that the new key's self-certification does not ask again.
    pass_hash_entry entry;
    entry.hash = *pass_key;
    run.env_pass_list.insert(run.env_pass_list.begin(), entry);
    wipe(entry.hash.data(), entry.hash.size());
    cfb_init(*cfb, *pass_key);
    request_true_bits(SECRET_PREFIX_BITS);
  }
  const bool reseed = seed_file_open(nullptr) != 0;
  if (reseed) {
    request_true_bits(SEED_KEY_BITS);
  }

  msgf("\nNote that key generation is a lengthy process.\n");
  wiped<key_pair> key;
  {
    const keystroke_randomness keystrokes;
    if (make_key_pair(key->n.data(), key->e.data(), key->d.data(), key->p.data(), key->q.data(),
                      key->u.data(), bits, exponent_bits, reseed ? SEED_KEY_BITS : 0) != 0) {
      msgf("\n\aKeygen failed!\n");
      return -1;
    }
  }
  // A break typed during the search: nothing is written.
  check_break();
  std::fputs("\n", run.message_stream);
  if (settings.verbose_mode) {
    msgf("Key ID %s\n", modulus_id_text(key->n.data()).data());
    std::fflush(run.message_stream);
    std::fputs(big_print_hex(" modulus n = ", key->n.data()).c_str(), run.message_stream);
    std::fputs(big_print_hex("exponent e = ", key->e.data()).c_str(), run.message_stream);
    msgf("Display secret components (y/N)?");
    std::fflush(run.message_stream);
    if (ask_yes_no('n')) {
      std::fputs(big_print_hex("exponent d = ", key->d.data()).c_str(), run.message_stream);
      std::fputs(big_print_hex("   prime p = ", key->p.data()).c_str(), run.message_stream);
      std::fputs(big_print_hex("   prime q = ", key->q.data()).c_str(), run.message_stream);
      std::fputs(big_print_hex(" inverse u = ", key->u.data()).c_str(), run.message_stream);
    }
  }
  std::fputc('\a', run.message_stream);
  std::fflush(run.message_stream);

  // Both new rings are written whole before either takes its ring's place, and each
  // ring is replaced once, so that its ".bak" is the ring from before the command: the
  // self-certification goes into the public ring's copy.
  const std::string secring = settings.secring;
  const std::string pubring = settings.pubring;
  const bool secring_existed = path_exists(secring);
  temp_file secret_copy = ring_with_new_key(secring, protect ? cfb.get() : nullptr, created,
                                            validity, userid, *key, true);
  wipe(key->d.data(), sizeof key->d);
  wipe(key->p.data(), sizeof key->p);
  wipe(key->q.data(), sizeof key->q);
  wipe(key->u.data(), sizeof key->u);
  cfb_wipe(*cfb);
  bool updated = false;
  temp_file public_copy;
  if (secret_copy) {
    public_copy = ring_with_new_key(pubring, nullptr, created, validity, userid, *key, false);
  }
  if (!secret_copy) {
    msgf("\n\aUnable to update secret key ring.\n");
  } else if (!public_copy) {
    msgf("\n\aUnable to update public key ring.\n");
  } else if (replace_ring(secret_copy, secring, false) != 0) {
    msgf("\n\aUnable to update secret key ring.\n");
  } else {
    if (settings.autosign) {
      certify_new_key(key_id_from_modulus(key->n.data()), public_copy.name());
    }
    if (replace_ring(public_copy, pubring, false) != 0) {
      msgf("\n\aUnable to update public key ring.\n");
      // A secret key without its public key would only be in the way.
      take_back_secret_key(secring, secring_existed);
    } else {
      updated = true;
    }
  }
  wipe(key->n.data(), sizeof key->n);
  wipe(key->e.data(), sizeof key->e);
  if (updated) {
    msgf("\aKey generation completed.\n");
  }
  if (reseed) {
    consume_true_bits(SEED_KEY_BITS);
    static_cast<void>(seed_file_init(nullptr));
  }
  return updated ? 0 : -1;
}

}  // namespace qex
