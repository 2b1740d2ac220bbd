#include "driver/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/random.h"
#include "env/platform/console.h"
#include "env/raii.h"
#include "process_state.h"

namespace qex {

// Parts of the exit path that other units provide; looked up at link time so that the
// exit path works before they are in place.
void remove_all_temps() __attribute__((weak));
void seed_file_save(cfb_context* c) __attribute__((weak));

namespace {

// Clears a stretch of the stack below the caller, where earlier calls left secrets.
__attribute__((noinline)) void wipe_stack() {
  char area[4096];
  wipe(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

int qex_main(int, char**) { exitQEX(exit_code::INVALID_ARGUMENTS); }

void exitQEX(exit_code code) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "exitQEX: exitcode = %d\n", static_cast<int>(code));
  }
  for (auto& e : run.arg_pass_list) {
    wipe(e.hash.data(), e.hash.size());
  }
  for (auto& e : run.env_pass_list) {
    wipe(e.hash.data(), e.hash.size());
  }
  console_restore();
  if (remove_all_temps != nullptr) {
    remove_all_temps();
  }
  if (seed_file_save != nullptr) {
    seed_file_save(nullptr);
  }
  wipe_stack();
  std::fflush(nullptr);
  std::exit(static_cast<int>(code));
}

}  // namespace qex
