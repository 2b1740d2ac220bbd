#include "driver/incoming.h"

#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "armor/armor_reader.h"
#include "crypto/random.h"
#include "env/keyboard.h"

#include "base/exit_codes.h"
#include "base/printable.h"
#include "base/process_state.h"
#include "base/translate.h"
#include "driver/dispatch.h"
#include "env/charset.h"
#include "env/pager.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/stage_chain.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/keyadd.h"
#include "keycmd/keyview.h"
#include "keys/packet.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "message/literal.h"
#include "message/pk_decrypt.h"
#include "message/sigcheck.h"
#include "platform/signals.h"

namespace qex {

namespace {

// ---- layers taken apart by other units ------------------------------------------------

// The keys of a key file listed with their signatures (the key listing over the file,
// all keys, with certifications: list_keys_command). 0, or negative.
int list_keys_stage(const std::string& in) {
  return list_keys_command("", in, true, false) < 0 ? -1 : 0;
}

// The keys of a key file added to the ring (addto_keyring). 0, or negative.
int add_keys_stage(const std::string& in, const std::string& ring) {
  return addto_keyring(in, ring) < 0 ? -1 : 0;
}

// Display-only output: the text shown a screen at a time, never handed to another
// program when it is for the user's eyes only. 0, or -1 when it cannot be shown.
int display_stage(const std::string& name, bool eyes_only) {
  return show_file(name, eyes_only) < 0 ? -1 : 0;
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
temp_file own_copy(const std::string& name, unsigned flags) {
  temp_file copy = tempfile(flags);
  if (copy && copy_file_by_name(name, copy.name()) != 0) {
    msgf_errno(errno, "\n\aCan't create plaintext file '%s'\n", copy.name().c_str());
    return temp_file();
  }
  return copy;
}

// The file-name part of a stored name, or empty when it names no file of its own. A
// name of the temporary form is not used: it may be that of a file this run writes and
// removes again.
std::string stored_file_name(const std::string& stored) {
  std::string tail = path_tail(stored);
  if (tail == "." || tail == ".." || looks_like_temp_name(tail)) {
    return {};
  }
  return tail;
}

// The program's own files, which a name stored in a message must never replace.
bool is_own_file_name(const std::string& tail) {
  const std::string own[] = {path_tail(settings.pubring),
                             path_tail(settings.secring),
                             path_tail(settings.randseed),
                             path_tail(settings.bakring),
                             "pubring.qex",
                             "secring.qex",
                             "randseed.bin",
                             "qex.ini",
                             "config.txt",
                             "language.txt",
                             "language.idx"};
  for (const std::string& name : own) {
    if (!name.empty() && strcasecmp(name.c_str(), tail.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// A name stored in a message is the sender's choice: -p takes it only for a plain name
// of its own, never a hidden file, one with control characters, or one of the
// program's own files.
bool usable_stored_name(const std::string& tail) {
  if (tail.empty() || tail[0] == '.' || is_own_file_name(tail)) {
    return false;
  }
  for (const char c : tail) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return false;
    }
  }
  return true;
}

// Whether the stored name may be written to. A file that exists is replaced only after
// an interactive yes, whatever FORCE says (without FORCE, saving asks that question
// itself); in batch mode nobody is there to say it.
bool stored_name_may_be_written(const std::string& tail) {
  if (!path_exists(tail)) {
    return true;
  }
  if (settings.batchmode) {
    return false;
  }
  if (!settings.force) {
    return true;
  }
  msgf("\n\aOutput file '%s' already exists.  Overwrite (y/N)? ", tail.c_str());
  return ask_yes_no('n');
}

// Where -b saves a signature: beside the plain file (the -o name, else the input's name
// without its extension) with ".sig" in place of the extension, and not beside the
// stage's temporary file, whose name is cut short. An -o of "-" or "/dev/null" names no
// place, and the input's name is taken.
std::string signature_file_name() {
  std::string name;
  if (run.output_name_given && run.output_name != "-" && run.output_name != "/dev/null") {
    name = run.output_name;
  } else {
    name = run.plain_file_name;
    strip_extension(name);
  }
  replace_extension(name, ".sig");
  return name;
}

// Says when output still looks like a message, a key or an archive, and for a derived
// name (offer) offers a fitting extension; the final name. A name the user gave with -o
// is never changed.
std::string suggest_extension(const std::string& result, const std::string& plain, bool offer) {
  std::array<std::uint8_t, COMPRESSED_HEAD_SIZE> head{};
  (void)read_file_head(result.c_str(), head.data(), head.size());
  std::string offered;
  const char* extension = nullptr;
  const int format = compressed_signature(head.data());
  if (head[0] == CTB_PUBLIC_KEY) {
    msgf("\nPlaintext file '%s' looks like it contains a public key.", plain.c_str());
    extension = ".qex";
  } else if (format >= 0) {
    msgf("\nPlaintext file '%s' looks like a %s file.", plain.c_str(),
         compressed_format_at(format).name);
    extension = compressed_format_at(format).extension;
  } else if (is_tag(head[0]) &&
             (tag_type(head[0]) == PKT_PUBLIC_KEY_ENCRYPTED || tag_type(head[0]) == PKT_SIGNATURE ||
              tag_type(head[0]) == PKT_CONVENTIONAL)) {
    msgf("\n\aOutput file '%s' may contain more ciphertext or signature.", plain.c_str());
    extension = ".qex";
  }
  if (offer && extension != nullptr) {
    offered = offer_extension_rename(plain, extension);
  }
  return offered.empty() ? plain : offered;
}

// Display-only results: shown, then optionally saved. Always 0.
int display_result(temp_file result, const std::string& stored_name) {
  const bool eyes_only = stored_name == CONSOLE_NAME;
  if (eyes_only) {
    msgf("\n\nThis message is marked \"For your eyes only\".  Display now (Y/n)? ");
    if (settings.batchmode || run.opt_pipe || !ask_yes_no('y')) {
      std::fputs("\n", run.message_stream);
      return 0;
    }
  }
  if (!settings.quiet_mode) {
    msgf("\n\nPlaintext message follows...\n");
  } else {
    std::fputs("\n", run.message_stream);
  }
  std::fputs("------------------------------\n", run.message_stream);
  (void)display_stage(result.name(), eyes_only);
  if (eyes_only) {
    clear_screen();
    return 0;
  }
  if (!settings.quiet_mode && !settings.batchmode) {
    msgf("Save this file permanently (y/N)? ");
    if (ask_yes_no('n')) {
      msgf("Enter filename to save file as: ");
      // The stored name is offered only when it could be taken under -p.
      std::string tail = stored_file_name(stored_name);
      if (!usable_stored_name(tail)) {
        tail.clear();
      }
      if (!tail.empty()) {
        std::fprintf(run.message_stream, "[%s]: ", tail.c_str());
      }
      std::fflush(run.message_stream);
      std::array<char, 256> line{};
      const int n = read_keyboard_line(line.data(), 255, true);
      std::string typed(line.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!typed.empty()) {
        (void)result.save(typed);
      } else if (!tail.empty()) {
        (void)result.save(tail);
      }
      return 0;
    }
  }
  return 0;
}

// Writes, shows or saves the plain data left at the end of the layers. 0, or -1 with
// run.error_level set.
int dispose_result(temp_file result, const std::string& stored_name) {
  if (run.opt_display_only || stored_name == CONSOLE_NAME) {
    return display_result(std::move(result), stored_name);
  }
  std::string plain;
  if (run.output_name_given) {
    if (run.output_name == "/dev/null") {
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
      return fail(exit_code::FILE_ERROR);
    }
  }
  if (run.opt_pipe && !run.opt_keep_name) {
    const int copied = file_to_stdout(result.name());
    result.remove();
    return copied != 0 ? fail(exit_code::FILE_ERROR) : 0;
  }
  if (run.opt_keep_name) {
    const std::string tail = stored_file_name(stored_name);
    if (!tail.empty() && !usable_stored_name(tail)) {
      msgf("\nThe file name stored in the message, '%s', is not used.", printable(tail).c_str());
    } else if (!tail.empty() && stored_name_may_be_written(tail)) {
      plain = tail;
    }
  }
  if (settings.quiet_mode) {
    return result.save(plain).empty() ? fail(exit_code::FILE_ERROR) : 0;
  }
  if (!settings.verbose_mode) {
    msgf("\nPlaintext filename: %s", plain.c_str());
  }
  const std::string final_name =
      suggest_extension(result.name(), plain, /*offer=*/!run.output_name_given);
  if (result.save(final_name).empty()) {
    return fail(exit_code::FILE_ERROR);
  }
  std::fputs("\n", run.message_stream);
  return 0;
}

// Set once a key file was listed: such a run carries no signature to look for.
bool g_key_file_listed = false;

// What a key file given as input leads to. 0, or -1 with run.error_level set.
int key_file(const std::string& current, std::uint8_t tag) {
  msgf("\nFile contains key(s).  Contents follow...");
  g_key_file_listed = true;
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

namespace {

// The signature saved apart (-b) while a message is taken apart: removed again unless
// the whole message was taken apart, so that a run that fails in a later layer (or is
// interrupted) leaves no output.
class saved_signature {
 public:
  saved_signature() = default;
  saved_signature(const saved_signature&) = delete;
  saved_signature& operator=(const saved_signature&) = delete;
  ~saved_signature() {
    if (!m_name.empty()) {
      std::remove(m_name.c_str());
    }
  }
  void saved(std::string name) { m_name = std::move(name); }
  // The result of the run: the file stays when it is 0.
  int settle(int result) {
    if (result == 0) {
      m_name.clear();
    }
    return result;
  }

 private:
  std::string m_name;
};

}  // namespace

int process_packets(stage_file input, signature_pass pass, bool* retry_wanted,
                    bool* message_block) {
  const std::string input_name = input.name();
  saved_signature signature_apart;
  const unsigned result_flags = TF_WIPE | (run.opt_display_only ? TF_USE_TMP : 0u);
  if (message_block != nullptr) {
    *message_block = true;
  }
  std::uint8_t tag = 0;
  const int got = read_file_head(input_name.c_str(), &tag, 1);
  if (got < 0) {
    msgf_errno(errno, "\n\aCan't open ciphertext file '%s'\n", input_name.c_str());
    return fail(exit_code::NO_INPUT_FILE);
  }
  const bool packets = got == 1 && is_tag(tag);
  if (packets && (tag == CTB_SECRET_KEY || tag == CTB_PUBLIC_KEY)) {
    if (message_block != nullptr) {
      *message_block = false;
    }
    if (!run.opt_decrypt_only) {
      return key_file(input_name, tag);
    }
  }
  const int type = tag_type(tag);
  const bool known_layer =
      packets && (type == PKT_PUBLIC_KEY_ENCRYPTED || type == PKT_SIGNATURE ||
                  type == PKT_CONVENTIONAL || type == PKT_COMPRESSED || type == PKT_LITERAL ||
                  type == PKT_LITERAL_OLD || tag == CTB_SECRET_KEY || tag == CTB_PUBLIC_KEY);
  if (!known_layer) {
    // No stage takes the file apart: only -f and -m make it the result, as it stands.
    if (!run.opt_pipe && !run.opt_display_only) {
      msgf("\a\nError: '%s' is not a ciphertext, signature, or key file.\n", input_name.c_str());
      return fail(exit_code::FILE_ERROR);
    }
    temp_file copy = own_copy(input_name, result_flags);
    if (!copy) {
      return fail(exit_code::FILE_ERROR);
    }
    return dispose_result(std::move(copy), std::string());
  }

  // The layers are taken apart at once, each by a stage of its own joined to the next by
  // a pipe in memory; only the plain data at the end goes into a file (the result).
  temp_file result;
  std::string stored_name;
  temp_file keys;  // a key file found inside the layers
  std::uint8_t keys_tag = 0;
  bool separate_signature = false;
  {
    // What the stages use is declared before the chain, which stops and joins them first
    // on every way out.
    stream_buffers buffers;
    file_ptr first = open_stage_stream(input_name, "rb");
    if (!first) {
      msgf_errno(errno, "\n\aCan't open ciphertext file '%s'\n", input_name.c_str());
      return fail(exit_code::NO_INPUT_FILE);
    }
    buffers.attach(first.get(), nullptr);
    file_ptr result_stream;
    file_ptr key_stream;
    // The signature checks' requests and reports (their addresses stay put).
    std::list<signature_check_info> checks;
    signature_check_info* last_check = nullptr;
    std::vector<std::size_t> check_stages;  // the stage of each check
    stage_chain chain;
    // What each stage's failure means for the run, in chain order.
    std::vector<exit_code> failure_codes;
    stage_chain::end current = stage_chain::end::of(first.get());
    std::size_t previous = stage_chain::NONE;  // the stage whose output current is
    bool nested = false;                       // what the last stage writes are packets
    bool unexpected = false;
    // A small file's layers are taken apart one after another on this thread for as long
    // as none of them can make much more of its input than there was (decompression can).
    struct stat first_stat {};
    bool serial = ::fstat(::fileno(first.get()), &first_stat) == 0 && S_ISREG(first_stat.st_mode) &&
                  static_cast<std::uint64_t>(first_stat.st_size) <= stage_chain::SMALL_INPUT;
    const auto begin_stage = [&](stage_chain::stage_body body, stage_chain::end out, bool bounded) {
      if (serial && bounded) {
        return chain.run_here(std::move(body), current, out);
      }
      serial = false;  // what comes after reads a pipe that a worker still writes
      return chain.start(std::move(body), current, out);
    };

    // The result file, written by the stage that gives the plain data.
    const auto open_result = [&]() -> bool {
      result = tempfile(result_flags);
      if (!result) {
        run.error_level = result.failure();
        return false;
      }
      result_stream = open_stage_stream(result.name(), "wb");
      if (!result_stream) {
        msgf_errno(errno, "\n\aCan't create plaintext file '%s'\n", result.name().c_str());
        run.error_level = exit_code::FILE_ERROR;
        return false;
      }
      buffers.attach(nullptr, result_stream.get());
      return true;
    };
    const auto streams = [&](std::FILE* in, std::FILE* out, bool to_result) {
      return stage_streams{in, out, input_name, to_result ? result.name() : std::string("(pipe)")};
    };
    // The current layer (a pipe) copied as it stands into a file; the message before it
    // comes in its place among the stages' messages.
    const auto copy_current = [&](std::FILE* out, const char* message) {
      failure_codes.push_back(exit_code::FILE_ERROR);
      return begin_stage(
          [message](std::FILE* in, std::FILE* o) {
            if (message != nullptr && !settings.quiet_mode) {
              msgf("%s", message);
            }
            const int copied = copy_bytes_digested(in, o, UINT64_MAX, nullptr);
            return copied != 0 || std::ferror(in) != 0 || check_write_error(o) != 0 ? -1 : 0;
          },
          stage_chain::end::of(out), true);
    };

    for (int layer = 0;; ++layer) {
      if (layer > 0) {
        chain.wait_output(previous);
        if (chain.ended(previous) && chain.status(previous) < 0) {
          break;  // its failure is the outcome
        }
        std::FILE* next = current.pipe->reader();
        const int c = std::fgetc(next);
        if (c == EOF || !is_tag(static_cast<std::uint8_t>(c))) {
          if (c != EOF) {
            tag = static_cast<std::uint8_t>(c);
          }
          unexpected = true;
          current.pipe->close_reader();  // nobody reads the rest
          break;
        }
        std::ungetc(c, next);
        tag = static_cast<std::uint8_t>(c);
      }
      if (layer == MAX_LAYERS) {
        msgf("\a\nERROR: '%s' holds more than %d nested layers.\n", input_name.c_str(), MAX_LAYERS);
        (void)chain.wait_all();
        return fail(exit_code::FILE_ERROR);
      }
      const int t = tag_type(tag);
      if (tag == CTB_SECRET_KEY || tag == CTB_PUBLIC_KEY) {
        if (message_block != nullptr) {
          *message_block = false;
        }
        if (run.opt_decrypt_only) {
          nested = false;
          if (!open_result()) {
            (void)chain.wait_all();
            return -1;
          }
          previous = copy_current(result_stream.get(), nullptr);
          break;
        }
        // Listed and added from a file of their own.
        keys = tempfile(TF_WIPE | TF_USE_TMP);
        keys_tag = tag;
        key_stream = keys ? open_stage_stream(keys.name(), "wb") : file_ptr();
        if (!key_stream) {
          (void)chain.wait_all();
          return fail(keys ? exit_code::FILE_ERROR : keys.failure());
        }
        (void)copy_current(key_stream.get(), nullptr);
        const std::size_t failed = chain.wait_all();
        if (failed != stage_chain::NONE) {
          return fail(failure_codes[failed]);
        }
        break;
      }
      nested = true;
      if (t == PKT_PUBLIC_KEY_ENCRYPTED || t == PKT_CONVENTIONAL || t == PKT_COMPRESSED) {
        stage_pipe& out = chain.new_pipe();
        stage_chain::stage_body body;
        if (t == PKT_PUBLIC_KEY_ENCRYPTED) {
          failure_codes.push_back(exit_code::PK_DECRYPT_FAILED);
          body = [&](std::FILE* in, std::FILE* o) {
            if (!settings.quiet_mode) {
              msgf("\nFile is encrypted.  Secret key is required to read it. ");
            }
            return decryptfile(streams(in, o, false));
          };
        } else if (t == PKT_CONVENTIONAL) {
          failure_codes.push_back(exit_code::CONV_DECRYPT_FAILED);
          body = [&](std::FILE* in, std::FILE* o) {
            if (!settings.quiet_mode) {
              msgf("\nFile is conventionally encrypted.  ");
            }
            return idea_decryptfile(streams(in, o, false));
          };
        } else {
          failure_codes.push_back(exit_code::DECOMPRESS_FAILED);
          body = [&](std::FILE* in, std::FILE* o) {
            return decompress_packet(streams(in, o, false));
          };
        }
        previous = begin_stage(body, stage_chain::end::of(out), t != PKT_COMPRESSED);
        current = stage_chain::end::of(out);
        continue;
      }
      if (t == PKT_SIGNATURE) {
        if (run.opt_decrypt_only) {
          // The signature stays in place: the result is this layer as it stands.
          nested = false;
          if (!open_result()) {
            (void)chain.wait_all();
            return -1;
          }
          previous = copy_current(result_stream.get(),
                                  "\nThis file has a signature, which will be left in place.\n");
          break;
        }
        checks.emplace_back();
        signature_check_info& sig = checks.back();
        last_check = &sig;
        if (run.file_args.size() >= 2) {
          sig.text_name = run.file_args[1];
        }
        // Conversion changes only the block's own packets (a clear-signed text); under a
        // layer of decryption or decompression the bytes are what they are, and a retry
        // would only take those layers apart again (needing the pass phrase once more).
        sig.retry_if_bad = pass == signature_pass::CONVERTED && layer == 0;
        if (run.opt_detach) {
          sig.signature_file = signature_file_name();
        }
        stage_pipe& out = chain.new_pipe();
        failure_codes.push_back(exit_code::SIGCHECK_FAILED);
        previous = begin_stage(
            [&, pass](std::FILE* in, std::FILE* o) {
              if (!settings.quiet_mode && pass != signature_pass::UNCONVERTED) {
                msgf("\nFile has signature.  Public key is required to check signature.\n");
              }
              return check_signaturefile(streams(in, o, false), run.opt_detach, &sig);
            },
            stage_chain::end::of(out), true);
        check_stages.push_back(previous);
        current = stage_chain::end::of(out);
        chain.wait_output(previous);
        if (chain.ended(previous)) {
          const int rc = chain.status(previous);
          if (rc < 0) {
            break;
          }
          if (sig.separate) {
            separate_signature = true;
            break;
          }
          nested = rc > 0;
        } else {
          nested = sig.packets_follow;
        }
        if (nested) {
          continue;
        }
        // The literal data it checked goes on to the result.
        if (!open_result()) {
          (void)chain.wait_all();
          return -1;
        }
        previous = copy_current(result_stream.get(), nullptr);
        break;
      }
      if (t == PKT_LITERAL || t == PKT_LITERAL_OLD) {
        nested = false;
        if (!open_result()) {
          (void)chain.wait_all();
          return -1;
        }
        failure_codes.push_back(exit_code::FILE_ERROR);
        previous = begin_stage(
            [&](std::FILE* in, std::FILE* o) {
              return strip_literal(streams(in, o, true), &stored_name, &run.data_mode);
            },
            stage_chain::end::of(result_stream.get()), true);
        break;
      }
      // Another type: like a byte that is no packet.
      unexpected = true;
      if (current.pipe != nullptr) {
        current.pipe->close_reader();
      }
      break;
    }

    const std::size_t failed = chain.wait_all();
    // A signature saved apart by a check that succeeded goes again unless the whole
    // message is taken apart.
    auto check = checks.begin();
    for (const std::size_t stage : check_stages) {
      if (run.opt_detach && !check->separate && chain.ended(stage) && chain.status(stage) >= 0) {
        signature_apart.saved(check->signature_file);
      }
      ++check;
    }
    if (last_check != nullptr) {
      if (last_check->retry_wanted && retry_wanted != nullptr) {
        *retry_wanted = true;
      }
      if (!last_check->stored_name.empty()) {
        stored_name = last_check->stored_name;
      }
    }
    if (failed != stage_chain::NONE) {
      return fail(failure_codes[failed]);
    }
    if (separate_signature) {
      std::fputs("\n", run.message_stream);
      return 0;
    }
    if (keys) {
      // Leaves the chain first: the key listing and its question are the main thread's.
    } else if (unexpected) {
      // What a stage left is no packet (the input's own first byte was one).
      std::fprintf(run.message_stream,
                   "\a\nERROR: Nested data has unexpected format.  CTB=0x%02X\n", tag);
      return fail(exit_code::FILE_ERROR);
    } else if (result_stream && result_stream.close() != 0) {
      // A close that fails after the stage flushed and checked its output has still lost
      // data (a delayed write error).
      msgf("\nFile write error.\n");
      return fail(exit_code::FILE_ERROR);
    }
  }
  if (keys) {
    return signature_apart.settle(key_file(keys.name(), keys_tag));
  }
  return signature_apart.settle(dispose_result(std::move(result), stored_name));
}

int process_armored_file(const std::string& input) {
  // Each block is looked for from where the last one ended, by its byte position.
  armor_resume next;
  // Every block has its own outcome; the run's is that of the first block that failed.
  exit_code first_failure = exit_code::SUCCESS;
  const auto block_failed = [&](exit_code code) {
    if (first_failure == exit_code::SUCCESS) {
      first_failure = code;
    }
  };
  // One pass over a block's packets: its process_packets result, and whether it was a
  // message (not keys) without a good signature of its own, told apart from those of
  // the blocks before it.
  const auto take_apart = [&](stage_file packets, signature_pass pass, bool* retry) {
    const bool seen_before = run.signature_seen;
    run.signature_seen = false;
    bool message_block = false;
    const int rc = process_packets(std::move(packets), pass, retry, &message_block);
    const bool good = run.signature_seen;
    run.signature_seen = seen_before || good;
    return std::make_pair(rc, message_block && !good);
  };
  // In batch mode a message block succeeds only with a good signature of its own: a good
  // one elsewhere in the file must not vouch for it.
  const auto block_done = [&](int rc, bool unsigned_message) {
    if (rc != 0) {
      block_failed(run.error_level);
    } else if (settings.batchmode && unsigned_message) {
      block_failed(exit_code::FILE_USE);
    }
  };
  for (;;) {
    temp_file packets = tempfile(0);
    if (!packets) {
      block_failed(packets.failure());
      break;
    }
    const armor_resume block_start = next;
    const dearmor_result block = de_armor_file(input.c_str(), packets.name().c_str(), block_start);
    next = block.next();
    if (block.status == DEARMOR_BAD_SIGNATURE) {
      // The armor itself was read: the block fails and the next one is looked at.
      block_failed(exit_code::SIGCHECK_FAILED);
    } else if (block.status != 0) {
      msgf("\n\aError: Transport armor stripping failed for file %s\n", input.c_str());
      block_failed(exit_code::FILE_USE);
      break;
    } else if (settings.keepbinary || run.dearmor_only) {
      std::string name;
      if (run.dearmor_only && run.output_name_given) {
        if (run.output_name == "-") {
          const int sent = file_to_stdout(packets.name());
          packets.remove();
          if (sent != 0) {
            block_failed(exit_code::FILE_ERROR);
          }
          break;
        }
        name = run.output_name;
      } else {
        name = path_tail(input);
        replace_extension(name, ".qex");
      }
      const std::string saved = packets.save(name);
      if (saved.empty()) {
        block_failed(exit_code::FILE_ERROR);
        break;
      }
      if (!settings.quiet_mode) {
        msgf("Stripped transport armor from '%s', producing '%s'.\n", input.c_str(), saved.c_str());
      }
      if (!run.dearmor_only) {
        const auto [rc, unsigned_message] =
            take_apart(stage_file(saved), signature_pass::SINGLE, nullptr);
        block_done(rc, unsigned_message);
      }
    } else {
      const bool converted = !block.charset.empty();
      bool retry = false;
      auto [rc, unsigned_message] =
          take_apart(stage_file(std::move(packets)),
                     converted ? signature_pass::CONVERTED : signature_pass::SINGLE, &retry);
      if (converted && retry) {
        // The signature failed on the converted text: take the block apart once more
        // without conversion and check it again. That pass is the block's outcome.
        temp_file again = tempfile(0);
        if (!again) {
          block_failed(again.failure());
          break;
        }
        int stripped = 0;
        {
          // This time the signed text is taken as it stands, whatever CHARSET says.
          received_charset as_it_stands("noconv");
          stripped = de_armor_file(input.c_str(), again.name().c_str(), block_start,
                                   /*use_charset_header=*/false)
                         .status;
        }
        if (stripped != 0) {
          msgf("\n\aError: Transport armor stripping failed for file %s\n", input.c_str());
          block_failed(exit_code::FILE_USE);
          break;
        }
        std::tie(rc, unsigned_message) =
            take_apart(stage_file(std::move(again)), signature_pass::UNCONVERTED, nullptr);
      }
      block_done(rc, unsigned_message);
    }
    if (!is_armor_file(input.c_str(), next)) {
      break;
    }
    msgf("\nLooking for next packet in '%s'...\n", input.c_str());
  }
  if (first_failure != exit_code::SUCCESS) {
    run.error_level = first_failure;
    return -1;
  }
  return 0;
}

exit_code incoming_run(stage_file work, int first_byte) {
  // Text with a BEGIN line that starts no valid block is told why before it is taken
  // for a file without packets.
  const bool armored =
      first_byte >= 0 && (first_byte & 0x80) == 0 && is_armor_file(work.name().c_str(), 0, true);
  const int status = armored ? process_armored_file(work.name())
                             : process_packets(std::move(work), signature_pass::SINGLE, nullptr);
  if (status < 0) {
    return fail_usage();
  }
  if (settings.batchmode && !run.signature_seen && !g_key_file_listed) {
    return exit_code::FILE_USE;
  }
  return exit_code::SUCCESS;
}

}  // namespace qex
