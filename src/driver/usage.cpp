#include "driver/usage.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "base/version.h"
#include "driver/dispatch.h"
#include "env/charset.h"
#include "env/pager.h"
#include "env/paths.h"
#include "env/tempfiles.h"

namespace qex {

namespace {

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

// Shows a help file through the pager; false when it cannot be shown.
bool show_help_file(const std::string& name) {
  return show_file(name, false) >= 0;
}

// The help file in the local character set: a converted temporary copy when the local
// set has a table (none when the copy fails), else the file itself.
std::string help_file_to_show(const std::string& name) {
  if (!external_conversion_active()) {
    return name;
  }
  const std::string copy = tempfile(TF_USE_TMP).release();
  if (copy.empty()) {
    return {};
  }
  file_ptr in(std::fopen(name.c_str(), "rb"));
  file_ptr out(std::fopen(copy.c_str(), "wb"));
  bool ok = in && out && copy_to_external_set(in.get(), out.get()) == 0;
  if (out) {
    ok = out.close() == 0 && ok;
  }
  if (!ok) {
    rmtemp(copy);
    return {};
  }
  return copy;
}

exit_code show_help(const std::string& suffix, const char* built_in) {
  show_banner();
  const std::string name = help_file_path(suffix);
  bool shown = false;
  if (path_exists(name)) {
    const std::string converted = help_file_to_show(name);
    shown = show_help_file(converted.empty() ? name : converted);
    if (!converted.empty() && converted != name) {
      rmtemp(converted);
    }
  }
  if (!shown) {
    msgf("%s", translate(built_in));
  }
  return exit_code::INVALID_ARGUMENTS;
}

}  // namespace

std::string help_file_path(const std::string& suffix) {
  const bool in_language = settings.language != "en";
  const std::string language_file = settings.language + suffix + ".hlp";
  const std::string own_file = "qex" + suffix + ".hlp";
  if (in_language) {
    std::string name = home_file_path(language_file);
    if (path_exists(name)) {
      return name;
    }
  }
  std::string home_name = home_file_path(own_file);
  if (path_exists(home_name)) {
    return home_name;
  }
  // The user's own copies win; the installed ones serve a home directory without any.
  if (const std::string& dir = installed_data_dir(); !dir.empty()) {
    if (in_language && path_exists(dir + "/" + language_file)) {
      return dir + "/" + language_file;
    }
    if (path_exists(dir + "/" + own_file)) {
      return dir + "/" + own_file;
    }
  }
  return home_name;
}

#ifndef QEX_DATA_DIR
#error "the build defines QEX_DATA_DIR (the installed share/qex) and QEX_DATA_DIR_FROM_BIN"
#endif

const std::string& installed_data_dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path found(QEX_DATA_DIR);
    // Where the program runs from decides, when the system can say: a build tree's
    // program then never shows the help files of some other installation. (A data
    // directory configured as an absolute path is taken as it is by operator/.)
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      found = (program.parent_path() / QEX_DATA_DIR_FROM_BIN).lexically_normal();
    }
    return fs::is_directory(found, ec) ? found.string() : std::string();
  }();
  return dir;
}

std::string user_guide_path() {
  const std::string& dir = installed_data_dir();
  return (dir.empty() ? std::string(QEX_DATA_DIR) : dir) + "/guide.md";
}

exit_code show_usage() {
  return show_help("", USAGE_TEXT);
}

exit_code show_key_usage() {
  return show_help("key", KEY_USAGE_TEXT);
}

std::optional<exit_code> long_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      break;
    }
    // The argument of -o, -u or -z is a name or a pass phrase, whatever it looks like.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.compare(0, 2, "-@") != 0) {
      const std::size_t at = a.find_first_of("ouzOUZ", 1);
      if (at == a.size() - 1) {
        ++i;
      }
      continue;
    }
    if (a == "--help") {
      // The help file -h would show (the user's own, else the installed one), else the
      // built-in summary; straight to standard output, for a pipe or a pager of one's own.
      file_ptr help(std::fopen(help_file_path("").c_str(), "rb"));
      if (help) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, help.get())) > 0) {
          if (std::fwrite(buf, 1, n, stdout) != n) {
            return exit_code::FILE_ERROR;
          }
        }
      } else {
        const char* text = translate(USAGE_TEXT);
        std::fputs(*text == '\n' ? text + 1 : text, stdout);  // no blank line before it
      }
      return std::fflush(stdout) == 0 ? exit_code::SUCCESS : exit_code::FILE_ERROR;
    }
    if (a == "--version") {
      std::printf("qex %s\n", QEX_RELEASE);
      return exit_code::SUCCESS;
    }
  }
  return std::nullopt;
}

exit_code invalid_arguments(exit_code level) {
  show_banner();
  msgf("\nInvalid arguments.\n");
  run.error_level = level;
  return fail_usage();
}

exit_code no_file_notice() {
  if (settings.quiet_mode) {
    show_banner(/*even_in_quiet_mode=*/true);
  }
  msgf(
      "\nqex encrypts, decrypts and signs files and e-mail with public keys and\n"
      "pass phrases.  The manual page (man qex) describes every command and\n"
      "setting; the User's Guide (%s) explains key rings, trust and e-mail.\n"
      "The help files qex.hlp and qexkey.hlp in the home directory ($QEXPATH, else\n"
      "~/.qex) replace the built-in usage summaries.\n",
      user_guide_path().c_str());
  const char* credit = translate("@translator@");
  if (std::strcmp(credit, "@translator@") != 0) {
    std::fputs(credit, run.message_stream);
  }
  msgf("\nFor a usage summary, type:  qex -h\n");
  return exit_code::INVALID_ARGUMENTS;
}

}  // namespace qex
