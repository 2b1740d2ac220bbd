#include "platform/hardening.h"

#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/raii.h"

namespace qex {

namespace {

// Data passes through standard input and output under -f: the plaintext that went
// through them would otherwise stay in buffers stdio frees without wiping.
constexpr std::size_t STANDARD_BUFFER_SIZE = 8192;
char stdin_buffer[STANDARD_BUFFER_SIZE];
char stdout_buffer[STANDARD_BUFFER_SIZE];
bool buffers_given = false;

}  // namespace

void keep_memory_private() noexcept {
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void own_standard_buffers() noexcept {
  if (buffers_given) {
    return;
  }
  buffers_given = true;
  std::setvbuf(stdin, stdin_buffer, isatty(STDIN_FILENO) == 1 ? _IOLBF : _IOFBF,
               sizeof stdin_buffer);
  std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF,
               sizeof stdout_buffer);
}

void wipe_standard_buffer(std::FILE* stream) noexcept {
  if (!buffers_given) {
    return;
  }
  // What a failed flush left buffered would otherwise be written again later, as the
  // zeros the buffer now holds.
  __fpurge(stream);
  if (stream == stdin) {
    wipe(stdin_buffer, sizeof stdin_buffer);
  } else if (stream == stdout) {
    wipe(stdout_buffer, sizeof stdout_buffer);
  }
}

}  // namespace qex
