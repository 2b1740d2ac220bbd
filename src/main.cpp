#include <cstdio>
#include <new>

#include "base/interrupt.h"
#include "base/translate.h"
#include "driver/dispatch.h"

// The one place a run ends: every path below returns its exit code or, for the user's
// break and exhausted memory, unwinds to here, so that everything on the way has been
// wiped and closed before exitQEX removes the temporary files.
int main(int argc, char** argv) {
  qex::exit_code code = qex::exit_code::NO_ERROR_LEVEL;
  try {
    code = qex::qex_main(argc, argv);
  } catch (const qex::run_interrupted&) {
    code = qex::exit_code::INTERRUPTED;
  } catch (const std::bad_alloc&) {
    std::fputs(qex::translate("\n\aOut of memory.\n"), stderr);
    code = qex::exit_code::OUT_OF_MEMORY;
  }
  qex::exitQEX(code);
}
