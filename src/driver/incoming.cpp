#include "driver/incoming.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "armor/armor_reader.h"
#include "crypto/random.h"
#include "env/keyboard.h"

#include "driver/dispatch.h"
#include "base/exit_codes.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "base/translate.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "message/literal.h"
#include "keys/packet.h"
#include "message/pk_decrypt.h"
#include "message/sigcheck.h"
#include "base/process_state.h"

namespace qex {

namespace {

// ---- layers taken apart by other units ------------------------------------------------
// Each stage reads the current file and writes the next one; the result is the
// operation's own.

// A public-key-encrypted session key and the data behind it.
int decrypt_stage(const std::string& in, const std::string& out) {
  return decryptfile(in.c_str(), out.c_str());
}

struct signature_stage_result {
  int status = -1;
  std::string stored_name;
  bool separate = false;  // the signature stood alone: nothing was written
};

// A signature packet: checked, and the signed data written on.
signature_stage_result signature_stage(const std::string& in, const std::string& out,
                                       bool save_signature) {
  signature_check_info info;
  signature_stage_result r;
  r.status = check_signaturefile(in.c_str(), out.c_str(), save_signature, &info);
  r.stored_name = std::move(info.stored_name);
  r.separate = info.separate;
  return r;
}

// The keys of a key file listed with their signatures (the key listing over the file,
// all keys, with certifications: list_keys_command). 0, or negative.
int list_keys_stage(const std::string&) {
  msgf("\n\aKey listing is not available in this build.\n");
  return -1;
}

// The keys of a key file added to the ring (addto_keyring). 0, or negative.
int add_keys_stage(const std::string&, const std::string&) {
  msgf("\n\aAdding keys is not available in this build.\n");
  return -1;
}

// The next armor block from line on, into outfile: the armor reader's status (0 success),
// the line to look for a further block from, and the block's Charset header.
dearmor_result dearmor_stage(const std::string& in, const std::string& out, std::uint32_t line) {
  return de_armor_file(in.c_str(), out.c_str(), line);
}

// Whether another armor block starts at or after the line.
bool armor_follows(const std::string& in, std::uint32_t line) {
  return is_armor_file(in.c_str(), line);
}

// Display-only output: the text shown a screen at a time, never handed to another
// program when it is for the user's eyes only. 0, or -1 when it cannot be shown.
int display_stage(const std::string& name, bool /*eyes_only*/) {
  std::array<std::uint8_t, COMPRESSED_HEAD_SIZE> head{};
  if (read_file_head(name.c_str(), head.data(), head.size()) < 0) {
    return -1;
  }
  if (compressed_signature(head.data()) >= 0) {
    msgf("\n\aFile '%s' is not a text file; cannot display.\n", name.c_str());
    return -1;
  }
  std::fflush(run.message_stream);
  return file_to_stdout(name);
}

// ---- helpers ---------------------------------------------------------------------------

// Layers peeled from one file at most. Real messages have a handful; a stream crafted to
// expand into itself would otherwise keep the loop going for ever.
constexpr int MAX_LAYERS = 64;

int fail(exit_code code) {
  run.error_level = code;
  return -1;
}

// The user's own file is never moved away: when it is the result, a copy is.
std::string own_copy(const std::string& name, unsigned flags) {
  std::string copy = tempfile(flags);
  if (copy.empty()) {
    return copy;
  }
  if (copy_file_by_name(name, copy) != 0) {
    msgf_errno(errno, "\n\aCan't create plaintext file '%s'\n", copy.c_str());
    rmtemp(copy);
    return {};
  }
  return copy;
}

// The file-name part of a stored name, or empty when it names no file of its own.
std::string stored_file_name(const std::string& stored) {
  std::string tail = path_tail(stored);
  if (tail == "." || tail == "..") {
    return {};
  }
  return tail;
}

// Offers a fitting extension for output that still looks like a message, a key or an
// archive; the final name.
std::string suggest_extension(const std::string& result, const std::string& plain) {
  std::array<std::uint8_t, COMPRESSED_HEAD_SIZE> head{};
  (void)read_file_head(result.c_str(), head.data(), head.size());
  std::string offered;
  const int format = compressed_signature(head.data());
  if (head[0] == CTB_PUBLIC_KEY) {
    msgf("\nPlaintext file '%s' looks like it contains a public key.", plain.c_str());
    offered = offer_extension_rename(plain, ".qex");
  } else if (format >= 0) {
    msgf("\nPlaintext file '%s' looks like a %s file.", plain.c_str(),
         compressed_format_at(format).name);
    offered = offer_extension_rename(plain, compressed_format_at(format).extension);
  } else if (is_tag(head[0]) &&
             (tag_type(head[0]) == PKT_PUBLIC_KEY_ENCRYPTED ||
              tag_type(head[0]) == PKT_SIGNATURE || tag_type(head[0]) == PKT_CONVENTIONAL)) {
    msgf("\n\aOutput file '%s' may contain more ciphertext or signature.", plain.c_str());
    offered = offer_extension_rename(plain, ".qex");
  }
  return offered.empty() ? plain : offered;
}

// Display-only results: shown, then optionally saved. Always 0.
int display_result(const std::string& result, const std::string& stored_name) {
  const bool eyes_only = stored_name == CONSOLE_NAME;
  if (eyes_only) {
    msgf("\n\nThis message is marked \"For your eyes only\".  Display now (Y/n)? ");
    if (settings.batchmode || run.opt_pipe || !ask_yes_no('y')) {
      std::fputs("\n", run.message_stream);
      rmtemp(result);
      return 0;
    }
  }
  if (!settings.quiet_mode) {
    msgf("\n\nPlaintext message follows...\n");
  } else {
    std::fputs("\n", run.message_stream);
  }
  std::fputs("------------------------------\n", run.message_stream);
  (void)display_stage(result, eyes_only);
  if (eyes_only) {
    clear_screen();
    rmtemp(result);
    return 0;
  }
  if (!settings.quiet_mode && !settings.batchmode) {
    msgf("Save this file permanently (y/N)? ");
    if (ask_yes_no('n')) {
      msgf("Enter filename to save file as: ");
      const std::string tail = stored_file_name(stored_name);
      if (!tail.empty()) {
        std::fprintf(run.message_stream, "[%s]: ", tail.c_str());
      }
      std::fflush(run.message_stream);
      std::array<char, 256> line{};
      const int n = read_keyboard_line(line.data(), 255, true);
      std::string typed(line.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!typed.empty()) {
        (void)savetemp(result, typed);
      } else if (!tail.empty()) {
        (void)savetemp(result, tail);
      } else {
        rmtemp(result);
      }
      return 0;
    }
  }
  rmtemp(result);
  return 0;
}

// Writes, shows or saves the plain data left at the end of the layers. 0, or -1 with
// run.error_level set.
int dispose_result(const std::string& result, const std::string& stored_name) {
  if (run.opt_display_only || stored_name == CONSOLE_NAME) {
    return display_result(result, stored_name);
  }
  std::string plain;
  if (run.output_name_given) {
    if (run.output_name == "/dev/null") {
      rmtemp(result);
      return 0;
    }
    run.opt_pipe = run.output_name == "-";
    plain = run.output_name;
  } else {
    plain = run.plain_file_name;
    strip_extension(plain);
    // A FIFO or device read as the input is no place for its own plaintext.
    if (plain == run.plain_file_name && output_target_of(plain) == output_target::DEVICE) {
      msgf("\n\aOutput file '%s' already exists.\n", plain.c_str());
      rmtemp(result);
      return fail(exit_code::FILE_ERROR);
    }
  }
  if (run.opt_pipe && !run.opt_keep_name) {
    const int copied = file_to_stdout(result);
    rmtemp(result);
    return copied != 0 ? fail(exit_code::FILE_ERROR) : 0;
  }
  if (run.opt_keep_name) {
    const std::string tail = stored_file_name(stored_name);
    if (!tail.empty()) {
      plain = tail;
    }
  }
  if (settings.quiet_mode) {
    return savetemp(result, plain).empty() ? fail(exit_code::FILE_ERROR) : 0;
  }
  if (!settings.verbose_mode) {
    msgf("\nPlaintext filename: %s", plain.c_str());
  }
  const std::string final_name = suggest_extension(result, plain);
  if (savetemp(result, final_name).empty()) {
    return fail(exit_code::FILE_ERROR);
  }
  std::fputs("\n", run.message_stream);
  return 0;
}

// What a key file given as input leads to. 0, or -1 with run.error_level set.
int key_file(const std::string& current, std::uint8_t tag) {
  msgf("\nFile contains key(s).  Contents follow...");
  if (list_keys_stage(current) < 0) {
    return fail(exit_code::KEYVIEW_FAILED);
  }
  if ((run.opt_pipe && !run.opt_keep_name) || settings.batchmode) {
    return 0;
  }
  const std::string& ring = tag == CTB_SECRET_KEY ? settings.secring : settings.pubring;
  msgf("\nDo you want to add this keyfile to keyring '%s' (y/N)? ", ring.c_str());
  if (!ask_yes_no('n')) {
    return 0;
  }
  if (add_keys_stage(current, ring) < 0) {
    msgf("\aKeyring add error. ");
    return fail(exit_code::KEYADD_FAILED);
  }
  return 0;
}

}  // namespace

void clear_screen() {
  std::fputs("\n\x1b[0;0H\x1b[J\r           \r", run.message_stream);
  std::fflush(run.message_stream);
}

int process_packets(const char* infile) {
  const std::string input = infile;
  const unsigned next_flags = TF_WIPE | (run.opt_display_only ? TF_USE_TMP : 0u);
  std::string current = input;
  std::string next;
  std::string stored_name;
  bool nested = false;
  bool stage_ran = false;
  bool result_is_current = false;
  std::uint8_t tag = 0;

  // Releases the files of a failed stage; the user's input is not registered and stays.
  auto abandon = [&](exit_code code) {
    if (!next.empty()) {
      rmtemp(next);
    }
    rmtemp(current);
    return fail(code);
  };

  for (int layer = 0;; ++layer) {
    const int got = read_file_head(current.c_str(), &tag, 1);
    if (got < 0) {
      msgf_errno(errno, "\n\aCan't open ciphertext file '%s'\n", current.c_str());
      return abandon(exit_code::NO_INPUT_FILE);
    }
    if (got == 0 || !is_tag(tag)) {
      break;
    }
    if (layer == MAX_LAYERS) {
      msgf("\a\nERROR: '%s' holds more than %d nested layers.\n", input.c_str(), MAX_LAYERS);
      return abandon(exit_code::FILE_ERROR);
    }
    next = tempfile(next_flags);
    if (next.empty()) {
      return abandon(tempfile_failure());
    }
    const int type = tag_type(tag);
    if (tag == CTB_SECRET_KEY || tag == CTB_PUBLIC_KEY) {
      rmtemp(next);
      next.clear();
      if (run.opt_decrypt_only) {
        stage_ran = true;
        result_is_current = true;
        break;
      }
      const int rc = key_file(current, tag);
      rmtemp(current);
      return rc;
    }
    if (type == PKT_PUBLIC_KEY_ENCRYPTED) {
      if (!settings.quiet_mode) {
        msgf("\nFile is encrypted.  Secret key is required to read it. ");
      }
      const int rc = decrypt_stage(current, next);
      if (rc < 0) {
        return abandon(exit_code::PK_DECRYPT_FAILED);
      }
      nested = rc > 0;
    } else if (type == PKT_SIGNATURE) {
      if (run.opt_decrypt_only) {
        rmtemp(next);
        next.clear();
        stage_ran = true;
        result_is_current = true;
        if (!settings.quiet_mode) {
          msgf("\nThis file has a signature, which will be left in place.\n");
        }
        break;
      }
      if (!settings.quiet_mode && run.signature_pass <= 1) {
        msgf("\nFile has signature.  Public key is required to check signature.\n");
      }
      const signature_stage_result sig = signature_stage(current, next, run.opt_detach);
      if (sig.status < 0) {
        return abandon(exit_code::SIGCHECK_FAILED);
      }
      if (!sig.stored_name.empty()) {
        stored_name = sig.stored_name;
      }
      if (sig.separate) {
        std::fputs("\n", run.message_stream);
        rmtemp(next);
        rmtemp(current);
        return 0;
      }
      nested = sig.status > 0;
    } else if (type == PKT_CONVENTIONAL) {
      if (!settings.quiet_mode) {
        msgf("\nFile is conventionally encrypted.  ");
      }
      const int rc = idea_decryptfile(current.c_str(), next.c_str());
      if (rc < 0) {
        return abandon(exit_code::CONV_DECRYPT_FAILED);
      }
      nested = rc > 0;
    } else if (type == PKT_COMPRESSED) {
      if (decompress_packet(current.c_str(), next.c_str()) < 0) {
        return abandon(exit_code::DECOMPRESS_FAILED);
      }
      nested = true;
    } else if (type == PKT_LITERAL || type == PKT_LITERAL_OLD) {
      if (strip_literal(current.c_str(), next.c_str(), &stored_name, &run.data_mode) < 0) {
        return abandon(exit_code::FILE_ERROR);
      }
      nested = false;
    } else {
      rmtemp(next);
      next.clear();
      break;
    }
    stage_ran = true;
    if (!nested) {
      break;
    }
    rmtemp(current);
    current = next;
    next.clear();
  }

  if (nested && !result_is_current) {
    std::fprintf(run.message_stream, "\a\nERROR: Nested data has unexpected format.  CTB=0x%02X\n",
                 tag);
    return abandon(exit_code::FILE_ERROR);
  }
  std::string result;
  if (!stage_ran) {
    if (!run.opt_pipe && !run.opt_display_only) {
      msgf("\a\nError: '%s' is not a ciphertext, signature, or key file.\n", input.c_str());
      return abandon(exit_code::FILE_ERROR);
    }
    result = current;
  } else if (result_is_current) {
    result = current;
  } else {
    rmtemp(current);
    result = next;
  }
  if (result == input) {
    result = own_copy(input, next_flags);
    if (result.empty()) {
      return fail(exit_code::FILE_ERROR);
    }
  }
  return dispose_result(result, stored_name);
}

int process_armored_file(const char* infile) {
  const std::string input = infile;
  std::uint32_t line = 0;
  int processed = 0;
  for (;;) {
    const std::string packets = tempfile(0);
    if (packets.empty()) {
      run.error_level = tempfile_failure();
      return -1;
    }
    const std::uint32_t block_line = line;
    const dearmor_result block = dearmor_stage(input, packets, block_line);
    line = block.line_number;
    if (block.status != 0) {
      msgf("\n\aError: Transport armor stripping failed for file %s\n", input.c_str());
      rmtemp(packets);
      run.error_level = exit_code::FILE_USE;
      return -1;
    }
    if (settings.keepbinary || run.dearmor_only) {
      std::string name;
      if (run.dearmor_only && run.output_name_given) {
        if (run.output_name == "-") {
          const int sent = file_to_stdout(packets);
          rmtemp(packets);
          if (sent != 0) {
            run.error_level = exit_code::FILE_ERROR;
            return -1;
          }
          return 0;
        }
        name = run.output_name;
      } else {
        name = path_tail(input);
        replace_extension(name, ".qex");
      }
      const std::string saved = savetemp(packets, name);
      if (saved.empty()) {
        rmtemp(packets);
        run.error_level = exit_code::FILE_ERROR;
        return -1;
      }
      if (!settings.quiet_mode) {
        msgf("Stripped transport armor from '%s', producing '%s'.\n", input.c_str(),
             saved.c_str());
      }
      if (run.dearmor_only || process_packets(saved.c_str()) == 0) {
        ++processed;
      }
    } else {
      const bool converted = !block.charset.empty();
      if (converted) {
        run.signature_pass = 1;
      }
      if (process_packets(packets.c_str()) == 0) {
        ++processed;
      }
      rmtemp(packets);
      if (converted && run.signature_pass == 2) {
        // The signature failed on the converted text: take the block apart once more
        // without conversion and check it again.
        const std::string again = tempfile(0);
        if (again.empty()) {
          run.error_level = tempfile_failure();
          return -1;
        }
        if (dearmor_stage(input, again, block_line).status != 0) {
          msgf("\n\aError: Transport armor stripping failed for file %s\n", input.c_str());
          rmtemp(again);
          run.error_level = exit_code::FILE_USE;
          return -1;
        }
        if (process_packets(again.c_str()) == 0) {
          ++processed;
        }
        rmtemp(again);
      }
      run.signature_pass = 0;
    }
    if (!armor_follows(input, line)) {
      break;
    }
    msgf("\nLooking for next packet in '%s'...\n", input.c_str());
  }
  return processed == 0 ? -1 : 0;
}

exit_code incoming_run(const std::string& work, int first_byte) {
  // Text with a BEGIN line that starts no valid block is told why before it is taken
  // for a file without packets.
  const bool armored =
      first_byte >= 0 && (first_byte & 0x80) == 0 && is_armor_file(work.c_str(), 0, true);
  const int status = armored ? process_armored_file(work.c_str()) : process_packets(work.c_str());
  if (status < 0) {
    return fail_usage();
  }
  if (settings.batchmode && !run.signature_seen) {
    return exit_code::FILE_USE;
  }
  return exit_code::SUCCESS;
}

}  // namespace qex
