#include "message/sign.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/random.h"
#include "env/seedfile.h"

#include "base/byte_order.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/rsa.h"
#include "env/paths.h"
#include "env/textcopy.h"
#include "keys/keyring.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/usage.h"
#include "message/literal.h"
#include "message/stage_files.h"
#include "platform/clock.h"

namespace qex {

namespace {

constexpr std::uint8_t SIGNATURE_TAG = 0x89;  // type 2, always the 2-byte length form
constexpr std::uint8_t MDLEN = 5;
constexpr std::uint8_t RSA_ALGORITHM = 1;
constexpr std::uint8_t MD5_ALGORITHM = 1;
constexpr std::size_t MIN_MODULUS_BYTES = 32;
// 1991-01-01 08:00:00 GMT: a clock earlier than this is taken to be unset.
constexpr std::uint32_t EARLIEST_SIGNING_TIME = 0x27804180;
constexpr int MAX_LITERAL_NAME = 255;

const char* const KEY_TOO_SHORT = "\n\aError: RSA key length must be at least 256 bits.\n";

// The user's secret key.
struct secret_key {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
};

}  // namespace

int make_signature_packet(std::span<std::uint8_t, MAX_SIGNATURE_PACKET> out, md5_context& ctx,
                          std::uint8_t sig_class, const unit* n, const unit* e, const unit* d,
                          const unit* p, const unit* q, const unit* u) {
  const std::size_t k = (big_bit_length(n) + 7) / 8;
  if (k < MIN_MODULUS_BYTES) {
    std::fputs(KEY_TOO_SHORT, run.message_stream);
    return -1;
  }
  const std::uint32_t t = clock_now();
  if (t < EARLIEST_SIGNING_TIME) {
    msgf("\n\aError: System clock/calendar is set wrong.\n");
    return -1;
  }
  std::uint8_t trailer[5];
  trailer[0] = sig_class;
  put_be32(t, trailer + 1);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_update_and_finish(ctx, trailer, sizeof trailer, digest);
  set_seed_digest(digest);

  if (!settings.quiet_mode) {
    msgf("Just a moment...");
    std::fflush(run.message_stream);
  }
  wiped<big_integer> signature;
  const int r = rsa_sign_block(signature->data(), digest, MD5_DIGEST_SIZE, e, d, p, q, u, n);
  if (r < 0) {
    wipe(digest, sizeof digest);
    if (r == RSA_DATA_TOO_LONG) {
      std::fputs(KEY_TOO_SHORT, run.message_stream);
    } else if (r == RSA_CHECK_FAILED) {
      msgf(
          "\n\aError: The signature failed its check with the public key; it was not "
          "written.\nThe secret key may be damaged.\n");
    } else {
      std::fprintf(run.message_stream, "\a\nUnexpected error %d signing\n", r);
    }
    return r;
  }

  wiped<std::array<std::uint8_t, 2 + 2 * max_units>> external;
  const int value_bytes = big_to_external(external->data(), signature->data());
  const int body_length = 21 + value_bytes;
  std::uint8_t* at = out.data();
  *at++ = SIGNATURE_TAG;
  *at++ = static_cast<std::uint8_t>(body_length >> 8);
  *at++ = static_cast<std::uint8_t>(body_length & 0xff);
  *at++ = settings.packet_version_byte;
  *at++ = MDLEN;
  *at++ = sig_class;
  std::memcpy(at, trailer + 1, 4);
  at += 4;
  const key_id id = key_id_from_modulus(n);
  std::memcpy(at, id.data(), id.size());
  at += id.size();
  *at++ = RSA_ALGORITHM;
  *at++ = MD5_ALGORITHM;
  *at++ = digest[0];
  *at++ = digest[1];
  std::memcpy(at, external->data(), static_cast<std::size_t>(2 + value_bytes));
  wipe(digest, sizeof digest);

  if (!settings.quiet_mode) {
    std::fputs(".", run.message_stream);
  }
  return 24 + value_bytes;
}

namespace {

bool too_large_to_attach(std::FILE* in, bool nest, const char* literal_name);

// Digests in from its position to its end (the position is kept), refuses data to attach
// that is too large (attach: not detached), unlocks the user's secret key selected by
// user_id and lays out the signature packet. Its length, or -1 after a message.
int sign_stream(std::FILE* in, const char* user_id, char mode, bool attach, bool nest,
                const char* literal_name, std::span<std::uint8_t, MAX_SIGNATURE_PACKET> packet) {
  std::array<std::uint8_t, USERID_BUFFER_SIZE> search{};
  set_userid(search.data(), user_id != nullptr ? user_id : "");
  const precision_guard precision(max_units);

  // The data is read twice, for the digest and for the copy after the signature: the
  // stream must be able to go back.
  wiped<md5_context> ctx;
  const long start = std::ftell(in);
  md5_of_stream(*ctx, in);
  if (start < 0 || std::fseek(in, start, SEEK_SET) != 0) {
    msgf("\nFile read error.\n");
    return -1;
  }
  // Only now, read through once: the length of text made canonical as it is read is
  // known after that pass.
  if (attach && too_large_to_attach(in, nest, literal_name)) {
    return -1;
  }

  // The user's key; an encryption-only key is exchanged for its signing partner once.
  wiped<secret_key> key;
  bool switched = false;
  for (;;) {
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    if (unlock_secret_key(0, std::nullopt, nullptr, &created, &validity, nullptr, nullptr,
                          search.data(), key->n.data(), key->e.data(), key->d.data(), key->p.data(),
                          key->q.data(), key->u.data()) < 0) {
      return -1;
    }
    std::string ring = settings.pubring;
    const key_id id = key_id_from_modulus(key->n.data());
    std::array<std::uint8_t, USERID_BUFFER_SIZE> found{};
    if (find_public_key(FIND_SKIP_REVOKED, ring, nullptr, nullptr, &id, &created, &validity,
                        found.data(), nullptr, nullptr) < 0) {
      return -1;
    }
    const int usage = check_key_usage(found.data(), std::nullopt, created, &validity);
    if (usage == KEY_USE_ANY || usage == KEY_USE_SIGN) {
      break;
    }
    if (usage != KEY_USE_ENCR) {
      return -1;
    }
    msgf("This key is an ENCRyption only key.\n");
    if (switched || !swap_usage_word(found.data(), usage_swap::ENCR_TO_SIGN)) {
      return -1;
    }
    msgf("Try to obtain the corresponding SIGN key.\n");
    search = found;
    switched = true;
  }

  const std::uint8_t sig_class = mode == 't' ? SIG_CLASS_TEXT : SIG_CLASS_BINARY;
  const int packet_length =
      make_signature_packet(packet, *ctx, sig_class, key->n.data(), key->e.data(), key->d.data(),
                            key->p.data(), key->q.data(), key->u.data());
  return packet_length < 0 ? -1 : packet_length;
}

// True after a message when what would follow the signature (in from its position)
// does not fit the 32-bit length of its literal packet, or, nested, the copy of the
// message: the signature would cover more than the message holds.
bool too_large_to_attach(std::FILE* in, bool nest, const char* literal_name) {
  const std::size_t name_length = std::min<std::size_t>(
      literal_name != nullptr ? std::strlen(literal_name) : 0, MAX_LITERAL_NAME);
  const std::uint64_t limit = nest ? UINT32_MAX : literal_data_limit(name_length);
  if (bytes_to_end(in) <= limit) {
    return false;
  }
  msgf(
      "\n\aFile too large to sign with the data attached (at most %lu bytes); a separate\n"
      "signature (-b) has no such limit.\n",
      static_cast<unsigned long>(limit));
  return true;
}

// Writes the signature packet and after it what was signed (in from its position): the
// message as it stands (nest), nothing (detached), or a literal packet. 0, or -1 after a
// message.
int write_signed(std::span<const std::uint8_t> packet, std::FILE* in, std::FILE* out, bool nest,
                 bool detached, char mode, const char* literal_name) {
  std::fwrite(packet.data(), 1, packet.size(), out);

  std::string name = literal_name != nullptr ? literal_name : "";
  if (name.size() > MAX_LITERAL_NAME) {
    name.resize(MAX_LITERAL_NAME);
  }
  slashes_to_forward(name);

  int copied = 0;
  if (nest) {
    copied = copy_bytes(in, out, UINT32_MAX);
  } else if (!detached) {
    const std::uint32_t data_length = bytes_remaining(in);
    write_packet_header(out, PKT_LITERAL, data_length + static_cast<std::uint32_t>(name.size()) + 6,
                        false);
    std::fputc(mode, out);
    std::fputc(static_cast<int>(name.size()), out);
    std::fwrite(name.data(), 1, name.size(), out);
    const std::uint8_t stamp[4] = {0, 0, 0, 0};
    std::fwrite(stamp, 1, sizeof stamp, out);
    copied = copy_bytes(in, out, data_length);
  }
  if (copied != 0 || check_write_error(out) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace

int signfile(bool nest, bool detached, const char* user_id, std::FILE* in, std::FILE* out,
             char mode, const char* literal_name) {
  wiped<std::array<std::uint8_t, MAX_SIGNATURE_PACKET>> packet;
  const int packet_length = sign_stream(in, user_id, mode, !detached, nest, literal_name, *packet);
  if (packet_length < 0) {
    return -1;
  }
  return write_signed(
      std::span<const std::uint8_t>(packet->data(), static_cast<std::size_t>(packet_length)), in,
      out, nest, detached, mode, literal_name);
}

namespace {

void trace_signfile(const std::string& infile, const std::string& outfile, char mode,
                    const char* literal_name) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream,
                 "signfile: infile = '%s', outfile = '%s', mode = '%c', literalfile = '%s'\n",
                 infile.c_str(), outfile.c_str(), mode,
                 literal_name != nullptr ? literal_name : "");
  }
}

}  // namespace

int signfile(bool nest, bool detached, const char* user_id, const stage_streams& s, char mode,
             const char* literal_name) {
  trace_signfile(s.in_name, s.out_name, mode, literal_name);
  return signfile(nest, detached, user_id, s.in, s.out, mode, literal_name);
}

int signfile(bool nest, bool detached, const char* user_id, const std::string& infile,
             const std::string& outfile, char mode, const char* literal_name) {
  trace_signfile(infile, outfile, mode, literal_name);
  stage_files files(infile, outfile, "\n\aCan't open file '%s'\n",
                    "\n\aCan't create signature file '%s'\n");
  if (!files.open_input()) {
    return -1;
  }
  // The output is created only once the signature exists.
  wiped<std::array<std::uint8_t, MAX_SIGNATURE_PACKET>> packet;
  const int packet_length =
      sign_stream(files.in(), user_id, mode, !detached, nest, literal_name, *packet);
  if (packet_length < 0 || !files.open_output()) {
    return -1;
  }
  return files.finish(write_signed(
      std::span<const std::uint8_t>(packet->data(), static_cast<std::size_t>(packet_length)),
      files.in(), files.out(), nest, detached, mode, literal_name));
}

}  // namespace qex
