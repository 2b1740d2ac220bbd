#include "env/wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/raii.h"
#include "platform/signals.h"

namespace qex {

int wipe_file(const std::string& name, wipe_break when_asked) {
  // Without O_NONBLOCK, opening a FIFO for writing would wait for a reader.
  const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // Overwriting a device or a FIFO would destroy or swallow far more than one file.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  file_ptr f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
    return -1;
  }
  int status = overwrite_stream(f.get(), when_asked);
  if (f.close() != 0) {
    status = -1;
  }
  return status;
}

int overwrite_stream(std::FILE* stream, wipe_break when_asked) {
  // Only entries 0..54 are seeded; every refill reads no other entry before writing it,
  // so the filler depends on the length alone.
  std::uint16_t table[4096] = {};
  if (::fseeko(stream, 0, SEEK_END) != 0) {
    return -1;
  }
  const off_t end = ::ftello(stream);
  if (end < 0 || ::fseeko(stream, 0, SEEK_SET) != 0) {
    return -1;
  }
  // The whole file, however long: the seed takes the low 32 bits of the length.
  auto length = static_cast<std::uint64_t>(end);

  std::uint32_t s = ~static_cast<std::uint32_t>(length);
  for (int p = 54; p >= 0; --p) {
    for (int bit = 0; bit < 32; ++bit) {
      const bool out = (s & 0x80000000u) != 0;
      s <<= 1;
      if (out) {
        s ^= 0x04C11DB7u;
      }
    }
    table[p] = static_cast<std::uint16_t>(s);
  }
  std::uint8_t bytes[8192];
  while (length > 0) {
    if (when_asked == wipe_break::stop) {
      check_break();
    }
    for (int p = 4095; p >= 0; --p) {
      table[p] = static_cast<std::uint16_t>(table[(p + 24) % 4096] + table[(p + 55) % 4096]);
    }
    for (std::size_t p = 0; p < 4096; ++p) {
      bytes[2 * p] = static_cast<std::uint8_t>(table[p]);
      bytes[2 * p + 1] = static_cast<std::uint8_t>(table[p] >> 8);
    }
    const std::size_t n = length > sizeof bytes ? sizeof bytes : static_cast<std::size_t>(length);
    if (std::fwrite(bytes, 1, n, stream) != n) {
      return -1;
    }
    length -= n;
  }
  // Overwriting is only worth something once it has reached the disk: a file removed
  // straight after may otherwise never have its old blocks written over.
  if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace qex
