// Loaded ahead of the C library (LD_PRELOAD) by the end-to-end tests: the program then
// finds no random source in the system, as on a system that has none.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void*, std::size_t, unsigned int) noexcept {
  errno = ENOSYS;
  return -1;
}
