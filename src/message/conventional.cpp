#include "message/conventional.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "compress/deflate.h"
#include "crypto/idea_cfb.h"
#include "crypto/random.h"
#include "env/seedfile.h"

#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "env/passphrase.h"
#include "base/raii.h"
#include "base/translate.h"
#include "message/compressed.h"
#include "message/stage_files.h"
#include "keys/packet.h"
#include "base/process_state.h"

namespace qex {

namespace {

using key_block_t = std::array<std::uint8_t, 24>;

constexpr std::size_t CKE_HEADER_SIZE = 5;  // tag 0xa6 and a 4-byte length

// Takes entry index out of the -z / QEXPASSFD list into key bytes 0..15; the entry's
// hash is cleared, and so is the slot the list gives up.
void take_pass_entry(std::size_t index, key_block_t& key) {
  auto& list = run.arg_pass_list;
  std::memcpy(key.data(), list[index].hash.data(), 16);
  wipe(list[index].hash.data(), 16);
  list.erase(list.begin() + static_cast<long>(index));
  wipe(list.data() + list.size(), sizeof(pass_hash_entry));
}

}  // namespace

int compress_and_encrypt(std::span<const std::uint8_t, 24> key_block, std::FILE* in,
                         std::FILE* out, bool attempt_compression) {
  std::rewind(in);
  std::FILE* source = in;
  // The compressed copy: closed before its file is wiped and removed, on every path.
  stream_buffers buffers;
  temp_file packed = attempt_compression ? tempfile(TF_WIPE | TF_USE_TMP) : temp_file();
  file_ptr packed_stream;
  if (packed) {
    packed_stream = open_stage_stream(packed.name(), "w+b");
    buffers.attach(packed_stream.get(), nullptr);
  }
  if (packed_stream) {
    if (settings.verbose_mode) {
      msgf("\nCompressing [%s] ", run.plain_file_name.c_str());
    }
    std::FILE* z = packed_stream.get();
    const int rc = write_compressed_packet(in, z);
    if (rc != 0) {
      return rc;
    }
    if (check_write_error(z) != 0) {
      return -1;
    }
    if (settings.verbose_mode) {
      msgf("compressed.  ");
    } else if (!settings.quiet_mode) {
      msgf(".");
    }
    std::rewind(z);
    source = z;
  }

  const long start = std::ftell(out);
  write_packet_header(out, PKT_CONVENTIONAL, 0, true);
  if (cfb_crypt_file(key_block, false, source, out, CFB_LENGTH_TO_END) != 0) {
    (void)check_write_error(out);
    return -1;
  }
  if (std::fflush(out) != 0 || std::fseek(out, 0, SEEK_END) != 0) {
    (void)check_write_error(out);
    return -1;
  }
  const long end = std::ftell(out);
  const long body = end - start - static_cast<long>(CKE_HEADER_SIZE);
  if (start < 0 || body < 0 || static_cast<unsigned long>(body) > 0xffffffffUL) {
    // The 4-byte length cannot describe it: a packet that reads back short is no result.
    msgf("\n\aFile too large to encrypt.\n");
    return -1;
  }
  std::fseek(out, start, SEEK_SET);
  write_packet_header(out, PKT_CONVENTIONAL, static_cast<std::uint32_t>(body), true);
  std::fseek(out, 0, SEEK_END);
  return 0;
}

int idea_encryptfile(std::FILE* in, std::FILE* out, bool attempt_compression) {
  wiped<key_block_t> key;
  if (!run.arg_pass_list.empty()) {
    take_pass_entry(0, *key);
  } else {
    if (!settings.quiet_mode) {
      msgf("\nYou need a pass phrase to encrypt the file. ");
    }
    if (settings.batchmode ||
        ask_pass_phrase(std::span<std::uint8_t, 16>(key->data(), 16), PASS_CONFIRM) == 0) {
      return -1;
    }
  }
  (void)make_session_key(key->data(), 16);

  if (!settings.quiet_mode) {
    msgf("Just a moment...");
    std::fflush(run.message_stream);
  }
  const int rc = compress_and_encrypt(*key, in, out, attempt_compression);
  wipe(key->data(), key->size());
  if (rc != 0) {
    return rc;
  }
  return check_write_error(out) != 0 ? -1 : 0;
}

int idea_encryptfile(const std::string& infile, const std::string& outfile,
                     bool attempt_compression) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "idea_encryptfile: infile = '%s', outfile = '%s'\n",
                 infile.c_str(), outfile.c_str());
  }
  stage_files files(infile, outfile, "\n\aCan't open plaintext file '%s'\n",
                    "\n\aCan't create ciphertext file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(idea_encryptfile(files.in(), files.out(), attempt_compression));
}

int idea_decryptfile(std::FILE* in, std::FILE* out) {
  std::size_t candidate = 0;  // index into run.arg_pass_list
  int console_failures = 0;
  int result = 0;
  bool write_failed = false;
  int write_errno = 0;
  wiped<key_block_t> key;
  for (;;) {
    const int tag = std::getc(in);
    if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
        tag_type(static_cast<std::uint8_t>(tag)) != PKT_CONVENTIONAL) {
      std::fputs("\a\nBad or missing CTB_CKE byte.\n", run.message_stream);
      return IDEA_FORMAT_ERROR;
    }
    std::uint32_t length = 0;
    const int length_status = read_packet_length(static_cast<std::uint8_t>(tag), in, length);
    // A length the file cannot hold is damage found before any pass phrase is asked.
    if (length_status == LENGTH_SHORT ||
        (length_status == LENGTH_OK && bytes_remaining(in) < length)) {
      result = IDEA_DAMAGED;
      break;
    }
    if (length_status == LENGTH_TO_END) {
      length = CFB_LENGTH_TO_END;
    }

    const bool from_list = candidate < run.arg_pass_list.size();
    if (from_list) {
      std::memcpy(key->data(), run.arg_pass_list[candidate].hash.data(), 16);
    } else {
      msgf("\nYou need a pass phrase to decrypt this file. ");
      if (settings.batchmode ||
          ask_pass_phrase(std::span<std::uint8_t, 16>(key->data(), 16), PASS_ONCE) == 0) {
        return IDEA_FORMAT_ERROR;
      }
    }
    if (!settings.quiet_mode) {
      msgf("Just a moment...");
      std::fflush(run.message_stream);
    }
    result = cfb_crypt_file(*key, true, in, out, length);
    if (result == 0) {
      if (from_list) {
        key_block_t used{};
        take_pass_entry(candidate, used);
        wipe(used.data(), used.size());
      }
      break;
    }
    // Seen before the rewind below clears it: a failed write is no damage of the data.
    write_failed = std::ferror(out) != 0;
    write_errno = errno;
    if (from_list) {
      ++candidate;
    } else {
      msgf("\n\aError:  Bad pass phrase.\n");
      ++console_failures;
    }
    std::rewind(in);
    std::rewind(out);
    if (result != CFB_WRONG_KEY || console_failures >= 2) {
      break;
    }
  }
  wipe(key->data(), key->size());

  if (result == 0) {
    if (!settings.quiet_mode) {
      msgf(".");
    }
    if (check_write_error(out) != 0) {
      return IDEA_FORMAT_ERROR;
    }
    if (!settings.quiet_mode) {
      msgf("Pass phrase appears good. ");
    }
    return 1;
  }
  if (result != CFB_WRONG_KEY && write_failed) {
    msgf(write_errno == ENOSPC || write_errno == EDQUOT ? "\nDisk full.\n"
                                                        : "\nFile write error.\n");
    result = IDEA_FORMAT_ERROR;
  } else if (result != CFB_WRONG_KEY) {
    msgf("\n\aError: Decrypted plaintext is corrupted.\n");
    result = IDEA_DAMAGED;
  }
  return result;
}

int idea_decryptfile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "idea_decryptfile: infile = %s, outfile = %s\n",
                 infile.c_str(), outfile.c_str());
  }
  stage_files files(infile, outfile, "\n\aCan't open ciphertext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  if (!files.open()) {
    return IDEA_FORMAT_ERROR;
  }
  // The partial plaintext of a failed attempt is overwritten before its file goes.
  return files.finish(idea_decryptfile(files.in(), files.out()));
}

}  // namespace qex
