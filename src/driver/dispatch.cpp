#include "driver/dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "base/version.h"
#include "crypto/random.h"
#include "driver/incoming.h"
#include "driver/key_commands.h"
#include "driver/options.h"
#include "driver/outgoing.h"
#include "driver/stage_file.h"
#include "driver/usage.h"
#include "env/charset.h"
#include "env/config.h"
#include "env/language.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "env/seedfile.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/packet.h"
#include "message/sigcheck.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/hardening.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Input names of this many characters or more are refused.
constexpr std::size_t INPUT_NAME_LIMIT = 60;

bool banner_shown = false;

pass_hash_entry hash_pass_text(const char* text, std::size_t length) {
  pass_hash_entry e;
  hash_pass_phrase(text, length, e.hash);
  return e;
}

void collect_pass_phrases(int argc, char** argv) {
  // An empty pass phrase is no pass phrase (as at the console): left in a list, it would
  // silently encrypt under the digest of nothing, e.g. from a QEXPASSFD that is not open.
  const char* env = std::getenv("QEXPASS");
  if (env != nullptr && *env != '\0') {
    run.env_pass_list.insert(run.env_pass_list.begin(), hash_pass_text(env, std::strlen(env)));
  }
  // Every z the option parser will find, in a group of letters too ("-cz phrase"): its
  // argument is a pass phrase, taken and blanked here, before the scan proper, so that it
  // never stays readable in the process listing. The scan later passes over the blanks.
  option_parser p;
  p.opt_report = 0;  // the scan proper reports bad letters
  while (p.opt_index < argc) {
    const char* a = argv[p.opt_index];
    if (p.opt_pos == 1 && std::strcmp(a, "--") == 0) {
      break;  // what follows is file names, whatever they look like
    }
    if (p.opt_pos == 1 && std::strncmp(a, "-@", 2) == 0) {
      ++p.opt_index;
      continue;
    }
    const int letter = next_option(p, argc, argv, OPTION_LETTERS);
    if (letter == -1) {
      ++p.opt_index;  // a file argument
      continue;
    }
    if (letter != 'z') {
      continue;
    }
    // The argument lies in the last argument the parser stepped over.
    char* const holder = argv[p.opt_index - 1];
    char* const phrase = holder + (p.opt_arg - holder);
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

// The configuration file of the home directory; false after a configuration error.
bool read_configuration() {
  std::string name = home_file_path("qex.ini");
  if (!path_exists(name)) {
    name = home_file_path("config.txt");
  }
  if (path_exists(name)) {
    return read_config_file(name) >= 0;
  }
  msgf("\aNo configuration file found.\n");
  return true;
}

// Clears a stretch of the stack below the caller, where earlier calls left secrets.
__attribute__((noinline)) void wipe_stack() {
  char area[4096];
  wipe(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

// The run after start-up: one operation.
exit_code run_operation() {
  // A key command is the whole run.
  if (run.opt_key) {
    const int status = key_command(run.key_letter);
    return status < 0 ? fail_usage() : static_cast<exit_code>(status);
  }

  // What kind of run, and on which file.
  const bool outgoing = run.opt_sign || run.opt_encrypt || run.opt_conventional || run.opt_armor;
  if (!outgoing) {
    if (run.opt_wipe) {
      return wipe_only_run();
    }
    run.decrypt_mode = true;
  }
  if (run.file_args.empty() && !run.opt_pipe) {
    return no_file_notice();
  }
  std::string input_name;
  std::optional<std::vector<std::string>> recipients;
  if (run.opt_pipe) {
    recipients = expand_recipients(run.file_args);
    input_name = "stdin";
  } else {
    recipients = expand_recipients({run.file_args.begin() + 1, run.file_args.end()});
  }
  if (!recipients) {
    return exit_code::FILE_ERROR;
  }
  run.recipients = std::move(*recipients);
  if (!run.decrypt_mode && run.to_stdout &&
      binary_output_refused(run.opt_armor || settings.armor)) {
    run.error_level = exit_code::FILE_USE;
    return fail_usage();
  }
  bool read_once = false;  // the input is a FIFO or a device: it is read into a file first
  if (!run.opt_pipe) {
    if (const auto end = choose_input_file(input_name, read_once)) {
      return *end;
    }
    protect_input_file(input_name);
  }

  if (input_name.size() >= INPUT_NAME_LIMIT) {
    msgf("\aInvalid filename: '%s' too long\n", input_name.c_str());
    run.error_level = exit_code::FILE_USE;
    return fail_usage();
  }
  run.plain_file_name = input_name;
  if (run.opt_pipe) {
    set_output_dir("");
  } else {
    set_output_dir(run.output_name_given ? run.output_name : input_name);
  }

  // Every stage may read its input more than once: what can be read only once is read
  // into a temporary file first.
  stage_file work(input_name);
  if (run.opt_pipe || read_once) {
    temp_file copy = tempfile(TF_WIPE | TF_USE_TMP);
    if (!copy) {
      run.error_level = copy.failure();
      return fail_usage();
    }
    const int copied =
        run.opt_pipe ? stdin_to_file(copy.name()) : read_once_to_file(input_name, copy.name());
    if (copied != 0) {
      if (!run.opt_pipe) {
        msgf_errno(errno, "\n\aCan't read input file '%s'\n", input_name.c_str());
      }
      run.error_level = exit_code::FILE_ERROR;
      return fail_usage();
    }
    work = stage_file(std::move(copy));
  }
  std::uint8_t head = 0;
  const int got = read_file_head(work.name().c_str(), &head, 1);
  const int first_byte = got == 1 ? head : -1;

  if (run.decrypt_mode) {
    return incoming_run(std::move(work), first_byte);
  }
  return outgoing_run(std::move(work), input_name, first_byte);
}

}  // namespace

exit_code qex_main(int argc, char** argv) {
  // Before anything secret is in memory: no core file, nobody looking in, and the
  // standard streams buffered where the way out wipes them.
  keep_memory_private();
  own_standard_buffers();
  // Messages go to standard error until the command line says where data goes.
  run.message_stream = stderr;
  ignore_broken_pipe();
  if (const auto end = long_option(argc, argv)) {
    return *end;
  }

  // Pass phrases from the environment, -z and the inherited descriptor.
  collect_pass_phrases(argc, argv);

  // Default file names, the configuration file, character set, TZ, TMP.
  mutable_settings().pubring = home_file_path("pubring.qex");
  mutable_settings().secring = home_file_path("secring.qex");
  mutable_settings().randseed = home_file_path("randseed.bin");
  if (!read_configuration()) {
    return exit_code::INVALID_ARGUMENTS;
  }
  // From here on messages are shown in the LANGUAGE of the configuration (or of a later
  // command-line setting), the character set's complaint included.
  set_translator(translate_message);
  init_charset();
  // Time stamps are GMT from the system clock whatever the zone; only local dates
  // (expiry dates typed by the user) need one.
  if (!local_time_zone_known()) {
    msgf(
        "\aWARNING: No time zone is set (TZ is not defined and there is no\n"
        "/etc/localtime), so local dates are taken as GMT.  To set one, add a line\n"
        "such as  export TZ=Europe/Berlin  to ~/.profile, or install tzdata.\n");
  }
  const char* tmp = std::getenv("TMP");
  if (tmp == nullptr || *tmp == '\0') {
    tmp = std::getenv("TMPDIR");
  }
  if (tmp != nullptr && *tmp != '\0') {
    mutable_settings().tmp = tmp;
    set_temp_dir(tmp);
  }

  // The command line.
  scan_result flags;
  if (const auto end = scan_command_line(argc, argv, flags)) {
    return *end;
  }
  if (flags.key_only_letter && !run.opt_key) {
    return invalid_arguments();
  }
  // MYNAME selects the user's own key wherever -u would; only -u counts as given (key
  // generation takes a given one as the new key's user ID).
  if (!run.opt_signer_given) {
    run.my_user_id = settings.myname.substr(0, USER_ID_MAX);
  }
  // "-" as the input file is standard input: the run is a filter, as with -f.
  if (!run.opt_key && !run.file_args.empty() && run.file_args[0] == "-") {
    run.file_args.erase(run.file_args.begin());
    run.opt_pipe = true;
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

  if (run.opt_key && run.key_letter == 0) {
    return show_key_usage();
  }
  show_banner();
  run.to_stdout =
      (run.output_name_given && run.output_name == "-") || (run.opt_pipe && !run.output_name_given);
  if (!run.to_stdout) {
    run.message_stream = stdout;
  }
  console_select_input(run.opt_pipe);
  install_break_handler();
  seed_file_install();
  if (!random_start()) {
    msgf(
        "\aWarning: the system's random number source is not available; random numbers\n"
        "come from the random seed file and keystroke timing alone.\n");
  }
  // Whoever may replace these may choose the next session keys or the secret key.
  warn_if_others_may_write(settings.randseed);
  warn_if_others_may_write(settings.secring);

  return run_operation();
}

void show_banner(bool even_in_quiet_mode) {
  if ((settings.quiet_mode && !even_in_quiet_mode) || banner_shown) {
    return;
  }
  banner_shown = true;
  tprintf(stderr, "qex %s - public-key encryption and signatures for files and e-mail.\n",
          QEX_RELEASE);
  tprintf(stderr, "Written by the qex developers.\n");
  tprintf(stderr, "Release of 2026/12/22.\n");
  tprintf(stderr, "Edition for Linux and other POSIX systems.\n");
  msgf("Current time: %s\n", date_time_text(clock_now()).c_str());
}

exit_code fail_usage() {
  check_break();
  msgf("\nFor a usage summary, type:  qex -h\n");
  msgf("For more detailed help, consult the QEX User's Guide (%s).\n", user_guide_path().c_str());
  return run.error_level == exit_code::SUCCESS ? exit_code::NO_ERROR_LEVEL : run.error_level;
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
  wipe_standard_buffer(stdout);
  wipe_standard_buffer(stdin);
  std::exit(static_cast<int>(code));
}

}  // namespace qex
