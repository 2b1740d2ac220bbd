#pragma once
// The command driver: start-up, the choice of the one operation of the run (a key
// command, taking an incoming file apart, or building an outgoing message), and the exit
// path every run ends through.

#include "base/exit_codes.h"

namespace qex {

// The program: start-up, command-line scan, one operation. Returns the run's exit code;
// main hands it to exitQEX. The user's break propagates as run_interrupted.
[[nodiscard]] exit_code qex_main(int argc, char** argv);

// Wipes the remembered pass phrase hashes, puts the terminal back, removes every
// registered temporary file, saves the random seed file and ends the process with the
// code. With verbose mode it first says "exitQEX: exitcode = N". Only main calls it.
[[noreturn]] void exitQEX(exit_code code);

// Prints the hint to the usage summary and returns run.error_level (127 when none was
// recorded), the code a failed run ends with. A break request that cut an operation
// short ends as the interrupt.
[[nodiscard]] exit_code fail_usage();

// The banner and the "Current time:" line, once per run and not in quiet mode (unless
// asked to show them even then).
void show_banner(bool even_in_quiet_mode = false);

}  // namespace qex
