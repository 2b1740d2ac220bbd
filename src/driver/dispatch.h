#pragma once

#include "driver/exit_codes.h"

namespace qex {

// The program: start-up, command-line scan, one operation, exit. Does not return.
int qex_main(int argc, char** argv);

// Wipes the remembered pass phrase hashes, removes every registered temporary file,
// saves the random seed file and ends the process with the code.
[[noreturn]] void exitQEX(exit_code code);

}  // namespace qex
