#include "env/memory.h"

#include <cstdio>

#include "base/translate.h"

namespace qex {

alloc_ptr alloc_zeroed(std::size_t size) {
  alloc_ptr p(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!p) {
    std::fputs(translate("\n\aOut of memory.\n"), stderr);
  }
  return p;
}

}  // namespace qex
