#include "driver/outgoing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "armor/armor_writer.h"
#include "base/process_state.h"
#include "base/translate.h"
#include "driver/dispatch.h"
#include "driver/options.h"
#include "driver/stage_file.h"
#include "driver/usage.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/seedfile.h"
#include "env/stage_chain.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "keys/packet.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "message/literal.h"
#include "message/pk_encrypt.h"
#include "message/sign.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Characters of a "-@" list line.
constexpr std::size_t LIST_LINE_MAX = 255;

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// A temporary file for the next stage's output; none after its message, with the exit
// code recorded.
temp_file stage_output(unsigned flags) {
  temp_file file = tempfile(flags);
  if (!file) {
    run.error_level = file.failure();
  }
  return file;
}

// Wipes the file and removes it; 0, or -1. A file that could not be overwritten in full
// is left where it is: removed, its old contents would stay on the disk unseen. The
// user's break ends a long wipe.
int wipe_and_remove(const std::string& name) {
  if (wipe_file(name, wipe_break::stop) != 0) {
    return -1;
  }
  return std::remove(name.c_str()) == 0 ? 0 : -1;
}

void report_wiped(const std::string& name) {
  msgf("\nFile %s wiped and deleted. ", name.c_str());
  msgf("\n");
}

// The failure of -w, said as such. The exit code.
exit_code wipe_failed(const std::string& name) {
  if (path_exists(name)) {
    msgf("\n\aError: Can't wipe out file '%s' - read only, maybe?\n", name.c_str());
  } else {
    msgf("\n\aFile '%s' does not exist.\n", name.c_str());
  }
  return exit_code::FILE_ERROR;
}

// Hands the stage's output on: the stage's input is released (the user's own file is
// never removed).
void next_stage(stage_file& work, temp_file output) {
  work.advance(std::move(output));
  check_break();
}

}  // namespace

exit_code wipe_only_run() {
  if (run.file_args.size() != 1) {
    return invalid_arguments();
  }
  const std::string& name = run.file_args[0];
  if (wipe_and_remove(name) != 0) {
    return wipe_failed(name);
  }
  report_wiped(name);
  return exit_code::SUCCESS;
}

std::optional<exit_code> choose_input_file(std::string& name, bool& read_once) {
  read_once = false;
  name = run.file_args[0];
  if (settings.makerandom > 0) {
    const int ok = seed_file_write(name.c_str(), nullptr, settings.makerandom);
    if (ok != 0) {
      printf_errno(stderr, errno, "Error writing file \"%s\"\n", name.c_str());
      return exit_code::FILE_USE;
    }
    msgf("File %s created containing %d random bytes.\n", name.c_str(), settings.makerandom);
    if (run.decrypt_mode) {
      return exit_code::SUCCESS;
    }
    run.data_mode = 'b';
    return std::nullopt;
  }
  if (run.decrypt_mode && lacks_extension(name)) {
    for (const char* ext : {".asc", ".qex", ".sig"}) {
      std::string candidate = name;
      replace_extension(candidate, ext);
      if (path_exists(candidate)) {
        name = candidate;
        break;
      }
    }
  }
  if (!path_exists(name)) {
    msgf("\n\aFile '%s' does not exist.\n", name.c_str());
    run.error_level = exit_code::NO_INPUT_FILE;
    return fail_usage();
  }
  // Refused before anything is written: a directory would only fail once the output
  // had been started.
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      read_once = true;
    } else {
      msgf(S_ISDIR(st.st_mode) ? "\n\a'%s' is a directory.\n" : "\n\a'%s' is not a regular file.\n",
           name.c_str());
      run.error_level = exit_code::FILE_USE;
      return fail_usage();
    }
  }
  return std::nullopt;
}

bool binary_output_refused(bool armored) {
  if (armored || settings.force || ::isatty(STDOUT_FILENO) == 0) {
    return false;
  }
  msgf(
      "\n\aBinary output is not written to a terminal.  Add -a for armored text, send\n"
      "the output to a file or a pipe, or give +force to write it anyway.\n");
  return true;
}

exit_code outgoing_run(stage_file work, const std::string& input_name, int first_byte) {
  const bool armor = run.opt_armor || settings.armor;
  const bool known_tag = first_byte >= 0 && is_known_tag(static_cast<std::uint8_t>(first_byte));

  // 1. Is the input already a message?
  if (!settings.batchmode && !run.opt_pipe && known_tag) {
    msgf("\n\aInput file '%s' looks like it may have been created by QEX. ", input_name.c_str());
    msgf("\nIs it safe to assume that it was created by QEX (y/N)? ");
    run.nest_request = ask_yes_no('n');
  } else if (settings.force && settings.makerandom == 0 && known_tag) {
    run.nest_request = true;
  }

  // 2. The name stored with the data.
  std::string literal_name;
  if (run.opt_display_only && settings.makerandom == 0) {
    literal_name = CONSOLE_NAME;
    run.data_mode = 't';
  } else {
    literal_name = lower(path_tail(input_name));
  }

  // 3-4. Text mode needs text.
  if (run.data_mode == 't' && !looks_like_text_file(work.name())) {
    msgf("\nNote: '%s' is not a pure text file.\nFile will be treated as binary data.\n",
         input_name.c_str());
    run.data_mode = 'b';
  }
  if (run.opt_display_only && run.data_mode == 'b') {
    msgf("\n\aError: Only text files may be sent as display-only.\n");
    run.error_level = exit_code::FILE_USE;
    return fail_usage();
  }

  // 5. Compression is decided on the data as it came in.
  const bool attempt_compression = settings.compress && !run.opt_detach && !run.nest_request &&
                                   settings.makerandom == 0 && is_compressible(work.name().c_str());
  const bool encrypting = run.opt_encrypt || run.opt_conventional;
  // A clear-signed text is signed without trailing blanks: mail may drop them, and the
  // reader rebuilds the signed text without them.
  const bool clearsigning = run.opt_sign && run.data_mode == 't' && !run.opt_encrypt &&
                            !run.opt_detach && armor && settings.clearsig;
  const bool literal_stage = !run.opt_sign && !run.nest_request;
  const bool squish_stage = !encrypting && attempt_compression && !run.opt_detach && !clearsigning;

  // The stages run at once, joined by pipes in memory: the plaintext goes into no file
  // between them. The last one writes one temporary file. Without encryption, armor in
  // one part is the last stage itself; the armor writer works from that file afterwards
  // when the message may be split into parts (its length decides), when the file holds
  // ciphertext (whose packet length is written last, in place), or for a clear-signed
  // message (the text before its signature).
  const bool armor_in_chain =
      armor && !encrypting && !clearsigning && (run.to_stdout || settings.armorlines == 0);
  const bool armor_after = armor && !armor_in_chain;
  const bool any_stage =
      run.opt_sign || literal_stage || encrypting || squish_stage || armor_in_chain;

  if (run.opt_sign) {
    // 6. Signing.
    if (!run.opt_pipe && !settings.quiet_mode) {
      msgf("\nA secret key is required to make a signature. ");
    }
    if (!settings.quiet_mode && run.my_user_id.empty()) {
      msgf(
          "\nYou specified no user ID to select your secret key,\n"
          "so the default user ID and key will be the most recently\n"
          "added key on your secret keyring.\n");
    }
  }

  // The file the chain ends in: ciphertext (which no one need wipe) or what is to become
  // the output as it stands; in the TMP directory when the armor writer or standard output
  // still takes it from there.
  temp_file chain_result;
  if (any_stage) {
    const bool plaintext = !encrypting;
    chain_result =
        stage_output((plaintext ? TF_WIPE : 0u) | (armor_after || run.to_stdout ? TF_USE_TMP : 0u));
    if (!chain_result) {
      return fail_usage();
    }
  }
  {
    // What the stages use is declared before the chain, which stops and joins them first
    // on every way out.
    stream_buffers buffers;
    file_ptr input;
    file_ptr result;
    std::vector<exit_code> failure_codes;
    std::vector<const char*> summaries;
    stage_chain chain;
    if (any_stage) {
      result = open_stage_stream(chain_result.name(), encrypting ? "w+b" : "wb");
      if (!result) {
        msgf_errno(errno, "\n\aCan't create output file '%s'\n", chain_result.name().c_str());
        run.error_level = exit_code::FILE_ERROR;
        return fail_usage();
      }
      buffers.attach(nullptr, result.get());
      if (run.opt_sign && run.data_mode == 't') {
        // Signed text is canonical text, made as it is read.
        input = open_canonical_text(
            work.name(), {.conversion = CONV_TO_INTERNAL, .strip_trailing_spaces = clearsigning});
      } else {
        input = open_stage_stream(work.name(), literal_stage && run.data_mode == 't' ? "r" : "rb");
        if (input) {
          buffers.attach(input.get(), nullptr);
        }
      }
      if (!input) {
        msgf_errno(errno, "\n\aCan't open input plaintext file '%s'\n", input_name.c_str());
        run.error_level = exit_code::FILE_ERROR;
        return fail_usage();
      }
    }
    stage_chain::end current = stage_chain::end::of(input.get());
    std::vector<std::size_t> started;
    // A small input goes through its stages one after another on this thread: no stage
    // makes much more of its input than there was.
    struct stat input_stat {};
    const bool small_input =
        any_stage && ::stat(work.name().c_str(), &input_stat) == 0 && S_ISREG(input_stat.st_mode) &&
        static_cast<std::uint64_t>(input_stat.st_size) <= stage_chain::SMALL_INPUT;
    // Starts the next stage, writing into a pipe unless it is the last; the stage before
    // it has written something, or ended, before it starts (no two stages ask at once).
    // The stage gets its streams with the names its trace line shows.
    using body_on_streams = std::function<int(const stage_streams&)>;
    const auto add = [&](body_on_streams body, bool last, exit_code failure, const char* summary) {
      if (!started.empty()) {
        chain.wait_output(started.back());
        if (chain.ended(started.back()) && chain.status(started.back()) < 0) {
          return false;
        }
      }
      failure_codes.push_back(failure);
      summaries.push_back(summary);
      const std::string in_name = started.empty() ? input_name : std::string("(pipe)");
      const std::string out_name = last ? chain_result.name() : std::string("(pipe)");
      stage_chain::stage_body run_body = [body = std::move(body), in_name, out_name](
                                             std::FILE* in, std::FILE* out) {
        return body(stage_streams{in, out, in_name, out_name});
      };
      if (small_input || (last && started.empty())) {
        // The only stage, or one of a small input's: no thread to start, nothing to hand
        // over.
        stage_chain::end out = stage_chain::end::of(result.get());
        if (!last) {
          out = stage_chain::end::of(chain.new_pipe());
        }
        started.push_back(chain.run_here(std::move(run_body), current, out));
        current = out;
      } else if (last) {
        started.push_back(
            chain.start(std::move(run_body), current, stage_chain::end::of(result.get())));
      } else {
        stage_pipe& out = chain.new_pipe();
        started.push_back(chain.start(std::move(run_body), current, stage_chain::end::of(out)));
        current = stage_chain::end::of(out);
      }
      return true;
    };
    const bool sign_last = !encrypting && !squish_stage && !armor_in_chain;
    const bool literal_last = !encrypting && !squish_stage && !armor_in_chain;
    bool going = true;
    if (run.opt_sign) {
      going = add(
          [&](const stage_streams& s) {
            return signfile(run.nest_request, run.opt_detach || clearsigning,
                            run.my_user_id.c_str(), s, run.data_mode, literal_name.c_str());
          },
          sign_last, exit_code::SIGNATURE_FAILED, "\aSignature error\n");
    } else if (literal_stage) {
      // 7. The data into a literal packet.
      going = add(
          [&](const stage_streams& s) {
            return make_literal(s, run.data_mode, literal_name.c_str());
          },
          literal_last, exit_code::FILE_ERROR, nullptr);
    }
    if (going && encrypting) {
      // 8. Encryption, into a file: its packet's length is written last, in place.
      const exit_code failure =
          run.opt_conventional ? exit_code::CONV_ENCRYPT_FAILED : exit_code::PK_ENCRYPT_FAILED;
      going = add(
          [&](const stage_streams& s) {
            if (run.opt_conventional) {
              return idea_encryptfile(s, attempt_compression);
            }
            if (!run.opt_pipe && !settings.quiet_mode) {
              msgf("\n\nRecipients' public key(s) will be used to encrypt. ");
            }
            if (run.recipients.empty() || run.recipients[0].empty()) {
              msgf("\nA user ID is required to select the recipient's public key. ");
              msgf("\nEnter the recipient's user ID: ");
              run.recipients = {prompt_line(USER_ID_MAX), std::string()};
            }
            return encryptfile(run.recipients, s, attempt_compression);
          },
          true, failure, "\aEncryption error\n");
    } else if (going && squish_stage) {
      // 9. Compression alone.
      going = add([](const stage_streams& s) { return squish_file(s); }, !armor_in_chain,
                  exit_code::COMPRESS_FAILED, nullptr);
    }
    if (going && armor_in_chain) {
      going = add([](const stage_streams& s) { return armor_stream(s); }, true,
                  exit_code::FILE_ERROR, nullptr);
    }
    if (!started.empty()) {
      const std::size_t failed = chain.wait_all();
      if (failed != stage_chain::NONE) {
        if (summaries[failed] != nullptr) {
          msgf("%s", summaries[failed]);
        }
        // The file the chain writes is the one that can fill the disk; that is a file
        // error, whichever stage was writing it.
        run.error_level = result && std::ferror(result.get()) != 0
                              ? exit_code::FILE_ERROR
                              : stage_exit_code(chain.status(failed), failure_codes[failed]);
        return fail_usage();
      }
    }
    if (result && result.close() != 0) {
      // A delayed write error: the data is lost all the same.
      msgf("\nFile write error.\n");
      run.error_level = exit_code::FILE_ERROR;
      return fail_usage();
    }
  }
  // The clear text of a clear-signed message (the input as it came) goes before the
  // armored signature.
  stage_file clear_text;
  if (clearsigning) {
    clear_text = std::move(work);
    work = stage_file(std::move(chain_result));
  } else if (any_stage) {
    next_stage(work, std::move(chain_result));
  }
  const char* const clear_name = clearsigning ? clear_text.name().c_str() : nullptr;
  if (run.to_stdout) {
    // 10. Onto standard output.
    if (armor_after) {
      if (armor_file(work.name().c_str(), nullptr, input_name.c_str(), clear_name, false) != 0) {
        run.error_level = exit_code::FILE_ERROR;
        return fail_usage();
      }
    } else if (file_to_stdout(work.name()) != 0) {
      run.error_level = exit_code::FILE_ERROR;
      return fail_usage();
    }
    work = stage_file();
  } else {
    // 11. Into the output file.
    // The input's last extension gives way to the operation's: "a.b.c" becomes
    // "a.b.qex", never "a.b", which may name another file. A name typed at the question
    // below gets the extension only when it has none.
    const char* const extension = armor                              ? ".asc"
                                  : (run.opt_sign && run.opt_detach) ? ".sig"
                                                                     : ".qex";
    std::string out_name = run.output_name_given ? run.output_name : input_name;
    if (!run.output_name_given) {
      replace_extension(out_name, extension);
    }
    for (;;) {
      if (!run.output_name_given && lacks_extension(out_name)) {
        out_name += extension;
      }
      if (!path_exists(out_name)) {
        break;
      }
      const std::string answer = resolve_output_name(out_name, true, clear_name == nullptr);
      if (answer.empty()) {
        return fail_usage();
      }
      if (answer == out_name) {
        break;
      }
      out_name = answer;
    }
    if (armor_after) {
      if (armor_file(work.name().c_str(), out_name.c_str(), input_name.c_str(), clear_name,
                     false) != 0) {
        run.error_level = exit_code::FILE_ERROR;
        return fail_usage();
      }
    } else {
      // Without armor after it, some stage ran and wrote the output into its temporary
      // file.
      assert(work.is_temporary());
      temp_file output = work.take_temporary();
      const std::string saved = output.save(out_name);
      if (saved.empty()) {
        run.error_level = exit_code::FILE_ERROR;
        return fail_usage();
      }
      if (armor_in_chain) {
        msgf("\nTransport armor file: %s\n", saved.c_str());
      } else if (!settings.quiet_mode) {
        if (encrypting) {
          msgf("\nCiphertext file: %s\n", saved.c_str());
        } else if (run.opt_sign) {
          msgf("\nSignature file: %s\n", saved.c_str());
        }
      }
    }
  }

  // 12. The input wiped when asked (never standard input's stand-in name). The message
  // is written by then; a wipe that failed still leaves the plaintext on the disk, which
  // the user must hear of.
  if (run.opt_wipe && !run.opt_pipe) {
    if (wipe_and_remove(input_name) != 0) {
      return wipe_failed(input_name);
    }
    report_wiped(input_name);
  }
  return exit_code::SUCCESS;
}

std::optional<std::vector<std::string>> expand_recipients(const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(128);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!starts_with(args[i], "-@")) {
      result.push_back(args[i]);
      continue;
    }
    std::string list = args[i].substr(2);
    if (list.empty()) {
      if (i + 1 >= args.size()) {
        break;
      }
      list = args[++i];
    }
    msgf("\nIncluding \"%s\"...\n", list.c_str());
    file_ptr f(std::fopen(list.c_str(), "r"));
    if (!f) {
      std::perror("QEX");
      return std::nullopt;
    }
    std::string line;
    int line_number = 0;
    int c = 0;
    while (c != EOF) {
      line.clear();
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
      }
      if (c == EOF && line.empty()) {
        break;
      }
      ++line_number;
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
        line.pop_back();
      }
      if (line.empty() || line[0] == '#') {
        continue;
      }
      if (line.size() > LIST_LINE_MAX) {
        // Cut short, the user ID would select other keys than the one meant.
        tprintf(stderr, "QEX: %s: line %d is longer than %zu characters\n", list.c_str(),
                line_number, LIST_LINE_MAX);
        return std::nullopt;
      }
      result.push_back(line);
    }
    if (std::ferror(f.get()) != 0) {
      std::perror("QEX");
      return std::nullopt;
    }
  }
  result.emplace_back();
  return result;
}

}  // namespace qex
