#pragma once
// The usage texts and help files, and the messages of a command line that cannot run.

#include <optional>
#include <string>

#include "base/exit_codes.h"

namespace qex {

// The help file for the suffix ("" for the usage, "key" for key management): the one in
// the language of LANGUAGE when it exists, else "qex<suffix>.hlp", in the home directory;
// when the home directory has neither, the same two in installed_data_dir(). The home
// directory's "qex<suffix>.hlp" when no file exists anywhere.
[[nodiscard]] std::string help_file_path(const std::string& suffix);

// The directory of the installed help files and User's Guide: the share/qex directory
// that goes with the bin directory the program runs from (so that an installation moved
// by --prefix, DESTDIR or a package finds its own files), or, when the program cannot
// tell where it runs from, the directory the build was configured to install into.
// Empty when that directory does not exist (a program run from its build tree).
[[nodiscard]] const std::string& installed_data_dir();

// The User's Guide: in installed_data_dir(), else where this build installs it.
[[nodiscard]] std::string user_guide_path();

// The usage summary, or the key management summary: the help file of the home directory
// when there is one, else the built-in text. The run's exit code, 5.
[[nodiscard]] exit_code show_usage();
[[nodiscard]] exit_code show_key_usage();

// "--help" (the usage summary) or "--version" (one line: program name and version) among
// the options, before any "--": printed on standard output, and the run ends with exit
// code 0. Nothing when neither is given.
[[nodiscard]] std::optional<exit_code> long_option(int argc, char** argv);

// "Invalid arguments." after the banner, then fail_usage with the level (5 unless the
// caller says otherwise).
[[nodiscard]] exit_code invalid_arguments(exit_code level = exit_code::INVALID_ARGUMENTS);

// What the program does and where to read more, for a run without a file argument;
// exit code 5.
[[nodiscard]] exit_code no_file_notice();

}  // namespace qex
