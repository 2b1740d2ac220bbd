#include "message/sigcheck.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/random.h"
#include "env/keyboard.h"

#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/rsa.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/keyring.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "keys/usage.h"
#include "message/literal.h"
#include "message/sign.h"
#include "message/stage_files.h"

namespace qex {

namespace {

constexpr std::uint8_t RSA_ALGORITHM = 1;
constexpr std::uint8_t MD5_ALGORITHM = 1;
// Longest signature body this program reads: an 8224-bit integer and the fixed fields.
constexpr std::uint32_t MAX_SIGNATURE_BODY = 1051;
constexpr int DIGEST_LENGTH = 16;

const char* const BADLY_FORMED = "\n\aError: Badly-formed or corrupted signature certificate.\n";
const char* const NOT_PROPERLY_FORMED = "File \"%s\" does not have a properly-formed signature.\n";
const char* const CORRUPTED_BLOCK =
    "\n\aError: RSA-decrypted block is corrupted.\n"
    "This may be caused either by corrupted data or by using the wrong RSA key.\n";

// The fields of a signature packet as read from its body.
struct signature_fields {
  std::uint8_t version = 0;
  std::uint8_t mdlen = 0;
  std::uint8_t sig_class = 0;
  std::uint32_t time = 0;
  key_id signer{};
  std::array<std::uint8_t, 2> check_bytes{};
  std::size_t hashed_offset = 0;  // body offset of the mdlen bytes that go into the digest
  std::size_t integer_offset = 0;
};

enum class parse_result { OK, BADLY_FORMED, UNSUPPORTED };

// Reads the fixed fields of a signature body; the integer is only located.
parse_result parse_signature_body(const secure_vector<std::uint8_t>& body, signature_fields& f) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> const std::uint8_t* {
    if (body.size() - at < n) {
      return nullptr;
    }
    const std::uint8_t* p = body.data() + at;
    at += n;
    return p;
  };
  const std::uint8_t* p = take(2);
  if (p == nullptr) {
    return parse_result::BADLY_FORMED;
  }
  f.version = p[0];
  if (check_version_byte(f.version) != 0) {
    return parse_result::UNSUPPORTED;
  }
  f.mdlen = p[1];
  f.hashed_offset = at;
  // The class and the time are vouched for only when the digest covers both; with fewer
  // hashed bytes (other than the timeless form) they, and the end of the signed data,
  // could be chosen at will.
  if (f.mdlen != 1 && f.mdlen < 5) {
    return parse_result::BADLY_FORMED;
  }
  // The hashed bytes must lie inside the packet.
  if (body.size() - at < f.mdlen) {
    return parse_result::BADLY_FORMED;
  }
  if ((p = take(1)) == nullptr) {
    return parse_result::BADLY_FORMED;
  }
  f.sig_class = p[0];
  if (f.sig_class != SIG_CLASS_TEXT && check_exact(f.sig_class, SIG_CLASS_BINARY) != 0) {
    return parse_result::UNSUPPORTED;
  }
  if (f.mdlen != 1) {
    if ((p = take(4)) == nullptr) {
      return parse_result::BADLY_FORMED;
    }
    f.time = get_be32(p);
    if (f.mdlen != 5 && take(2) == nullptr) {
      return parse_result::BADLY_FORMED;
    }
  }
  if ((p = take(KEYFRAGSIZE)) == nullptr) {
    return parse_result::BADLY_FORMED;
  }
  std::memcpy(f.signer.data(), p, KEYFRAGSIZE);
  if ((p = take(4)) == nullptr) {
    return parse_result::BADLY_FORMED;
  }
  if (check_exact(p[0], RSA_ALGORITHM) != 0 || check_exact(p[1], MD5_ALGORITHM) != 0) {
    return parse_result::UNSUPPORTED;
  }
  f.check_bytes = {p[2], p[3]};
  f.integer_offset = at;
  return parse_result::OK;
}

// The signer's key as the ring lookup returns it.
struct signer_key {
  big_integer n{};
  big_integer e{};
  std::uint32_t created = 0;
  std::uint16_t validity_days = 0;
  std::uint32_t position = 0;
  std::array<std::uint8_t, USERID_BUFFER_SIZE> userid{};
};

// ring is the copy of the ring name the first lookup started from; a ring file named at its
// prompt replaces it, so the second lookup goes there at once instead of asking again.
int lookup_signer(const signature_fields& f, signer_key& key, std::string& ring) {
  return find_public_key(0, ring, &key.position, nullptr, &f.signer, &key.created,
                         &key.validity_days, key.userid.data(), key.n.data(), key.e.data());
}

// MD5 of count bytes of in from its current position (UINT64_MAX: all of them, however
// many), followed by the hashed fields of the signature.
void digest_material(std::FILE* in, std::uint64_t count, const std::uint8_t* hashed,
                     std::size_t hashed_len, std::uint8_t* digest) {
  wiped<md5_context> ctx;
  (void)md5_of_stream_prefix(*ctx, in, count);
  md5_update_and_finish(*ctx, hashed, hashed_len, digest);
}

// Digest of the text file in canonical form, for separate text signatures whose file has
// local line ends; the canonical text is made as it is read, never written anywhere. False
// when the file cannot be read.
bool canonical_digest(const std::string& text_file, const std::uint8_t* hashed,
                      std::size_t hashed_len, std::uint8_t* digest) {
  if (settings.verbose_mode) {
    std::fprintf(stderr, "signature checking failed, trying in canonical mode\n");
  }
  const file_ptr canon = open_canonical_text(text_file, {.conversion = CONV_TO_INTERNAL});
  if (!canon) {
    return false;
  }
  digest_material(canon.get(), UINT64_MAX, hashed, hashed_len, digest);
  return std::ferror(canon.get()) == 0;
}

// The name of the material a separate signature applies to, or empty when none is found:
// the file the caller named, the signature's own name without its extension, or a name
// typed at the prompt.
std::string find_signed_text(const char* in_name, const std::string& named) {
  if (!named.empty() && path_exists(named)) {
    msgf("\nText is assumed to be in file '%s'.\n", named.c_str());
    return named;
  }
  std::string guess = in_name;
  strip_extension(guess);
  if (path_exists(guess)) {
    msgf("\nText is assumed to be in file '%s'.\n", guess.c_str());
    return guess;
  }
  if (settings.batchmode) {
    return {};
  }
  msgf("\nPlease enter filename of material that signature applies to: ");
  std::fflush(run.message_stream);
  char answer[60] = {};
  (void)read_keyboard_line(answer, 59, true);
  return answer;
}

// What the check found and did, for the step after the report.
struct signed_data {
  int result = 1;         // 0: literal data or a separate signature; 1: further packets
  bool separate = false;  // nothing was written
  bool write_failed = false;
  secure_vector<std::uint8_t> packet;  // the signature packet as it stands in the input
};

// Writes the signature packet as it stands in the input to the file the request names,
// else to the ".sig" file beside out_name. 0, or -1 after a message.
int save_signature_file(const signed_data& found, const signature_check_info& request,
                        const char* out_name) {
  std::string sigfile = request.signature_file;
  if (sigfile.empty()) {
    sigfile = out_name;
    replace_extension(sigfile, ".sig");
  }
  // FORCE replaces an existing file, but never one this run wrote itself.
  if ((!settings.force || output_written_this_run(sigfile)) && path_exists(sigfile)) {
    msgf("\n\aSignature file '%s' already exists.  Overwrite (y/N)? ", sigfile.c_str());
    if (!ask_yes_no('n')) {
      return -1;
    }
  }
  file_ptr out = create_output_stream(sigfile);
  if (!out) {
    msgf_errno(errno, "\n\aCan't create signature file '%s'\n", sigfile.c_str());
    return -1;
  }
  const bool written =
      std::fwrite(found.packet.data(), 1, found.packet.size(), out.get()) == found.packet.size();
  if (!written || check_write_error(out.get()) != 0) {
    out.reset();
    std::remove(sigfile.c_str());
    return -1;
  }
  out.reset();
  note_output_written(sigfile);
  if (!settings.quiet_mode) {
    msgf("\nWriting signature certificate to '%s'\n", sigfile.c_str());
  }
  return 0;
}

// The request fields of info stay; what the check reports is cleared.
void clear_report(signature_check_info& info) {
  info.stored_name.clear();
  info.separate = false;
  info.retry_wanted = false;
  info.packets_follow = false;
}

void report_signature(const char* fmt, const signer_key& key, const signature_fields& f) {
  msgf(fmt, printable(userid_text(key.userid.data())).c_str());
  msgf("Signature made %s using %d-bit key, key ID %s\n", date_time_text(f.time).c_str(),
       static_cast<int>(big_bit_length(key.n.data())), modulus_id_text(key.n.data()).data());
}

// Reads the signature packet at in's position, finds what it signs and checks it, with
// the outcome reported. The signed data that follows the signature goes on to out as it
// is digested, in one pass over the input (which need not be able to seek); a failed
// write there is only noted, for the step after the report. 0 with found filled in, or
// -1 after messages.
int check_signature(std::FILE* in, std::FILE* out, const char* in_name, signature_check_info& info,
                    signed_data& found) {
  precision_guard precision(max_units);
  const long packet_start = std::ftell(in);

  auto badly_formed = [&]() {
    msgf("%s", translate(BADLY_FORMED));
    msgf(NOT_PROPERLY_FORMED, in_name);
    return -1;
  };

  // The packet: tag, length, body read whole.
  const int tag = std::fgetc(in);
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      tag_type(static_cast<std::uint8_t>(tag)) != PKT_SIGNATURE) {
    return badly_formed();
  }
  std::uint32_t length = 0;
  if (read_packet_length(static_cast<std::uint8_t>(tag), in, length) != LENGTH_OK ||
      length > MAX_SIGNATURE_BODY) {
    return badly_formed();
  }
  secure_vector<std::uint8_t> body(static_cast<std::size_t>(length));
  if (std::fread(body.data(), 1, body.size(), in) != body.size()) {
    return badly_formed();
  }
  const long length_field = 1L << length_form(static_cast<std::uint8_t>(tag));
  if (packet_start < 0) {
    return badly_formed();
  }

  signature_fields f;
  switch (parse_signature_body(body, f)) {
    case parse_result::BADLY_FORMED:
      return badly_formed();
    case parse_result::UNSUPPORTED:
      return -1;
    case parse_result::OK:
      break;
  }

  signer_key key;
  std::string ring = settings.pubring;
  // Without the key the integer is read at full precision; in filter or batch mode the
  // key is not looked for a second time (that would report it missing twice).
  bool look_again = true;
  if (lookup_signer(f, key, ring) != 0) {
    precision.set(max_units);
    look_again = !(run.opt_pipe || settings.batchmode);
  }

  // The signature integer must end exactly at the end of a packet with a 2-byte length.
  wiped<big_integer> signature;
  const std::size_t integer_bytes = body.size() - f.integer_offset < 2
                                        ? 0
                                        : (get_be16(body.data() + f.integer_offset) + 7u) / 8u + 2u;
  if (integer_bytes == 0 || f.integer_offset + integer_bytes > body.size()) {
    return badly_formed();
  }
  if (big_from_external(signature->data(), body.data() + f.integer_offset) < 0) {
    return -1;
  }
  // A bit count that is not the integer's own would let the packet change and still check.
  if (length_field != 2 || f.integer_offset + integer_bytes != body.size() ||
      big_bit_length(signature->data()) != get_be16(body.data() + f.integer_offset)) {
    return badly_formed();
  }

  // The packet as it stands, for a ".sig" file of it.
  found.packet.clear();
  found.packet.push_back(static_cast<std::uint8_t>(tag));
  found.packet.push_back(static_cast<std::uint8_t>(length >> 8));
  found.packet.push_back(static_cast<std::uint8_t>(length & 0xff));
  found.packet.insert(found.packet.end(), body.begin(), body.end());

  // What follows the signature decides what was signed. Attached data is digested while
  // it is written on.
  wiped<md5_context> material;
  md5_init(*material);
  bool separate = false;
  int result = 1;
  std::string text_name;
  file_ptr text;  // a separate signature's text
  const int next = std::fgetc(in);
  if (next != EOF) {
    const auto next_tag = static_cast<std::uint8_t>(next);
    if (is_tag(next_tag) &&
        (tag_type(next_tag) == PKT_LITERAL || tag_type(next_tag) == PKT_LITERAL_OLD)) {
      result = 0;
      std::uint32_t literal_length = 0;
      const int length_status = read_packet_length(next_tag, in, literal_length);
      const int mode_byte = std::fgetc(in);
      if (mode_byte != 't' && mode_byte != 'b' && mode_byte != 'l') {
        std::fprintf(run.message_stream, "\n\aError: Illegal mode byte %02x in literal packet.\n",
                     static_cast<unsigned>(mode_byte) & 0xffu);
        (void)check_exact(mode_byte, 't');
        return -1;
      }
      const char mode = static_cast<char>(mode_byte);
      if (settings.verbose_mode) {
        msgf("File type: '%c'\n", mode);
      }
      const int name_length = std::fgetc(in);
      if (length_status != LENGTH_OK || name_length == EOF) {
        return badly_formed();
      }
      std::uint32_t data_length = literal_length;
      if (tag_type(next_tag) == PKT_LITERAL) {
        const auto header = static_cast<std::uint32_t>(name_length) + 6;
        if (literal_length < header) {
          return badly_formed();
        }
        data_length = literal_length - header;
      }
      char name[256] = {};
      if (std::fread(name, 1, static_cast<std::size_t>(name_length), in) !=
          static_cast<std::size_t>(name_length)) {
        return badly_formed();
      }
      if (static_cast<std::size_t>(name_length) >= STORED_NAME_LIMIT) {
        wipe(name, sizeof name);  // skipped: treated as absent
      } else {
        if (settings.verbose_mode) {
          msgf("Original plaintext file name was: '%s'\n", printable(name).c_str());
        }
        info.stored_name = name;
      }
      char stamp[5] = {};
      if (std::fread(stamp, 1, 4, in) != 4) {
        return badly_formed();
      }
      if (mode == 'l') {
        std::fprintf(run.message_stream, "\n\aUnrecognised local binary type %s\n", stamp);
        return -1;
      }
      // The literal must end the file: data cut short is not what the literal announces,
      // and anything after it (another literal, other packets) would be taken apart as if
      // this signature vouched for it. A file tells at once; a stream that cannot tell
      // what is left shows it at the end of the data.
      const std::optional<std::uint64_t> left = bytes_to_end_if_known(in);
      if (left && *left != data_length) {
        return badly_formed();
      }
      const int copied =
          mode == 't'
              ? copy_from_canonical_text(in, out, data_length,
                                         {.conversion = CONV_TO_EXTERNAL, .digest = material.get()})
              : copy_bytes_digested(in, out, data_length, material.get());
      found.write_failed = copied != 0;
      if (std::ferror(in) != 0 || std::feof(in) != 0 || std::fgetc(in) != EOF) {
        return badly_formed();
      }
    } else {
      // Everything after the signature packet, as it stands.
      std::ungetc(next, in);
      info.packets_follow = true;
      found.write_failed = copy_bytes_digested(in, out, UINT64_MAX, material.get()) != 0;
      if (std::ferror(in) != 0) {
        return badly_formed();
      }
    }
  } else {
    separate = true;
    result = 0;
    info.separate = true;
    msgf("\nFile '%s' has signature, but with no text.", in_name);
    text_name = find_signed_text(in_name, info.text_name);
    if (text_name.empty()) {
      return -1;
    }
    text.reset(std::fopen(text_name.c_str(), "rb"));
    if (!text) {
      msgf_errno(errno, "\n\aCan't open file '%s'\n", text_name.c_str());
      return -1;
    }
  }

  // The cryptographic check: its outcome is reported, it does not end the processing.
  const std::uint8_t* hashed = body.data() + f.hashed_offset;
  bool key_found = false;
  if (look_again) {
    key = signer_key{};
    key_found = lookup_signer(f, key, ring) == 0;
  }
  if (!key_found) {
    msgf("\nWARNING: Can't find the right public key-- can't check signature integrity.\n");
  } else {
    secure_vector<std::uint8_t> recovered(2u * max_units * sizeof(unit));
    const int r = rsa_recover_block(recovered, signature->data(), key.e.data(), key.n.data());
    if (!settings.quiet_mode) {
      std::fputs(".", run.message_stream);
    }
    if (r == -7 || (r > 0 && r != DIGEST_LENGTH)) {
      msgf(
          "\a\nUnrecognized message digest algorithm.\nThis may require a newer version of "
          "QEX.\nCan't check signature integrity.\n");
    } else if (r != DIGEST_LENGTH || recovered[0] != f.check_bytes[0] ||
               recovered[1] != f.check_bytes[1]) {
      // A block without a digest (length 0) has nothing to compare: corrupted.
      msgf("%s", translate(CORRUPTED_BLOCK));
    } else {
      std::uint8_t digest[DIGEST_LENGTH];
      if (separate) {
        // The whole file is checked, as signing digested the whole file, whatever its size.
        digest_material(text.get(), UINT64_MAX, hashed, f.mdlen, digest);
      } else {
        md5_update_and_finish(*material, hashed, f.mdlen, digest);
      }
      bool good = std::memcmp(digest, recovered.data(), DIGEST_LENGTH) == 0;
      if (!good && f.sig_class == SIG_CLASS_TEXT && separate &&
          looks_like_text_file(text_name.c_str())) {
        good = canonical_digest(text_name, hashed, f.mdlen, digest) &&
               std::memcmp(digest, recovered.data(), DIGEST_LENGTH) == 0;
      }
      wipe(digest, sizeof digest);
      if (good) {
        // A signature with no time (mdlen 1) is checked against time 0, which no key
        // covers: it can never pass as good.
        std::uint16_t validity = key.validity_days;
        const int usage = check_key_usage(key.userid.data(), f.time, key.created, &validity);
        const char* refusal = nullptr;
        if (usage == KEY_EXPIRED) {
          refusal = "Signature was made after the key ID %s was expired.\n";
        } else if (usage == KEY_NOT_YET_VALID) {
          refusal = "Signature was made before the key ID %s was valid.\n";
        } else if (usage == KEY_USE_ENCR) {
          refusal = "Signature was made using the ENCR key ID %s.\n";
        }
        if (refusal != nullptr) {
          msgf(refusal, modulus_id_text(key.n.data()).data());
          return badly_formed();
        }
        report_signature("\nGood signature from user \"%s\".\n", key, f);
        // It counts as seen (the batch-mode success rule) only when the key is not
        // revoked or otherwise refused; an uncertified key only gets its warning.
        if (confirm_key_validity(ring, key.position, key.userid.data(), true) == 0) {
          run.signature_seen = true;
        }
      } else {
        if (info.retry_if_bad) {
          info.retry_wanted = true;
          return -1;
        }
        std::fputs("\a\n", run.message_stream);
        msgf("WARNING: Bad signature, doesn't match file contents!");
        std::fputs("\a\n", run.message_stream);
        report_signature("\nBad signature from user \"%s\".\n", key, f);
        if (run.opt_display_only && !settings.batchmode) {
          msgf("\nPress ENTER to continue...");
          std::fflush(run.message_stream);
          (void)ask_yes_no('n');
        }
        (void)confirm_key_validity(ring, key.position, key.userid.data(), true);
      }
    }
  }

  found.result = result;
  found.separate = separate;
  if (separate && !settings.quiet_mode) {
    msgf("\nSignature and text are separate.  No output file produced. ");
  }
  return 0;
}

}  // namespace

int check_signaturefile(std::FILE* in, std::FILE* out, const char* in_name, const char* out_name,
                        bool save_signature, signature_check_info* info) {
  assert(!save_signature || out_name != nullptr ||
         (info != nullptr && !info->signature_file.empty()));
  signature_check_info defaults;
  signature_check_info& request = info != nullptr ? *info : defaults;
  clear_report(request);
  signed_data found;
  if (check_signature(in, out, in_name, request, found) != 0) {
    return -1;
  }
  if (found.separate) {
    return 0;
  }
  if (check_write_error(out) != 0) {
    return -1;
  }
  if (found.write_failed) {
    msgf("\nFile write error.\n");
    return -1;
  }
  if (save_signature && save_signature_file(found, request, out_name) != 0) {
    return -1;
  }
  return found.result;
}

namespace {

void trace_check_signaturefile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "check_signaturefile: infile = '%s', outfile = '%s'\n",
                 infile.c_str(), outfile.c_str());
  }
}

}  // namespace

int check_signaturefile(const stage_streams& s, bool save_signature, signature_check_info* info) {
  trace_check_signaturefile(s.in_name, s.out_name);
  return check_signaturefile(s.in, s.out, s.in_name.c_str(), s.out_name.c_str(), save_signature,
                             info);
}

int check_signaturefile(const std::string& infile, const std::string& outfile, bool save_signature,
                        signature_check_info* info) {
  trace_check_signaturefile(infile, outfile);
  signature_check_info defaults;
  signature_check_info& request = info != nullptr ? *info : defaults;
  clear_report(request);
  stage_files files(infile, outfile, "\n\aCan't open ciphertext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  // The data is written as it is checked: the output is there from the start, and goes
  // again when the signature turns out to be separate.
  if (!files.open_input() || !files.open_output()) {
    return -1;
  }
  const int result = check_signaturefile(files.in(), files.out(), infile.c_str(), outfile.c_str(),
                                         save_signature, &request);
  if (request.separate && result == 0) {
    (void)files.finish(-1);
    return 0;
  }
  return files.finish(result);
}

std::string date_time_text(std::uint32_t t) {
  char text[40];
  if (t == 0) {
    std::snprintf(text, sizeof text, "%10s", "");
  } else {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::snprintf(text, sizeof text, "%4d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
  }
  // Rounded to the nearest minute without carrying into the date: the last half minute
  // of a day shows as hour 24.
  const std::uint32_t minutes = (t % 86400 + 30) / 60;
  char clock[24];
  std::snprintf(clock, sizeof clock, " %02u:%02u GMT", minutes / 60, minutes % 60);
  return std::string(text) + clock;
}

}  // namespace qex
