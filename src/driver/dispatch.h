#pragma once
// The command driver: start-up, the command-line scan, the choice of the one operation
// of the run (a key command, taking an incoming file apart, or building an outgoing
// message), and the exit path every run ends through.

#include <string>
#include <vector>

#include "driver/exit_codes.h"

namespace qex {

// The option letters handed to the parser; the scan lowers each letter it gets.
inline constexpr const char* OPTION_LETTERS = "abcdefghiklmo:prstu:vwxz:ABCDEFGHIKLMO:PRSTU:VWX?";

// The release string of the banner and of the armor "Version:" header.
inline constexpr const char* QEX_RELEASE = "0.1";

// Input names of this many characters or more are refused.
inline constexpr std::size_t INPUT_NAME_LIMIT = 60;
// Characters of a ring name taken from the command line.
inline constexpr std::size_t RING_NAME_MAX = 63;
// Characters of -u kept, and of a user ID typed at a prompt.
inline constexpr std::size_t USER_ID_MAX = 255;
// Characters of a "-@" list line.
inline constexpr std::size_t LIST_LINE_MAX = 255;

// The program: start-up, command-line scan, one operation, exit. Does not return.
int qex_main(int argc, char** argv);

// Wipes the remembered pass phrase hashes, puts the terminal back, removes every
// registered temporary file, saves the random seed file and ends the process with the
// code. With verbose mode it first says "exitQEX: exitcode = N".
[[noreturn]] void exitQEX(exit_code code);

// Prints the hint to the usage summary and ends with run.error_level (127 when none
// was recorded). A break request that cut an operation short ends as the interrupt.
[[noreturn]] void fail_usage();

// "Invalid arguments." after the banner; exit code 5.
[[noreturn]] void invalid_arguments();

// The usage summary, or the key management summary: the help file of the home directory
// when there is one, else the built-in text; exit code 5.
[[noreturn]] void show_usage();
[[noreturn]] void show_key_usage();

// The banner and the "Current time:" line, once per run and not in quiet mode.
void show_banner();

// The help file for the suffix ("" for the usage, "key" for key management): the one in
// the language of LANGUAGE when it exists, else "qex<suffix>.hlp", in the home directory.
[[nodiscard]] std::string help_file_path(const std::string& suffix);

// Runs the key command of the letter with the file arguments. 0 or a status from the
// operation; negative after its failure message, with run.error_level set.
[[nodiscard]] int key_command(char key_letter);

// The user IDs of the arguments, with every "-@" list file replaced by its lines
// (comments, blank lines and trailing blanks left out). A list file that cannot be read
// ends the run with exit code 3. The result ends with an empty entry.
[[nodiscard]] std::vector<std::string> expand_recipients(const std::vector<std::string>& args);

}  // namespace qex
