/*
 * Builds a message in two steps: a fresh session key is wrapped in RSA once per recipient, then
 * the data goes out enciphered under that same key. The stream form of encryptfile does the work,
 * and the other two forms check the list, trace and hand over their streams. It threads an
 * accepted count and a list of used key IDs through encrypt_to_recipient. Session key packets must
 * precede the data packet, so a run with no accepted recipient ends before data is written.
 */
#include "message/pk_encrypt.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/random.h"
#include "env/seedfile.h"

#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/rsa.h"
#include "env/textcopy.h"
#include "keys/keyring.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/usage.h"
#include "message/conventional.h"
#include "message/stage_files.h"

namespace qex {

namespace {

constexpr std::uint8_t RSA_ALGORITHM = 1;
constexpr std::uint8_t IDEA_ALGORITHM = 1;
// One algorithm byte, 16 key bytes and a 2-byte checksum: 1 + 16 + 2 = 19.
constexpr std::size_t SESSION_BLOCK_LENGTH = 19;
constexpr std::size_t MIN_MODULUS_BYTES = 32;
constexpr std::uint32_t SEED_PREFIX_BYTES = 4096;

const char* const KEY_TOO_SHORT = "\n\aError: RSA key length must be at least 256 bits.\n";

using userid_buffer = std::array<std::uint8_t, USERID_BUFFER_SIZE>;

void skipping(const std::string& typed) {
  msgf("Skipping userid %s\n", printable(typed).c_str());
}

// Recipients before the empty entry that ends the list.
std::size_t recipient_count(const std::vector<std::string>& recipients) {
  // An entry after the first empty one is ignored: "a", "b", "", "c" counts as 2.
  std::size_t count = 0;
  while (count < recipients.size() && !recipients[count].empty()) {
    ++count;
  }
  return count;
}

}  // namespace

// Each check comes before the first write to out, so a skipped recipient leaves no partial packet
// there. A skip is not an error: the unchanged count lets the caller go on to the next recipient.
int encrypt_to_recipient(std::FILE* out, const std::string& user_id, const std::uint8_t* block,
                         std::size_t block_len, int accepted, std::vector<key_id>& used_keys) {
  std::string typed = user_id;
  userid_buffer found{};
  set_userid(found.data(), typed);
  big_integer n{};
  big_integer e{};
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  std::uint32_t position = 0;
  std::string ring;
  bool switched = false;
  // Runs at most twice: a SIGN key on the first pass changes the user ID in found to its ENCR form
  // and searches again.
  for (;;) {
    // Set afresh on each pass because the lookup may replace the ring name. The name it leaves
    // must stay paired with position, since confirm_key_validity uses both.
    ring = settings.pubring;
    const int flags = FIND_SKIP_REVOKED | (settings.quiet_mode ? 0 : FIND_SHOW);
    if (find_public_key(flags, ring, &position, nullptr, nullptr, &created, &validity, found.data(),
                        n.data(), e.data()) < 0) {
      msgf(
          "\n\aCannot find the public key matching userid '%s'\n"
          "This user will not be able to decrypt this message.\n",
          printable(typed).c_str());
      return accepted;
    }
    const int usage = check_key_usage(found.data(), std::nullopt, created, &validity);
    if (usage == KEY_EXPIRED || usage == KEY_NOT_YET_VALID) {
      msgf("The key for the userid '%s' is not valid, skipped.\n", printable(typed).c_str());
      return accepted;
    }
    if (usage != KEY_USE_SIGN) {
      break;
    }
    msgf("The key for the userid '%s' is SIGN only.\nI'll try the corresponding ENCR key.\n",
         printable(typed).c_str());
    // The partner is looked for once; a SIGN key reached again is used as it is.
    if (switched || !swap_usage_word(found.data(), usage_swap::SIGN_TO_ENCR)) {
      break;
    }
    switched = true;
    // Later messages then name the key now being sought, not what the user entered.
    typed = userid_text(found.data());
  }

  const key_id id = key_id_from_modulus(n.data());
  if (std::find(used_keys.begin(), used_keys.end(), id) != used_keys.end()) {
    return accepted;
  }
  // Recorded before the validity check, so a key refused there is not put to the user again when
  // another recipient entry leads to it.
  used_keys.push_back(id);
  if (confirm_key_validity(ring, position, found.data(), false) < 0) {
    skipping(typed);
    return accepted;
  }
  // Rounds bits up to whole bytes: 256 bits give 32 and pass, 248 give 31 and are refused.
  const std::size_t k = (big_bit_length(n.data()) + 7) / 8;
  if (k < MIN_MODULUS_BYTES) {
    std::fputs(KEY_TOO_SHORT, run.message_stream);
    skipping(typed);
    return accepted;
  }
  wiped<big_integer> enciphered;
  const int r = rsa_encrypt_block(enciphered->data(), block, block_len, e.data(), n.data());
  if (r < 0) {
    if (r == -4) {
      std::fputs(KEY_TOO_SHORT, run.message_stream);
    } else {
      std::fprintf(run.message_stream, "\a\nUnexpected error %d encrypting\n", r);
    }
    skipping(typed);
    return accepted;
  }
  std::array<std::uint8_t, 2 + 2 * max_units> external{};
  const int value_bytes = big_to_external(external.data(), enciphered->data());
  // The 12 fixed bytes are the version, the 8-byte key ID, the algorithm and the integer's 2-byte
  // bit count. value_bytes leaves out that count, hence the 2 added again in the write below.
  write_packet_header(out, PKT_PUBLIC_KEY_ENCRYPTED, static_cast<std::uint32_t>(12 + value_bytes),
                      false);
  std::fputc(settings.packet_version_byte, out);
  write_key_id(n.data(), out);
  std::fputc(RSA_ALGORITHM, out);
  std::fwrite(external.data(), 1, static_cast<std::size_t>(2 + value_bytes), out);
  return accepted + 1;
}

// A configured ID wins over the secret ring. An empty result makes encryptfile leave out the extra
// packet.
std::string self_recipient_id() {
  if (!settings.myetsid.empty()) {
    return settings.myetsid;
  }
  std::string ring = settings.secring;
  userid_buffer found{};
  if (find_public_key(FIND_SECRET, ring, nullptr, nullptr, nullptr, nullptr, nullptr, found.data(),
                      nullptr, nullptr) == 0) {
    return userid_text(found.data());
  }
  return {};
}

int encryptfile(const std::vector<std::string>& recipients, std::FILE* in, std::FILE* out,
                bool attempt_compression) {
  const std::size_t count = recipient_count(recipients);
  if (count == 0) {
    return -1;
  }
  // The digest of the input's first 4096 bytes must be set before the session key is made. The
  // rewind then lets encryption start from the first byte again.
  if (!seed_digest_stored()) {
    wiped<md5_context> ctx;
    (void)md5_of_stream_prefix(*ctx, in, SEED_PREFIX_BYTES);
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_update_and_finish(*ctx, nullptr, 0, digest);
    set_seed_digest(digest);
    wipe(digest, sizeof digest);
    std::rewind(in);
  }

  // Recipients get only the first 16 bytes, while compress_and_encrypt takes the whole block.
  wiped<std::array<std::uint8_t, 24>> key_block;
  if (make_session_key(key_block->data(), 0) < 0) {
    return -1;
  }
  wiped<std::array<std::uint8_t, SESSION_BLOCK_LENGTH>> session;
  (*session)[0] = IDEA_ALGORITHM;
  std::memcpy(session->data() + 1, key_block->data(), 16);
  // Sixteen bytes sum to at most 16 * 255 = 4080, so 16 bits cannot overflow. The high byte goes
  // first: 4080 is stored as 0x0f, 0xf0.
  const std::uint16_t sum = byte_sum(key_block->data(), 16);
  (*session)[17] = static_cast<std::uint8_t>(sum >> 8);
  (*session)[18] = static_cast<std::uint8_t>(sum & 0xff);

  // Key IDs that already received a session key packet in this message.
  std::vector<key_id> used;
  // One place more than the list, for the user's own key.
  used.reserve(count + 1);
  int accepted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    accepted = encrypt_to_recipient(out, recipients[i], session->data(), SESSION_BLOCK_LENGTH,
                                    accepted, used);
  }
  if (accepted == 0) {
    return -1;
  }
  // The new count is dropped: the user's own key is an extra, and failing to use it does not stop
  // the message. If it was already a recipient, used prevents a second packet.
  if (settings.encrypttoself) {
    const std::string self = self_recipient_id();
    if (!self.empty()) {
      (void)encrypt_to_recipient(out, self, session->data(), SESSION_BLOCK_LENGTH, accepted, used);
    }
  }

  const int r = compress_and_encrypt(*key_block, in, out, attempt_compression);
  if (r != 0) {
    // Codes below -1 pass through, so -3 stays -3; other failures, positive ones included, become
    // -1.
    return r < -1 ? r : -1;
  }
  // Results of the single packet writes are not looked at, so write errors are caught here.
  if (check_write_error(out) != 0) {
    return -1;
  }
  return 0;
}

namespace {

void trace_encryptfile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "encryptfile: infile = %s, outfile = %s\n", infile.c_str(),
                 outfile.c_str());
  }
}

}  // namespace

int encryptfile(const std::vector<std::string>& recipients, const stage_streams& s,
                bool attempt_compression) {
  if (recipient_count(recipients) == 0) {
    return -1;
  }
  trace_encryptfile(s.in_name, s.out_name);
  return encryptfile(recipients, s.in, s.out, attempt_compression);
}

int encryptfile(const std::vector<std::string>& recipients, const std::string& infile,
                const std::string& outfile, bool attempt_compression) {
  // Tested before the files are opened, so an empty list does not create or replace outfile.
  if (recipient_count(recipients) == 0) {
    return -1;
  }
  trace_encryptfile(infile, outfile);
  stage_files files(infile, outfile, "\n\aCan't open plaintext file '%s'\n",
                    "\n\aCan't create ciphertext file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(encryptfile(recipients, files.in(), files.out(), attempt_compression));
}

}  // namespace qex
