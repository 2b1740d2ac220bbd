#include "driver/dispatch.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "armor/armor_reader.h"
#include "armor/armor_writer.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "driver/incoming.h"
#include "driver/options.h"
#include "env/config.h"
#include "env/fileio.h"
#include "env/platform/clock.h"
#include "env/platform/console.h"
#include "env/platform/signals.h"
#include "env/passphrase.h"
#include "env/raii.h"
#include "env/translate.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "message/literal.h"
#include "message/packet.h"
#include "message/pk_encrypt.h"
#include "message/sigcheck.h"
#include "message/sign.h"
#include "process_state.h"

namespace qex {

namespace {

// ======================================================================================
// Operations of other units. Each has exactly one call site here, so that the unit that
// provides it replaces the body below with the real call. An operation that is not in
// place yet fails the way a failed run of it fails (its caller prints the summary line
// and ends with the operation's exit code); it never reports a success.
// ======================================================================================

// Part of start-up: one timing sample (and the system's randomness) into the random pool.
void op_startup_randomness() { random_start(); }

// Character set tables for the CHARSET setting.
void op_init_charset() {}

// True when the file holds transport armor (armor reader).
bool op_holds_armor(const std::string& name) { return is_armor_file(name.c_str(), 0); }

// Takes the armored file apart (incoming-file processing).
void op_process_armored_file(const std::string& name) { process_armored_file(name.c_str()); }

// Takes the packet file apart (incoming-file processing): 0, or -1 with run.error_level.
int op_process_packets(const std::string& name) { return process_packets(name.c_str()); }

int op_make_literal(const std::string& in, const std::string& out, char mode,
                    const std::string& literal_name) {
  return make_literal(in.c_str(), out.c_str(), mode, literal_name.c_str());
}

int op_signfile(bool nest, bool detached, const std::string& user_id, const std::string& in,
                const std::string& out, char mode, const std::string& literal_name) {
  return signfile(nest, detached, user_id.c_str(), in.c_str(), out.c_str(), mode,
                  literal_name.c_str());
}

int op_idea_encryptfile(const std::string& in, const std::string& out, bool attempt_compression) {
  return idea_encryptfile(in.c_str(), out.c_str(), attempt_compression);
}

int op_encryptfile(const std::vector<std::string>& recipients, const std::string& in,
                   const std::string& out, bool attempt_compression) {
  return encryptfile(recipients, in.c_str(), out.c_str(), attempt_compression);
}

int op_squish_file(const std::string& in, const std::string& out) {
  return squish_file(in.c_str(), out.c_str());
}

// Armor writer: the packets of `in` as armor into `out` (standard output when empty),
// with the clear text first when `clear_text` names one. 0; 1 when an input cannot be
// opened; -1 on a write error.
int op_armor_file(const std::string& in, const std::string& out, const std::string& plain_name,
                  const std::string& clear_text) {
  return armor_file(in.c_str(), out.empty() ? nullptr : out.c_str(), plain_name.c_str(),
                    clear_text.empty() ? nullptr : clear_text.c_str(), false);
}
// Key commands, by the operation each letter runs. Each returns 0, a positive status,
// or a negative status after its own messages.
int op_key_view(const std::string&, const std::string&, bool, bool) { return -1; }
int op_key_check(const std::string&, const std::string&) { return -1; }
int op_maintenance_check(const std::string&, bool) { return -1; }
int op_key_generate(const std::string&, const std::string&) { return -1; }
int op_key_certify(const std::string&, const std::string&) { return -1; }
int op_key_revoke_certification(const std::string&, const std::string&) { return -1; }
int op_key_disable(const std::string&, const std::string&) { return -1; }
int op_key_edit(const std::string&, const std::string&) { return -1; }
int op_key_add(const std::string&, const std::string&) { return -1; }
int op_key_extract(const std::string&, const std::string&, const std::string&) { return -1; }
int op_key_remove(const std::string&, const std::string&) { return -1; }
int op_key_remove_signatures(const std::string&, const std::string&) { return -1; }
// True when the ring holds public keys (a certification or maintenance pass needs one).
bool op_is_public_ring(const std::string&) { return true; }

// Shows a help file; false when it cannot be shown.
bool op_show_help_file(const std::string& name) {
  file_ptr f(std::fopen(name.c_str(), "r"));
  if (!f) {
    return false;
  }
  std::fflush(run.message_stream);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (std::fwrite(buf, 1, n, stdout) != n) {
      break;
    }
  }
  std::fflush(stdout);
  return true;
}

// ======================================================================================
// Texts.
// ======================================================================================

constexpr const char* RELEASE = QEX_RELEASE;

const char* const USAGE_TEXT =
    "\nUsage summary:\n"
    "To encrypt a plaintext file with recipient's public key, type:\n"
    "   qex -e textfile her_userid [other userids] (produces textfile.qex)\n"
    "To sign a plaintext file with your secret key:\n"
    "   qex -s textfile [-u your_userid]           (produces textfile.qex)\n"
    "To sign a plaintext file with your secret key, and then encrypt it\n"
    "   with recipient's public key, producing a .qex file:\n"
    "   qex -es textfile her_userid [other userids] [-u your_userid]\n"
    "To encrypt with conventional encryption only:\n"
    "   qex -c textfile\n"
    "To decrypt or check a signature for a ciphertext (.qex) file:\n"
    "   qex ciphertextfile [-o plaintextfile]\n"
    "To produce output in ASCII for e-mail, add the -a option to other options.\n"
    "To generate your own unique public/secret key pair:  qex -kg\n"
    "For help on other key management functions, type:   qex -k\n";

const char* const KEY_USAGE_TEXT =
    "\nKey management functions:\n"
    "To generate your own unique public/secret key pair:\n"
    "   qex -kg\n"
    "To add a key file's contents to your public or secret key ring:\n"
    "   qex -ka keyfile [keyring]\n"
    "To remove a key or a user ID from your public or secret key ring:\n"
    "   qex -kr userid [keyring]\n"
    "To edit your user ID or pass phrase:\n"
    "   qex -ke your_userid [keyring]\n"
    "To extract (copy) a key from your public or secret key ring:\n"
    "   qex -kx userid keyfile [keyring]\n"
    "To view the contents of your public key ring:\n"
    "   qex -kv[v] [userid] [keyring]\n"
    "To check signatures on your public key ring:\n"
    "   qex -kc [userid] [keyring]\n"
    "To sign someone else's public key on your public key ring:\n"
    "   qex -ks her_userid [-u your_userid] [keyring]\n"
    "To remove selected signatures from a userid on a keyring:\n"
    "   qex -krs userid [keyring]\n";

bool banner_shown = false;

// ======================================================================================
// Small helpers.
// ======================================================================================

// The scan's own record of options that only matter together.
struct scan_flags {
  bool text = false;              // -t
  bool key_only_letter = false;   // g, i, r, v or x outside a key command
};

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

pass_hash_entry hash_pass_text(const char* text, std::size_t length) {
  pass_hash_entry e;
  hash_pass_phrase(text, length, e.hash);
  return e;
}

// A temporary file for the next stage's output, or the end of the run.
std::string stage_output(unsigned flags) {
  std::string name = tempfile(flags);
  if (name.empty()) {
    run.error_level = exit_code::FILE_ERROR;
    fail_usage();
  }
  return name;
}

// Reads one line typed at a prompt.
std::string prompt_line(std::size_t max_len) {
  secure_vector<char> buf(max_len + 1);
  const int n = read_keyboard_line(buf.data(), static_cast<int>(max_len), true);
  check_break();
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

[[noreturn]] void invalid_arguments_with(exit_code level) {
  show_banner();
  msgf("\nInvalid arguments.\n");
  run.error_level = level;
  fail_usage();
}

[[noreturn]] void show_help(const std::string& suffix, const char* built_in) {
  show_banner();
  const std::string name = help_file_path(suffix);
  if (!op_show_help_file(name)) {
    msgf("%s", built_in);
  }
  exitQEX(exit_code::INVALID_ARGUMENTS);
}

// Wipes the file and removes it; 0, or -1.
int wipe_and_remove(const std::string& name) {
  if (wipe_file(name) != 0) {
    return -1;
  }
  return std::remove(name.c_str()) == 0 ? 0 : -1;
}

void report_wiped(const std::string& name) {
  msgf("\nFile %s wiped and deleted. ", name.c_str());
  msgf("\n");
}

// ======================================================================================
// Start-up pieces.
// ======================================================================================

void collect_pass_phrases(int argc, char** argv) {
  // An empty pass phrase is no pass phrase (as at the console): left in a list, it would
  // silently encrypt under the digest of nothing, e.g. from a QEXPASSFD that is not open.
  const char* env = std::getenv("QEXPASS");
  if (env != nullptr && *env != '\0') {
    run.env_pass_list.insert(run.env_pass_list.begin(), hash_pass_text(env, std::strlen(env)));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      break;  // what follows is file names, whatever they look like
    }
    if (std::strncmp(argv[i], "-z", 2) != 0) {
      continue;
    }
    char* phrase = argv[i] + 2;
    if (*phrase == '\0') {
      if (i + 1 >= argc) {
        break;
      }
      phrase = argv[++i];
    }
    const std::size_t n = std::strlen(phrase);
    if (n > 0) {
      run.arg_pass_list.push_back(hash_pass_text(phrase, n));
    }
    std::memset(phrase, ' ', n);
  }
  const char* fd_text = std::getenv("QEXPASSFD");
  if (fd_text != nullptr && *fd_text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(fd_text, &end, 10);
    if (errno == 0 && *end == '\0' && fd >= 0 && fd <= 0x7fffffff) {
      secure_string phrase;
      phrase.reserve(256);
      for (;;) {
        char c = 0;
        const ssize_t n = ::read(static_cast<int>(fd), &c, 1);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n != 1 || c == '\n') {
          break;
        }
        phrase.push_back(c);
      }
      if (!phrase.empty()) {
        run.arg_pass_list.push_back(hash_pass_text(phrase.data(), phrase.size()));
      }
    }
  }
}

void read_configuration() {
  std::string name = home_file_path("qex.ini");
  if (!path_exists(name)) {
    name = home_file_path("config.txt");
  }
  if (path_exists(name)) {
    if (read_config_file(name) < 0) {
      exitQEX(exit_code::INVALID_ARGUMENTS);
    }
  } else {
    msgf("\aNo configuration file found.\n");
  }
}

void sets_option(int letter, const option_parser& p, scan_flags& flags) {
  switch (letter) {
    case 'a': run.opt_armor = true; settings.armor = true; break;
    case 'b': run.opt_detach = true; break;
    case 'c': run.opt_conventional = true; run.opt_c = true; break;
    case 'd': run.opt_decrypt_only = true; break;
    case 'e': run.opt_encrypt = true; break;
    case 'f': run.opt_pipe = true; break;
    case 'h': case '?': show_usage();
    case 'k': run.opt_key = true; break;
    case 'l': settings.verbose_mode = true; break;
    case 'm': run.opt_display_only = true; break;
    case 'o':
      run.output_name = p.opt_arg;
      run.output_name_given = true;
      break;
    case 'p': run.opt_keep_name = true; break;
    case 's': run.opt_sign = true; break;
    case 't': flags.text = true; break;
    case 'u':
      run.my_user_id = std::string(p.opt_arg).substr(0, USER_ID_MAX);
      run.opt_signer_given = true;
      break;
    case 'w': run.opt_wipe = true; break;
    case 'z': break;  // its pass phrase was taken at start-up
    case 'g': case 'i': case 'r': case 'v': case 'x': flags.key_only_letter = true; break;
    default: invalid_arguments();
  }
}

void scan_command_line(int argc, char** argv, scan_flags& flags) {
  option_parser p;
  while (p.opt_index < argc) {
    const char* a = argv[p.opt_index];
    if (p.opt_pos == 1 && std::strncmp(a, "-@", 2) == 0) {
      run.file_args.emplace_back(a);
      ++p.opt_index;
      continue;
    }
    if (p.opt_pos == 1 && std::strcmp(a, "--") == 0) {
      for (int i = p.opt_index + 1; i < argc; ++i) {
        run.file_args.emplace_back(argv[i]);
      }
      return;
    }
    const int c = next_option(p, argc, argv, OPTION_LETTERS);
    if (c == -1) {
      if (p.opt_index < argc) {
        run.file_args.emplace_back(argv[p.opt_index++]);
      }
      continue;
    }
    if (c == 0) {
      invalid_arguments();
    }
    if (c == '+') {
      if (apply_setting_text(p.opt_arg) != 0) {
        std::fputs("\n", stderr);
        invalid_arguments();
      }
      if (std::toupper(static_cast<unsigned char>(p.opt_arg[0])) == 'C' &&
          std::toupper(static_cast<unsigned char>(p.opt_arg[1])) == 'H') {
        op_init_charset();
      }
      continue;
    }
    const int letter = std::tolower(c);
    if (run.opt_key && run.key_letter == 0) {
      run.key_letter = static_cast<char>(letter);
      continue;
    }
    if (run.opt_key && run.key_letter == 'v' && letter == 'v') {
      run.key_letter = 'V';
      continue;
    }
    sets_option(letter, p, flags);
  }
}

// ======================================================================================
// The runs.
// ======================================================================================

[[noreturn]] void wipe_only_run() {
  if (run.file_args.size() != 1) {
    invalid_arguments();
  }
  const std::string& name = run.file_args[0];
  if (wipe_and_remove(name) == 0) {
    report_wiped(name);
    exitQEX(exit_code::SUCCESS);
  }
  if (path_exists(name)) {
    msgf("\n\aError: Can't wipe out file '%s' - read only, maybe?\n", name.c_str());
  } else {
    msgf("\n\aFile '%s' does not exist.\n", name.c_str());
  }
  exitQEX(exit_code::FILE_ERROR);
}

[[noreturn]] void no_file_notice() {
  if (settings.quiet_mode) {
    settings.quiet_mode = false;
    show_banner();
  }
  msgf("\nqex encrypts, decrypts and signs files and e-mail with public keys and\n"
       "pass phrases.  The README file that comes with it shows typical uses; the\n"
       "help files qex.hlp and qexkey.hlp in the home directory (QEXPATH) give the details.\n");
  const char* credit = translate("@translator@");
  if (std::strcmp(credit, "@translator@") != 0) {
    std::fputs(credit, run.message_stream);
  }
  msgf("\nFor a usage summary, type:  qex -h\n");
  exitQEX(exit_code::INVALID_ARGUMENTS);
}

// The input file named on the command line, after MAKERANDOM and the extension search.
std::string choose_input_file() {
  std::string name = run.file_args[0];
  if (settings.makerandom > 0) {
    const int ok = seed_file_write(name.c_str(), nullptr, settings.makerandom);
    if (ok != 0) {
      std::fprintf(stderr, "Error writing file \"%s\"\n", name.c_str());
      exitQEX(exit_code::FILE_USE);
    }
    msgf("File %s created containing %d random bytes.\n", name.c_str(), settings.makerandom);
    if (run.decrypt_mode) {
      exitQEX(exit_code::SUCCESS);
    }
    run.data_mode = 'b';
    return name;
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
    fail_usage();
  }
  return name;
}

[[noreturn]] void incoming_run(const std::string& work, int first_byte) {
  run.strip_trailing_spaces = false;
  if (first_byte >= 0 && (first_byte & 0x80) == 0 && op_holds_armor(work)) {
    op_process_armored_file(work);
  } else if (op_process_packets(work) < 0) {
    fail_usage();
  }
  if (settings.batchmode && !run.signature_seen) {
    exitQEX(exit_code::FILE_USE);
  }
  exitQEX(exit_code::SUCCESS);
}

// Hands the stage's output on: the stage's input is released (the user's own file is
// never removed: rmtemp leaves files that are not registered).
void next_stage(std::string& work, const std::string& output) {
  rmtemp(work);
  work = output;
  check_break();
}

[[noreturn]] void outgoing_run(std::string work, const std::string& input_name, int first_byte) {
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
  if (run.data_mode == 't' && !looks_like_text_file(work)) {
    msgf("\nNote: '%s' is not a pure text file.\nFile will be treated as binary data.\n",
         input_name.c_str());
    run.data_mode = 'b';
  }
  if (run.opt_display_only && run.data_mode == 'b') {
    msgf("\n\aError: Only text files may be sent as display-only.\n");
    run.error_level = exit_code::FILE_USE;
    fail_usage();
  }

  // 5. Compression is decided on the data as it came in.
  const bool attempt_compression = settings.compress && !run.opt_detach && !run.nest_request &&
                                   settings.makerandom == 0 && is_compressible(work.c_str());
  const bool encrypting = run.opt_encrypt || run.opt_conventional;
  const bool later_rewrite = attempt_compression || encrypting || armor || run.to_stdout;

  std::string clear_text;  // the unconverted text of a clear-signed message
  if (run.opt_sign) {
    // 6. Signing.
    if (!run.opt_pipe && !settings.quiet_mode) {
      msgf("\nA secret key is required to make a signature. ");
    }
    if (!settings.quiet_mode && run.my_user_id.empty()) {
      msgf("\nYou specified no user ID to select your secret key,\n"
           "so the default user ID and key will be the most recently\n"
           "added key on your secret keyring.\n");
    }
    run.strip_trailing_spaces = false;
    if (run.data_mode == 't') {
      // A clear-signed text is signed without trailing blanks: mail may drop them, and
      // the reader rebuilds the signed text without them.
      const bool clearsigning =
          !run.opt_encrypt && !run.opt_detach && armor && settings.clearsig;
      run.strip_trailing_spaces = clearsigning;
      const std::string canonical = stage_output(TF_WIPE | TF_USE_TMP);
      if (canonicalize_text_file(work, canonical) != 0) {
        run.error_level = exit_code::FILE_ERROR;
        fail_usage();
      }
      if (clearsigning) {
        clear_text = work;
        work = canonical;
      } else {
        next_stage(work, canonical);
      }
    }
    const std::string out = stage_output(TF_WIPE | (later_rewrite ? TF_USE_TMP : 0u));
    if (op_signfile(run.nest_request, run.opt_detach || !clear_text.empty(), run.my_user_id,
                    work, out, run.data_mode, literal_name) < 0) {
      msgf("\aSignature error\n");
      run.error_level = exit_code::SIGNATURE_FAILED;
      fail_usage();
    }
    next_stage(work, out);
  } else if (!run.nest_request) {
    // 7. The data into a literal packet.
    const std::string out = stage_output(TF_WIPE | (later_rewrite ? TF_USE_TMP : 0u));
    if (op_make_literal(work, out, run.data_mode, literal_name) < 0) {
      run.error_level = exit_code::FILE_ERROR;
      fail_usage();
    }
    next_stage(work, out);
  }

  const bool final_rewrite = armor || run.to_stdout;
  if (encrypting) {
    // 8. Encryption.
    const std::string out = stage_output(TF_WIPE | (final_rewrite ? TF_USE_TMP : 0u));
    int status;
    if (run.opt_conventional) {
      status = op_idea_encryptfile(work, out, attempt_compression);
    } else {
      if (!run.opt_pipe && !settings.quiet_mode) {
        msgf("\n\nRecipients' public key(s) will be used to encrypt. ");
      }
      if (run.recipients.empty() || run.recipients[0].empty()) {
        msgf("\nA user ID is required to select the recipient's public key. ");
        msgf("\nEnter the recipient's user ID: ");
        run.recipients = {prompt_line(USER_ID_MAX), std::string()};
      }
      status = op_encryptfile(run.recipients, work, out, attempt_compression);
    }
    if (status < 0) {
      msgf("\aEncryption error\n");
      run.error_level =
          run.opt_conventional ? exit_code::CONV_ENCRYPT_FAILED : exit_code::PK_ENCRYPT_FAILED;
      fail_usage();
    }
    next_stage(work, out);
  } else if (attempt_compression && !run.opt_detach && clear_text.empty()) {
    // 9. Compression alone.
    const std::string out = stage_output(TF_WIPE | (final_rewrite ? TF_USE_TMP : 0u));
    if (op_squish_file(work, out) < 0) {
      run.error_level = exit_code::COMPRESS_FAILED;
      fail_usage();
    }
    next_stage(work, out);
  }

  if (run.to_stdout) {
    // 10. Onto standard output.
    if (armor) {
      if (op_armor_file(work, std::string(), input_name, clear_text) != 0) {
        run.error_level = exit_code::FILE_ERROR;
        fail_usage();
      }
      rmtemp(clear_text);
    } else if (file_to_stdout(work) != 0) {
      run.error_level = exit_code::FILE_ERROR;
      fail_usage();
    }
    rmtemp(work);
  } else {
    // 11. Into the output file.
    std::string out_name = run.output_name_given ? run.output_name : input_name;
    if (!run.output_name_given) {
      strip_extension(out_name);
    }
    for (;;) {
      if (!run.output_name_given && lacks_extension(out_name)) {
        out_name += armor ? ".asc" : (run.opt_sign && run.opt_detach) ? ".sig" : ".qex";
      }
      if (!path_exists(out_name)) {
        break;
      }
      const std::string answer = resolve_output_name(out_name, true, clear_text.empty());
      if (answer.empty()) {
        fail_usage();
      }
      if (answer == out_name) {
        break;
      }
      out_name = answer;
    }
    if (armor) {
      if (op_armor_file(work, out_name, input_name, clear_text) != 0) {
        run.error_level = exit_code::FILE_ERROR;
        fail_usage();
      }
      rmtemp(clear_text);
    } else {
      const std::string saved = savetemp(work, out_name);
      if (saved.empty()) {
        run.error_level = exit_code::FILE_ERROR;
        fail_usage();
      }
      if (!settings.quiet_mode) {
        if (encrypting) {
          msgf("\nCiphertext file: %s\n", saved.c_str());
        } else if (run.opt_sign) {
          msgf("\nSignature file: %s\n", saved.c_str());
        }
      }
    }
  }

  // 12. The input wiped when asked (never standard input's stand-in name).
  if (run.opt_wipe && !run.opt_pipe && wipe_and_remove(input_name) == 0) {
    report_wiped(input_name);
  }
  exitQEX(exit_code::SUCCESS);
}

// ======================================================================================
// Key commands.
// ======================================================================================

// The ring argument as the key commands use it: kept to 63 characters, ".qex" added when
// no file of the name exists and it has no extension.
std::string ring_argument(std::size_t index, const std::string& default_ring) {
  if (index >= run.file_args.size()) {
    return default_ring;
  }
  std::string ring = run.file_args[index].substr(0, RING_NAME_MAX);
  if (!path_exists(ring)) {
    add_default_extension(ring, ".qex");
  }
  return ring;
}

// The user ID of the first argument, or one asked for. Empty in batch mode, or when the
// user typed nothing.
std::string required_user_id(const char* needed, const char* ask) {
  if (!run.file_args.empty()) {
    return run.file_args[0];
  }
  msgf("%s", needed);
  if (settings.batchmode) {
    return {};
  }
  msgf("%s", ask);
  return prompt_line(USER_ID_MAX);
}

int key_failed(const char* message, exit_code code) {
  msgf("%s", message);
  run.error_level = code;
  return -1;
}

int after_maintenance(int status, exit_code code) {
  if (status < 0) {
    return key_failed("\aMaintenance pass error. ", code);
  }
  return status;
}

}  // namespace

// ======================================================================================
// Interface.
// ======================================================================================

std::string help_file_path(const std::string& suffix) {
  if (settings.language != "en") {
    std::string name = home_file_path(settings.language + suffix + ".hlp");
    if (path_exists(name)) {
      return name;
    }
  }
  return home_file_path("qex" + suffix + ".hlp");
}

void show_usage() { show_help("", USAGE_TEXT); }

void show_key_usage() { show_help("key", KEY_USAGE_TEXT); }

void show_banner() {
  if (settings.quiet_mode || banner_shown) {
    return;
  }
  banner_shown = true;
  std::fprintf(stderr, "qex %s - public-key encryption and signatures for files and e-mail.\n",
               RELEASE);
  std::fprintf(stderr, "Written by the qex developers.\n");
  std::fprintf(stderr, "Release of 2026/12/22.\n");
  std::fprintf(stderr, "Edition for Linux and other POSIX systems.\n");
  msgf("Current time: %s\n", date_time_text(clock_now()).c_str());
}

void fail_usage() {
  check_break();
  msgf("\nFor a usage summary, type:  qex -h\n");
  msgf("For more detailed help, consult the QEX User's Guide.\n");
  exitQEX(run.error_level == exit_code::SUCCESS ? exit_code::NO_ERROR_LEVEL : run.error_level);
}

void invalid_arguments() { invalid_arguments_with(exit_code::INVALID_ARGUMENTS); }

std::vector<std::string> expand_recipients(const std::vector<std::string>& args) {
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
      exitQEX(exit_code::FILE_ERROR);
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
        std::fprintf(stderr, "QEX: %s: line %d is longer than %zu characters\n", list.c_str(),
                     line_number, LIST_LINE_MAX);
        exitQEX(exit_code::FILE_ERROR);
      }
      result.push_back(line);
    }
    if (std::ferror(f.get()) != 0) {
      std::perror("QEX");
      exitQEX(exit_code::FILE_ERROR);
    }
  }
  result.emplace_back();
  return result;
}

int key_command(char key_letter) {
  const bool restricted = run.opt_pipe || settings.batchmode;
  if (restricted && (key_letter == 'g' || key_letter == 'e' || key_letter == 'd' ||
                     (key_letter == 'r' && run.opt_sign))) {
    invalid_arguments_with(exit_code::CONSOLE_REFUSED);
  }
  if (!run.opt_pipe) {
    run.message_stream = stdout;
  }
  const auto& args = run.file_args;
  switch (key_letter) {
    case 'v':
    case 'V': {
      std::string user_id = args.empty() ? std::string() : args[0];
      std::string ring = ring_argument(1, settings.pubring);
      if (args.size() == 1 && ends_with_extension(lower(args[0]), ".qex")) {
        ring = args[0].substr(0, RING_NAME_MAX);
        user_id.clear();
      }
      if (user_id == "*") {
        user_id.clear();
      }
      if (op_key_view(user_id, ring, key_letter == 'V', run.opt_c) < 0) {
        return key_failed("\aKeyring view error. ", exit_code::KEYVIEW_FAILED);
      }
      return 0;
    }
    case 'c': {
      const std::string user_id = args.empty() || args[0] == "*" ? std::string() : args[0];
      const std::string ring = ring_argument(1, settings.pubring);
      const int status = op_key_check(user_id, ring);
      if (status < 0) {
        msgf("\aKeyring check error.\n");
        run.error_level = exit_code::KEYCHECK_FAILED;
      }
      if (status >= 0 && !user_id.empty()) {
        return status;
      }
      if (!op_is_public_ring(ring)) {
        return 0;
      }
      return after_maintenance(op_maintenance_check(ring, false), exit_code::KEYCHECK_FAILED);
    }
    case 'm': {
      const std::string ring = ring_argument(0, settings.pubring);
      if (!op_is_public_ring(ring)) {
        msgf("File '%s' is not a public keyring\n", ring.c_str());
        return key_failed("\aMaintenance pass error. ", exit_code::KEYCHECK_FAILED);
      }
      return after_maintenance(op_maintenance_check(ring, run.opt_c), exit_code::KEYCHECK_FAILED);
    }
    case 'g': {
      const std::string size = args.empty() ? std::string() : args[0].substr(0, 5);
      const std::string exponent = args.size() < 2 ? std::string() : args[1].substr(0, 5);
      if (op_key_generate(size, exponent) < 0) {
        return key_failed("\aKeygen error. ", exit_code::KEYGEN_FAILED);
      }
      return 0;
    }
    case 's': {
      if (run.my_user_id.empty()) {
        msgf("\nA secret key is required to make a signature. ");
        msgf("\nYou specified no user ID to select your secret key,\n"
             "so the default user ID and key will be the most recently\n"
             "added key on your secret keyring.\n");
      }
      const std::string user_id =
          required_user_id("\nA user ID is required to select the public key you want to sign. ",
                           "\nEnter the public key's user ID: ");
      if (user_id.empty()) {
        return key_failed("\aKey signature error. ", exit_code::KEYSIGN_FAILED);
      }
      const std::string ring = ring_argument(1, settings.pubring);
      if (!op_is_public_ring(ring)) {
        msgf("Warning: '%s' is not a public keyring\n", ring.c_str());
        return 0;
      }
      if (op_key_certify(user_id, ring) < 0) {
        return key_failed("\aKey signature error. ", exit_code::KEYSIGN_FAILED);
      }
      return after_maintenance(op_maintenance_check(ring, false), exit_code::KEYSIGN_FAILED);
    }
    case 'd': {
      const std::string user_id = required_user_id(
          "\nA user ID is required to select the key you want to revoke or disable. ",
          "\nEnter user ID: ");
      if (user_id.empty()) {
        run.error_level = exit_code::KEYSIGN_FAILED;
        return -1;
      }
      const std::string ring = ring_argument(1, settings.pubring);
      if (!op_is_public_ring(ring)) {
        msgf("Warning: '%s' is not a public keyring\n", ring.c_str());
        return 0;
      }
      const int status = run.opt_sign ? op_key_revoke_certification(user_id, ring)
                                      : op_key_disable(user_id, ring);
      if (status < 0) {
        run.error_level = exit_code::KEYSIGN_FAILED;
        return -1;
      }
      return after_maintenance(op_maintenance_check(ring, false), exit_code::KEYSIGN_FAILED);
    }
    case 'e': {
      const std::string user_id =
          required_user_id("\nA user ID is required to select the key you want to edit. ",
                           "\nEnter the key's user ID: ");
      const std::string ring = ring_argument(1, settings.pubring);
      if (user_id.empty() || op_key_edit(user_id, ring) < 0) {
        return key_failed("\aKeyring edit error. ", exit_code::KEYEDIT_FAILED);
      }
      return after_maintenance(op_maintenance_check(ring, false), exit_code::KEYEDIT_FAILED);
    }
    case 'a': {
      std::string key_file;
      std::size_t ring_index = 1;
      if (run.opt_pipe) {
        key_file = stage_output(TF_WIPE | TF_USE_TMP);
        if (stdin_to_file(key_file) != 0) {
          run.error_level = exit_code::FILE_ERROR;
          return -1;
        }
        ring_index = 0;
      } else {
        if (args.empty()) {
          invalid_arguments();
        }
        key_file = args[0];
        if (!path_exists(key_file)) {
          add_default_extension(key_file, ".qex");
        }
        if (!path_exists(key_file)) {
          msgf("\n\aKey file '%s' does not exist.\n", key_file.c_str());
          run.error_level = exit_code::KEYFILE_MISSING;
          return -1;
        }
      }
      std::uint8_t tag = 0;
      const bool secret =
          read_file_head(key_file.c_str(), &tag, 1) == 1 && is_tag(tag) &&
          tag_type(tag) == PKT_SECRET_KEY;
      const std::string ring = ring_argument(ring_index, secret ? settings.secring : settings.pubring);
      if (op_key_add(key_file, ring) < 0) {
        return key_failed("\aKeyring add error. ", exit_code::KEYADD_FAILED);
      }
      return 0;
    }
    case 'x': {
      const std::string user_id =
          required_user_id("\nA user ID is required to select the key you want to extract. ",
                           "\nEnter the key's user ID: ");
      const std::string key_file =
          run.opt_pipe ? std::string() : (args.size() > 1 ? args[1] : std::string());
      const std::string ring = ring_argument(run.opt_pipe ? 1 : 2, settings.pubring);
      if (user_id.empty() || op_key_extract(user_id, key_file, ring) < 0) {
        return key_failed("\aKeyring extract error. ", exit_code::KEYEXTRACT_FAILED);
      }
      return 0;
    }
    case 'r': {
      const std::string user_id = required_user_id(
          run.opt_sign ? "\nA user ID is required to select the public key you want to\n"
                         "remove certifying signatures from. "
                       : "\nA user ID is required to select the key you want to remove. ",
          "\nEnter the key's user ID: ");
      const std::string ring = ring_argument(1, settings.pubring);
      if (run.opt_sign) {
        if (user_id.empty() || op_key_remove_signatures(user_id, ring) < 0) {
          return key_failed("\aKey signature remove error. ", exit_code::KEYSIG_REMOVE_FAILED);
        }
        return 0;
      }
      if (user_id.empty() || op_key_remove(user_id, ring) < 0) {
        return key_failed("\aKeyring remove error. ", exit_code::KEYREMOVE_FAILED);
      }
      return 0;
    }
    default:
      invalid_arguments();
  }
}

namespace {

// Clears a stretch of the stack below the caller, where earlier calls left secrets.
__attribute__((noinline)) void wipe_stack() {
  char area[4096];
  wipe(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

int qex_main(int argc, char** argv) {
  // 1. Messages go to standard error until the command line says where data goes.
  run.message_stream = stderr;
  ignore_broken_pipe();

  // 2-4. Pass phrases from the environment, -z and the inherited descriptor.
  collect_pass_phrases(argc, argv);

  // 5-9. Default file names, the configuration file, character set, TZ, TMP.
  settings.pubring = home_file_path("pubring.qex");
  settings.secring = home_file_path("secring.qex");
  settings.randseed = home_file_path("randseed.bin");
  read_configuration();
  op_init_charset();
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') {
    msgf("\aWARNING: Environmental variable TZ is not defined, so GMT timestamps\n"
         "may be wrong.  See the QEX User's Guide to properly define TZ\n"
         "in AUTOEXEC.BAT file.\n");
  }
  const char* tmp = std::getenv("TMP");
  if (tmp != nullptr && *tmp != '\0') {
    settings.tmp = tmp;
    set_temp_dir(tmp);
  }

  // 10. The command line.
  scan_flags flags;
  scan_command_line(argc, argv, flags);
  if (flags.key_only_letter && !run.opt_key) {
    invalid_arguments();
  }
  run.data_mode = flags.text ? 't' : settings.textmode;
  if (run.opt_decrypt_only && run.opt_detach) {
    run.opt_decrypt_only = false;
  } else if (run.opt_decrypt_only && run.opt_armor) {
    run.dearmor_only = true;
    run.decrypt_mode = true;
  }
  if (run.output_name_given) {
    run.opt_keep_name = false;
  }

  // 11-15.
  if (run.opt_key && run.key_letter == 0) {
    show_key_usage();
  }
  show_banner();
  run.to_stdout = (run.output_name_given && run.output_name == "-") ||
                  (run.opt_pipe && !run.output_name_given);
  if (!run.to_stdout) {
    run.message_stream = stdout;
  }
  console_select_input(run.opt_pipe);
  install_break_handler();
  op_startup_randomness();

  // 16. A key command is the whole run.
  if (run.opt_key) {
    const int status = key_command(run.key_letter);
    if (status < 0) {
      fail_usage();
    }
    exitQEX(static_cast<exit_code>(status));
  }

  // What kind of run, and on which file.
  const bool outgoing = run.opt_sign || run.opt_encrypt || run.opt_conventional || run.opt_armor;
  if (!outgoing) {
    if (run.opt_wipe) {
      wipe_only_run();
    }
    run.decrypt_mode = true;
  }
  if (run.file_args.empty() && !run.opt_pipe) {
    no_file_notice();
  }
  std::string input_name;
  if (run.opt_pipe) {
    run.recipients = expand_recipients(run.file_args);
    input_name = "stdin";
  } else {
    run.recipients = expand_recipients({run.file_args.begin() + 1, run.file_args.end()});
    input_name = choose_input_file();
  }

  if (input_name.size() >= INPUT_NAME_LIMIT) {
    msgf("\aInvalid filename: '%s' too long\n", input_name.c_str());
    run.error_level = exit_code::FILE_USE;
    fail_usage();
  }
  run.plain_file_name = input_name;
  if (run.opt_pipe) {
    set_output_dir("");
  } else {
    set_output_dir(run.output_name_given ? run.output_name : input_name);
  }

  std::string work = input_name;
  if (run.opt_pipe) {
    work = stage_output(TF_WIPE | TF_USE_TMP);
    if (stdin_to_file(work) != 0) {
      run.error_level = exit_code::FILE_ERROR;
      fail_usage();
    }
  }
  std::uint8_t head = 0;
  const int got = read_file_head(work.c_str(), &head, 1);
  const int first_byte = got == 1 ? head : -1;

  if (run.decrypt_mode) {
    incoming_run(work, first_byte);
  }
  outgoing_run(work, input_name, first_byte);
}

void exitQEX(exit_code code) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "exitQEX: exitcode = %d\n", static_cast<int>(code));
  }
  for (auto& e : run.arg_pass_list) {
    wipe(e.hash.data(), e.hash.size());
  }
  for (auto& e : run.env_pass_list) {
    wipe(e.hash.data(), e.hash.size());
  }
  console_restore();
  remove_all_temps();
  seed_file_save(nullptr);
  wipe_stack();
  std::fflush(nullptr);
  std::exit(static_cast<int>(code));
}

}  // namespace qex
