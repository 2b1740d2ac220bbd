#include "driver/usage.h"

#include <cstdio>
#include <cstring>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "base/version.h"
#include "driver/dispatch.h"
#include "env/paths.h"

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

// Shows a help file; false when it cannot be shown.
bool show_help_file(const std::string& name) {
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

exit_code show_help(const std::string& suffix, const char* built_in) {
  show_banner();
  const std::string name = help_file_path(suffix);
  if (!show_help_file(name)) {
    msgf("%s", built_in);
  }
  return exit_code::INVALID_ARGUMENTS;
}

}  // namespace

std::string help_file_path(const std::string& suffix) {
  if (settings.language != "en") {
    std::string name = home_file_path(settings.language + suffix + ".hlp");
    if (path_exists(name)) {
      return name;
    }
  }
  return home_file_path("qex" + suffix + ".hlp");
}

exit_code show_usage() { return show_help("", USAGE_TEXT); }

exit_code show_key_usage() { return show_help("key", KEY_USAGE_TEXT); }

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
      const char* text = translate(USAGE_TEXT);
      std::fputs(*text == '\n' ? text + 1 : text, stdout);  // no blank line before it
      return exit_code::SUCCESS;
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
    settings.quiet_mode = false;
    show_banner();
  }
  msgf("\nqex encrypts, decrypts and signs files and e-mail with public keys and\n"
       "pass phrases.  The README file that comes with it shows typical uses; the\n"
       "help files qex.hlp and qexkey.hlp in the home directory ($QEXPATH, else ~/.qex)\n"
       "give the details.\n");
  const char* credit = translate("@translator@");
  if (std::strcmp(credit, "@translator@") != 0) {
    std::fputs(credit, run.message_stream);
  }
  msgf("\nFor a usage summary, type:  qex -h\n");
  return exit_code::INVALID_ARGUMENTS;
}

}  // namespace qex
