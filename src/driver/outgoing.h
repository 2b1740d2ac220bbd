#pragma once
// Building an outgoing message: the input chosen and named, then the chain of stages
// (canonical text, signature or literal packet, encryption or compression) from one
// temporary file to the next, and the result saved, armored or sent to standard output.
// Also -w alone, which only wipes its file.

#include <optional>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "driver/stage_file.h"

namespace qex {

// The input file named on the command line, after MAKERANDOM and the extension search,
// into name. An exit code when the run ends here (MAKERANDOM alone, a missing file, a
// directory or other input that is neither a regular file, a FIFO nor a character
// device). read_once is set for a FIFO or device, whose data can be read only once.
[[nodiscard]] std::optional<exit_code> choose_input_file(std::string& name, bool& read_once);

// True, after its message, when packets (not armor) are about to go to a standard
// output that is a terminal and FORCE is off: binary data on a screen is of no use.
[[nodiscard]] bool binary_output_refused(bool armored);

// The user IDs of the arguments, with every "-@" list file replaced by its lines
// (comments, blank lines and trailing blanks left out). The result ends with an empty
// entry. Nothing after the message when a list file cannot be read (exit code 3).
[[nodiscard]] std::optional<std::vector<std::string>> expand_recipients(
    const std::vector<std::string>& args);

// The stages of an outgoing run over work (the input, or its copy from standard input),
// whose first byte is first_byte (-1 for an empty file). The run's exit code.
[[nodiscard]] exit_code outgoing_run(stage_file work, const std::string& input_name,
                                     int first_byte);

// -w without an operation: the one file argument wiped and removed. The exit code.
[[nodiscard]] exit_code wipe_only_run();

}  // namespace qex
