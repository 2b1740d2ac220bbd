#pragma once
// The option parser: takes the command line apart one option letter at a time.
//
// Letters are grouped after one '-'; a letter followed by ':' in the description takes an
// argument, joined to it or in the next argument; "--" ends the options; an argument that
// begins with '+' is a configuration setting and is returned whole as '+'.

#include <cstddef>
#include <optional>

#include "base/exit_codes.h"

namespace qex {

// The option letters handed to the parser; the scan lowers each letter it gets.
inline constexpr const char* OPTION_LETTERS = "abcdefghiklmo:prstu:vwxz:ABCDEFGHIKLMO:PRSTU:VWX?";

// Characters of -u kept, and of a user ID typed at a prompt.
inline constexpr std::size_t USER_ID_MAX = 255;

// Parser state, kept between calls. The driver reads and advances opt_index itself to
// collect the non-option arguments that stand between options.
struct option_parser {
  int opt_index = 1;              // the argument being parsed
  int opt_pos = 1;                // the next letter inside that argument
  const char* opt_arg = nullptr;  // argument of the last letter that takes one; for '+'
                                  // the text after the plus sign
  int opt_letter = 0;             // the last letter looked at
  int opt_report = 1;             // non-zero: errors are reported on standard error
};

// The next option: its letter as it stands in the argument; '+' for a setting (opt_arg
// set); 0 for a letter not in the description or a missing option argument, after the
// report "<program>: illegal option -- x" or "<program>: option requires an argument -- x";
// -1 at the end of the options (a non-option argument, which is left at opt_index, or
// "--", which is consumed, or the end of the arguments).
[[nodiscard]] int next_option(option_parser& p, int argc, char* const* argv,
                              const char* description);

// What the scan records besides the run options: options that only matter together.
struct scan_result {
  bool text = false;             // -t
  bool key_only_letter = false;  // g, i, r, v or x outside a key command
};

// Scans the command line into the run options (run.*), the settings ("+KEYWORD=value")
// and the file arguments. An exit code when the command line ends the run (-h, an
// invalid letter or setting), else nothing.
[[nodiscard]] std::optional<exit_code> scan_command_line(int argc, char** argv, scan_result& flags);

}  // namespace qex
