#pragma once
// The option parser: takes the command line apart one option letter at a time.
//
// Letters are grouped after one '-'; a letter followed by ':' in the description takes an
// argument, joined to it or in the next argument; "--" ends the options; an argument that
// begins with '+' is a configuration setting and is returned whole as '+'.

namespace qex {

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

}  // namespace qex
