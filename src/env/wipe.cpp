#include "env/wipe.h"

#include <unistd.h>

#include <cstdint>

#include "base/raii.h"

namespace qex {

int wipe_file(const std::string& name) {
  file_ptr f(std::fopen(name.c_str(), "r+b"));
  if (!f) {
    return -1;
  }
  overwrite_stream(f.get());
  return 0;
}

void overwrite_stream(std::FILE* stream) {
  // Only entries 0..54 are seeded; every refill reads no other entry before writing it,
  // so the filler depends on the length alone.
  std::uint16_t table[4096] = {};
  std::fseek(stream, 0, SEEK_END);
  auto length = static_cast<std::uint32_t>(std::ftell(stream));
  std::rewind(stream);

  std::uint32_t s = ~length;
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
    for (int p = 4095; p >= 0; --p) {
      table[p] = static_cast<std::uint16_t>(table[(p + 24) % 4096] + table[(p + 55) % 4096]);
    }
    for (std::size_t p = 0; p < 4096; ++p) {
      bytes[2 * p] = static_cast<std::uint8_t>(table[p]);
      bytes[2 * p + 1] = static_cast<std::uint8_t>(table[p] >> 8);
    }
    const std::size_t n = length > sizeof bytes ? sizeof bytes : length;
    std::fwrite(bytes, 1, n, stream);
    length = length > sizeof bytes ? length - static_cast<std::uint32_t>(sizeof bytes) : 0;
  }
  // Overwriting is only worth something once it has reached the disk: a file removed
  // straight after may otherwise never have its old blocks written over.
  std::fflush(stream);
  ::fsync(::fileno(stream));
}

}  // namespace qex
