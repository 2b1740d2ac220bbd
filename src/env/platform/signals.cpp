/*
 * Turns Ctrl-C into a flag that ordinary code polls. The handler does no more than set break_flag;
 * the message and the exit happen in on_break, outside the handler, once check_break is called.
 */
#include "env/platform/signals.h"

#include <csignal>

#include "driver/dispatch.h"
#include "env/translate.h"
#include "process_state.h"

namespace qex {

namespace {

volatile std::sig_atomic_t break_flag = 0;

extern "C" void note_break(int) { break_flag = 1; }

}  // namespace

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void install_break_handler() {
  struct sigaction old{};
  // A SIGINT that was already ignored at the start, as for some background jobs, stays ignored.
  if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction sa{};
  sa.sa_handler = note_break;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read must come back to look at the flag
  sigaction(SIGINT, &sa, nullptr);
}

bool break_requested() noexcept { return break_flag != 0; }

void check_break() {
  if (break_flag != 0) {
    on_break();
  }
}

void on_break() {
  // Cleared first, so that a check_break reached during the exit does not come back here for the
  // same break.
  break_flag = 0;
  msgf("\nStopped at user request\n");
  exitQEX(exit_code::INTERRUPTED);
}

}  // namespace qex
