#include "message/conventional.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "compress/deflate.h"
#include "crypto/idea_cfb.h"
#include "crypto/random.h"
#include "env/seedfile.h"

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/passphrase.h"
#include "env/stage_chain.h"
#include "env/stage_pipe.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "keys/packet.h"
#include "message/compressed.h"
#include "message/stage_files.h"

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

int compress_and_encrypt(std::span<const std::uint8_t, 24> key_block, std::FILE* in, std::FILE* out,
                         bool attempt_compression) {
  std::rewind(in);
  std::FILE* source = in;
  // The compressed data packet is made on a thread of its own while the cipher takes it
  // in, through a pipe in memory: the compressed plaintext is never written to a file.
  std::optional<stage_pipe> packed;
  std::thread compressing;
  int packed_result = 0;
  std::exception_ptr packing_failed;
  if (attempt_compression) {
    packed.emplace();
    if (settings.verbose_mode) {
      msgf("\nCompressing [%s] ", run.plain_file_name.c_str());
    }
    compressing = stage_chain::start_helper([&] {
      try {
        packed_result = write_compressed_packet(in, packed->writer());
      } catch (...) {
        packing_failed = std::current_exception();
        packed_result = -1;
      }
      if (packed_result != 0) {
        packed->fail();  // the cipher stops at once instead of taking a cut stream
      }
      (void)packed->close_writer();
    });
    source = packed->reader();
  }
  // The cipher's side is done with the compressed data (at its end, or after a failed
  // write): the helper is not left waiting for room, and is joined.
  const auto join_compression = [&] {
    if (compressing.joinable()) {
      packed->close_reader();
      compressing.join();
    }
    if (packing_failed) {
      std::rethrow_exception(packing_failed);
    }
  };

  const long start = std::ftell(out);
  write_packet_header(out, PKT_CONVENTIONAL, 0, true);
  const int encrypted = cfb_crypt_file(key_block, false, source, out, CFB_LENGTH_TO_END);
  join_compression();
  if (packed_result != 0) {
    return packed_result;
  }
  if (attempt_compression) {
    if (settings.verbose_mode) {
      msgf("compressed.  ");
    } else if (!settings.quiet_mode) {
      msgf(".");
    }
  }
  if (encrypted != 0) {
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
  // The length is known only now: the header is written again in place (the output is a
  // file, never a pipe).
  if (std::fseek(out, start, SEEK_SET) != 0) {
    (void)check_write_error(out);
    return -1;
  }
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
  if (make_session_key(key->data(), 16) < 0) {
    return -1;
  }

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

namespace {

void trace_idea_encryptfile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "idea_encryptfile: infile = '%s', outfile = '%s'\n",
                 infile.c_str(), outfile.c_str());
  }
}

void trace_idea_decryptfile(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "idea_decryptfile: infile = %s, outfile = %s\n",
                 infile.c_str(), outfile.c_str());
  }
}

}  // namespace

int idea_encryptfile(const stage_streams& s, bool attempt_compression) {
  trace_idea_encryptfile(s.in_name, s.out_name);
  return idea_encryptfile(s.in, s.out, attempt_compression);
}

int idea_decryptfile(const stage_streams& s) {
  trace_idea_decryptfile(s.in_name, s.out_name);
  return idea_decryptfile(s.in, s.out);
}

int idea_encryptfile(const std::string& infile, const std::string& outfile,
                     bool attempt_compression) {
  trace_idea_encryptfile(infile, outfile);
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
    // A length the file cannot hold is damage found before any pass phrase is asked
    // (a stream that cannot tell what is left shows it when the data comes short).
    const std::optional<std::uint64_t> left =
        length_status == LENGTH_OK ? bytes_to_end_if_known(in) : std::nullopt;
    if (length_status == LENGTH_SHORT || (left && *left < length)) {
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
  trace_idea_decryptfile(infile, outfile);
  stage_files files(infile, outfile, "\n\aCan't open ciphertext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  if (!files.open()) {
    return IDEA_FORMAT_ERROR;
  }
  // The partial plaintext of a failed attempt is overwritten before its file goes.
  return files.finish(idea_decryptfile(files.in(), files.out()));
}

}  // namespace qex
