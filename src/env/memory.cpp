/*
 * Hands out zeroed heap blocks and clears large mappings without faulting in pages that are not
 * resident. The clearing gets one status byte per page from the kernel, and a failure on the way
 * there falls back to wiping the whole range.
 */
#include "env/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/raii.h"
#include "base/translate.h"

namespace qex {

alloc_ptr alloc_zeroed(std::size_t size) {
  alloc_ptr p(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!p) {
    std::fputs(translate("\n\aOut of memory.\n"), stderr);
  }
  return p;
}

void wipe_touched_pages(void* mapping, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(mapping);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    wipe(bytes, size);
    return;
  }
  const auto page_size = static_cast<std::size_t>(page);
  // Rounding up gives a partial last page its own table byte. With 4096-byte pages, 10000 bytes
  // make 3 pages, and the last wipe covers 10000 - 8192 = 1808 bytes, so it stops at the end of
  // the range.
  const std::size_t pages = (size + page_size - 1) / page_size;
  // One byte per page; a small table on the stack covers the stream buffers.
  unsigned char table[256];
  std::vector<unsigned char> large;
  unsigned char* resident = table;
  if (pages > sizeof table) {
    try {
      large.resize(pages);
    } catch (...) {
      wipe(bytes, size);
      return;
    }
    resident = large.data();
  }
  if (::mincore(bytes, size, resident) != 0) {
    wipe(bytes, size);
    return;
  }
  for (std::size_t i = 0; i < pages; ++i) {
    if ((resident[i] & 1) != 0) {
      wipe(bytes + i * page_size, std::min(page_size, size - i * page_size));
    }
  }
}

}  // namespace qex
