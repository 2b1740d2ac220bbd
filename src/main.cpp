#include <cstdio>
#include <new>

#include "driver/dispatch.h"
#include "env/translate.h"

int main(int argc, char** argv) {
  try {
    return qex::qex_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(qex::translate("\n\aOut of memory.\n"), stderr);
    qex::exitQEX(qex::exit_code::OUT_OF_MEMORY);
  }
}
