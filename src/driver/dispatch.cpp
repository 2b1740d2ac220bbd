#include "driver/dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace qex {

int qex_main(int, char**) { exitQEX(exit_code::INVALID_ARGUMENTS); }

void exitQEX(exit_code code) {
  std::fflush(nullptr);
  std::exit(static_cast<int>(code));
}

}  // namespace qex
