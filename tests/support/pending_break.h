#pragma once
// Runs code as it runs after the user pressed Ctrl-C: in a forked child with the break
// handler installed and SIGINT already delivered, so that the next look at the break
// request ends the run.
//
//   EXPECT_EQ(qex::test::with_break_pending([] { (void)copy_bytes(in, out, n); }),
//             qex::test::BREAK_ENDED_IT);
//
// The child's messages go nowhere; whatever the code changes (files aside) stays in the
// child.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "base/interrupt.h"
#include "base/process_state.h"
#include "platform/signals.h"

namespace qex::test {

inline constexpr int BREAK_ENDED_IT = 0;  // body ended by throwing run_interrupted
inline constexpr int BODY_RETURNED = 1;   // body returned (the request is still pending)
inline constexpr int BODY_FAILED = 2;     // body threw something else, or the child died

inline int with_break_pending(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run.message_stream = std::fopen("/dev/null", "w");
    install_break_handler();
    std::raise(SIGINT);
    int result = BODY_RETURNED;
    try {
      body();
    } catch (const run_interrupted&) {
      result = BREAK_ENDED_IT;
    } catch (...) {
      result = BODY_FAILED;
    }
    ::_exit(result);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : BODY_FAILED;
}

}  // namespace qex::test
