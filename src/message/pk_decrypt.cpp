#include "message/pk_decrypt.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "env/textcopy.h"
#include "keys/keyring.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/usage.h"
#include "keys/userhash.h"
#include "message/stage_files.h"

namespace qex {

namespace {

constexpr std::uint8_t RSA_ALGORITHM = 1;
constexpr std::uint8_t IDEA_ALGORITHM = 1;
// Algorithm byte, 16 key bytes and the 2-byte sum: the only block that carries a key.
constexpr int SESSION_BLOCK = 19;
constexpr std::size_t SESSION_KEY = 16;
constexpr std::size_t MAX_EXTERNAL = 2 + 2 * max_units;

const char* const CORRUPTED_BLOCK =
    "\n\aError: RSA-decrypted block is corrupted.\n"
    "This may be caused either by corrupted data or by using the wrong RSA key.\n";

// The session key packets' key IDs are named to the user when no key fits.
void list_recipients(const std::vector<key_id>& recipients, bool found) {
  if (found) {
    std::fputs("\nRecipients:\n", run.message_stream);
  } else {
    msgf("\nThis message can only be read by:\n");
  }
  lookup_add_ring();
  lookup_open();
  for (auto it = recipients.rbegin(); it != recipients.rend(); ++it) {
    if (const char* name = lookup_name(*it); name != nullptr) {
      std::fprintf(run.message_stream, "  %s\n", printable(name).c_str());
    } else {
      std::fprintf(run.message_stream, "  keyID: %s\n", key_id_text(*it).data());
    }
  }
  lookup_close();
}

// Reads one integer in external form from in into x. False when it cannot be read.
bool read_integer(std::FILE* in, unit* x) {
  wiped<std::array<std::uint8_t, MAX_EXTERNAL>> external;
  if (std::fread(external->data(), 1, 2, in) != 2) {
    return false;
  }
  const std::size_t bytes = (get_be16(external->data()) + 7u) / 8u;
  if (bytes + 2 > MAX_EXTERNAL || std::fread(external->data() + 2, 1, bytes, in) != bytes) {
    return false;
  }
  return big_from_external(x, external->data()) >= 0;
}

// All ones when the opened block is a session key block (length, algorithm, sum), else
// 0. Worked out over the same bytes whatever the block holds, without a branch on them.
std::uint8_t session_block_mask(const secure_vector<std::uint8_t>& block, int block_length) {
  unsigned sum = 0;
  for (std::size_t i = 1; i <= SESSION_KEY; ++i) {
    sum += block[i];
  }
  const auto stored = static_cast<unsigned>(block[SESSION_KEY + 1] << 8 | block[SESSION_KEY + 2]);
  unsigned bad = static_cast<unsigned>(block_length ^ SESSION_BLOCK);
  bad |= static_cast<unsigned>(block[0] ^ IDEA_ALGORITHM);
  bad |= (sum & 0xFFFFu) ^ stored;
  // bad is 0 exactly for a good block; for any other value bad | -bad has its top bit set.
  return static_cast<std::uint8_t>(((bad | (0u - bad)) >> 31) - 1u);
}

}  // namespace

int decryptfile(std::FILE* in, std::FILE* out, const char* in_name) {
  auto not_cipher = [&]() {
    msgf("\n\a'%s' is not a cipher file.\n", in_name);
    return -1;
  };

  // Recipient key IDs in file order; the listing names them last first.
  std::vector<key_id> recipients;
  bool found = false;
  std::size_t found_units = max_units;
  precision_guard precision;  // the caller's precision comes back on every return
  wiped<big_integer> n, e, d, p, q, u;
  std::array<std::uint8_t, USERID_BUFFER_SIZE> userid{};
  secure_vector<std::uint8_t> block(2u * max_units * sizeof(unit));
  int block_length = 0;
  int tag = 0;
  for (;;) {
    tag = std::fgetc(in);
    if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag))) {
      return not_cipher();
    }
    if (tag_type(static_cast<std::uint8_t>(tag)) != PKT_PUBLIC_KEY_ENCRYPTED) {
      // The data packet's tag is read again below: put back, not sought back to, so that
      // the input need not be able to seek.
      std::ungetc(tag, in);
      break;
    }
    std::uint32_t length = 0;
    const int length_status = read_packet_length(static_cast<std::uint8_t>(tag), in, length);
    const long body_start = std::ftell(in);
    const int version = std::fgetc(in);
    if (version == EOF) {
      return not_cipher();
    }
    if (check_version_byte(static_cast<std::uint8_t>(version)) != 0) {
      return -1;
    }
    key_id id{};
    if (std::fread(id.data(), 1, id.size(), in) != id.size()) {
      return not_cipher();
    }
    recipients.push_back(id);
    const int algorithm = std::fgetc(in);
    if (algorithm == EOF) {
      return not_cipher();
    }
    if (check_exact(algorithm, RSA_ALGORITHM) != 0) {
      return -1;
    }

    bool taken_here = false;
    if (!found) {
      precision.set(max_units);
      std::uint32_t created = 0;
      std::uint16_t validity = 0;
      const int flags = FIND_ONCE | (settings.quiet_mode ? 0 : FIND_SHOW);
      if (unlock_secret_key(flags, std::nullopt, &id, &created, &validity, nullptr, nullptr,
                            userid.data(), n->data(), e->data(), d->data(), p->data(), q->data(),
                            u->data()) == 0) {
        const int usage = check_key_usage(userid.data(), std::nullopt, created, &validity);
        if (usage == KEY_EXPIRED || usage == KEY_NOT_YET_VALID) {
          if (!settings.quiet_mode) {
            msgf("Key ID %s is not valid.\n", key_id_text(id).data());
          }
        } else {
          if (usage == KEY_USE_SIGN && !settings.quiet_mode) {
            msgf("\a Key ID %s is SIGN only. (protest against decryption)\n",
                 key_id_text(id).data());
          }
          found = true;
          taken_here = true;
          found_units = working_units();
        }
      }
    }

    // Read at full size: the packets for other recipients may hold larger integers than
    // the key already taken.
    precision.set(max_units);
    wiped<big_integer> enciphered;
    if (!read_integer(in, enciphered->data())) {
      return not_cipher();
    }
    // The packet must end where its length says.
    if (length_status != LENGTH_OK || std::ftell(in) - body_start != static_cast<long>(length)) {
      return not_cipher();
    }
    if (found) {
      precision.set(found_units);
    }
    if (taken_here) {
      if (!settings.quiet_mode) {
        msgf("Just a moment...");
        std::fflush(run.message_stream);
      }
      // Whatever the block turns out to be, it is looked at only after the data: see below.
      block_length = rsa_decrypt_block(block, enciphered->data(), e->data(), d->data(), p->data(),
                                       q->data(), u->data(), n->data());
      if (!settings.quiet_mode) {
        std::fputs(".", run.message_stream);
      }
    }
  }

  if (!found || settings.verbose_mode) {
    list_recipients(recipients, found);
  }
  if (!found) {
    msgf("\n\aYou do not have the secret key needed to decrypt this file.\n");
    return -1;
  }
  precision.set(found_units);

  // Implicit rejection: a block that does not open as a session key (any failure of the
  // RSA step, a malformed block, another length, algorithm or sum) is not reported as
  // such. Its key is replaced by a random one, the data is deciphered with that and fails
  // its check, and the one message for a wrong key follows, after the same work and with
  // the same exit code. So a service that decrypts mail for others tells a sender nothing
  // about the padding of a block he made up. The random key comes from the system (it
  // leaves the seed file as a good block does).
  wiped<std::array<std::uint8_t, SESSION_KEY>> random_key;
  fresh_random_bytes(random_key->data(), SESSION_KEY);
  const std::uint8_t good = session_block_mask(block, block_length);
  wiped<std::array<std::uint8_t, 24>> key_block;
  for (std::size_t i = 0; i < SESSION_KEY; ++i) {
    (*key_block)[i] = static_cast<std::uint8_t>((block[1 + i] & good) | ((*random_key)[i] & ~good));
  }

  tag = std::fgetc(in);
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      tag_type(static_cast<std::uint8_t>(tag)) != PKT_CONVENTIONAL) {
    std::fputs("\a\nBad or missing CTB_CKE byte.\n", run.message_stream);
    return -1;
  }
  std::uint32_t data_length = 0;
  const int length_status = read_packet_length(static_cast<std::uint8_t>(tag), in, data_length);
  if (length_status == LENGTH_SHORT) {
    msgf("\n\aError: Decrypted plaintext is corrupted.\n");
    return -3;
  }
  if (length_status == LENGTH_TO_END) {
    data_length = CFB_LENGTH_TO_END;
  }
  int r = cfb_crypt_file(*key_block, true, in, out, data_length);
  // A random key that passed the check bytes (one time in 65536) opened nothing either.
  if (r == 0 && good == 0) {
    r = CFB_WRONG_KEY;
  }
  if (r == CFB_WRONG_KEY) {
    msgf("%s", translate(CORRUPTED_BLOCK));
  } else if (r < 0) {
    msgf("\n\aError: Decrypted plaintext is corrupted.\n");
  }
  if (!settings.quiet_mode) {
    std::fputs(".", run.message_stream);
  }
  if (check_write_error(out) != 0) {
    return -1;
  }
  return r < 0 ? r : 1;
}

namespace {

void trace_decryptfile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "decryptfile: infile = %s, outfile = %s\n", infile.c_str(),
                 outfile.c_str());
  }
}

}  // namespace

int decryptfile(const stage_streams& s) {
  trace_decryptfile(s.in_name, s.out_name);
  return decryptfile(s.in, s.out, s.in_name.c_str());
}

int decryptfile(const std::string& infile, const std::string& outfile) {
  trace_decryptfile(infile, outfile);
  stage_files files(infile, outfile, "\n\aCan't open ciphertext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(decryptfile(files.in(), files.out(), infile.c_str()));
}

}  // namespace qex
