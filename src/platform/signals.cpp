#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/interrupt.h"
#include "base/translate.h"
#include "platform/main_thread.h"

namespace qex {

namespace {

constexpr int BREAK_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set by the handler, read by every thread (a lock-free atomic is safe in a handler).
std::atomic<int> break_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wakeup_pipe[2] = {-1, -1};

extern "C" void note_break(int) {
  const int saved = errno;  // the write below must not change what the program was doing
  break_flag = 1;
  if (wakeup_pipe[1] >= 0) {
    const char c = 1;
    const ssize_t ignored = write(wakeup_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void install_break_handler() {
  if (wakeup_pipe[0] < 0 && pipe2(wakeup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wakeup_pipe[0] = wakeup_pipe[1] = -1;
  }
  // Being told to stop by the system (SIGTERM), losing the terminal (SIGHUP) or the quit
  // key (SIGQUIT) would otherwise end the process where it stands, with plaintext left
  // in its temporary files and a core file of its memory.
  for (const int signal : BREAK_SIGNALS) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = note_break;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read must come back to look at the flag
    sigaction(signal, &sa, nullptr);
  }
}

int break_wakeup_fd() noexcept {
  return wakeup_pipe[0];
}

bool break_requested() noexcept {
  return break_flag != 0;
}

void check_break() {
  if (break_flag != 0 && on_main_thread()) {
    on_break();
  }
}

bool stop_requested() {
  if (on_main_thread()) {
    check_break();
    return false;
  }
  const std::atomic<bool>* given_up = worker_stop_flag();
  return break_flag != 0 || (given_up != nullptr && given_up->load());
}

void on_break() {
  break_flag = 0;
  msgf("\nStopped at user request\n");
  throw run_interrupted{};
}

}  // namespace qex
