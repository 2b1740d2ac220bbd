/*
 * Breaks the arguments into single option letters and turns each into run options, settings or
 * file arguments. The scan loop picks out list arguments and "--" itself, then asks the parser for
 * one letter at a time. Both share the parser state, so whoever consumes an argument must advance
 * the index. A letter goes to the key command when one is open, else to the option switch, whose
 * exit code, if it gives one, stops the scan.
 */
#include "driver/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/process_state.h"
#include "driver/usage.h"
#include "env/charset.h"
#include "env/config.h"

namespace qex {

namespace {

// Moves to the next letter, or to the next argument after the last letter.
void step_letter(option_parser& p, char* const* argv) {
  // With "-ab" the position goes from 1 to 2 for 'b', then meets the terminator and returns to 1
  // in the next argument. Position 1 therefore means that no letter of the current argument has
  // been taken.
  ++p.opt_pos;
  if (argv[p.opt_index][p.opt_pos] == '\0') {
    ++p.opt_index;
    p.opt_pos = 1;
  }
}

void report(const option_parser& p, char* const* argv, const char* what, int letter) {
  if (p.opt_report != 0) {
    std::fprintf(stderr, "%s%s%c\n", argv[0], what, letter);
  }
}

}  // namespace

int next_option(option_parser& p, int argc, char* const* argv, const char* description) {
  if (p.opt_pos == 1) {
    if (p.opt_index >= argc) {
      return -1;
    }
    const char* a = argv[p.opt_index];
    if ((a[0] != '-' && a[0] != '+') || a[1] == '\0') {
      return -1;
    }
    if (std::strcmp(a, "--") == 0) {
      ++p.opt_index;
      return -1;
    }
    if (a[0] == '+') {
      p.opt_arg = a + 1;
      ++p.opt_index;
      return '+';
    }
  }
  const char* a = argv[p.opt_index];
  const int letter = static_cast<unsigned char>(a[p.opt_pos]);
  p.opt_letter = letter;
  // A ':' in the description only marks the letter before it, so it must not match as an option
  // itself.
  const char* at = letter == ':' ? nullptr : std::strchr(description, letter);
  if (at == nullptr) {
    report(p, argv, ": illegal option -- ", letter);
    step_letter(p, argv);
    return 0;
  }
  // "-ofile" yields "file" from the same argument, and "-o file" takes the next one whole, even if
  // that begins with '-'.
  if (at[1] == ':') {
    if (a[p.opt_pos + 1] != '\0') {
      p.opt_arg = a + p.opt_pos + 1;
      ++p.opt_index;
      p.opt_pos = 1;
      return letter;
    }
    ++p.opt_index;
    p.opt_pos = 1;
    if (p.opt_index >= argc) {
      report(p, argv, ": option requires an argument -- ", letter);
      return 0;
    }
    p.opt_arg = argv[p.opt_index];
    ++p.opt_index;
    return letter;
  }
  step_letter(p, argv);
  // Cleared so that the argument of an earlier letter is not taken for this one's.
  p.opt_arg = nullptr;
  return letter;
}

namespace {

// Records one option letter; an exit code when the letter ends the run.
std::optional<exit_code> sets_option(int letter, const option_parser& p, scan_result& flags) {
  // clang-format off
  switch (letter) {
    case 'a': run.opt_armor = true; mutable_settings().armor = true; break;
    case 'b': run.opt_detach = true; break;
    case 'c': run.opt_conventional = true; run.opt_c = true; break;
    case 'd': run.opt_decrypt_only = true; break;
    case 'e': run.opt_encrypt = true; break;
    case 'f': run.opt_pipe = true; break;
    case 'h': case '?': return show_usage();
    case 'k': run.opt_key = true; break;
    case 'l': mutable_settings().verbose_mode = true; break;
    case 'm': run.opt_display_only = true; break;
    case 'o':
      run.output_name = p.opt_arg;
      run.output_name_given = true;
      break;
    case 'p': run.opt_keep_name = true; break;
    case 's': run.opt_sign = true; break;
    case 't': flags.text = true; break;
    case 'u':
      // The argument is not null here, because 'u' has a ':' in the description and the parser
      // returns 0 when none follows.
      run.my_user_id = std::string(p.opt_arg).substr(0, USER_ID_MAX);
      run.opt_signer_given = true;
      break;
    case 'w': run.opt_wipe = true; break;
    case 'z': break;  // its pass phrase was taken at start-up
    case 'g': case 'i': case 'r': case 'v': case 'x': flags.key_only_letter = true; break;
    default: return invalid_arguments();
  }
  // clang-format on
  return std::nullopt;
}

}  // namespace

std::optional<exit_code> scan_command_line(int argc, char** argv, scan_result& flags) {
  option_parser p;
  while (p.opt_index < argc) {
    const char* a = argv[p.opt_index];
    // Kept whole with its prefix, which expand_recipients looks for later; the parser would reject
    // '@' as a letter.
    if (p.opt_pos == 1 && std::strncmp(a, "-@", 2) == 0) {
      run.file_args.emplace_back(a);
      ++p.opt_index;
      continue;
    }
    if (p.opt_pos == 1 && std::strcmp(a, "--") == 0) {
      for (int i = p.opt_index + 1; i < argc; ++i) {
        run.file_args.emplace_back(argv[i]);
      }
      return std::nullopt;
    }
    const int c = next_option(p, argc, argv, OPTION_LETTERS);
    // "--" was handled above, so this is a plain argument or a lone "-". It is collected and the
    // scan goes on, so options may also follow file names.
    if (c == -1) {
      if (p.opt_index < argc) {
        run.file_args.emplace_back(argv[p.opt_index++]);
      }
      continue;
    }
    if (c == 0) {
      return invalid_arguments();
    }
    if (c == '+') {
      if (apply_setting_text(p.opt_arg) != 0) {
        std::fputs("\n", stderr);
        return invalid_arguments();
      }
      // If the first character matches, the second is at worst the terminator, so short settings
      // are not read past their end.
      if (std::toupper(static_cast<unsigned char>(p.opt_arg[0])) == 'C' &&
          std::toupper(static_cast<unsigned char>(p.opt_arg[1])) == 'H') {
        init_charset();
      }
      continue;
    }
    const int letter = std::tolower(c);
    // The first letter after 'k' names the key command and skips the option switch. "-kvv" sets
    // 'v' here, then the second 'v' turns it into 'V' below.
    if (run.opt_key && run.key_letter == 0) {
      run.key_letter = static_cast<char>(letter);
      continue;
    }
    if (run.opt_key && run.key_letter == 'v' && letter == 'v') {
      run.key_letter = 'V';
      continue;
    }
    if (const auto end = sets_option(letter, p, flags)) {
      return end;
    }
  }
  return std::nullopt;
}

}  // namespace qex
