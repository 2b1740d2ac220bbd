#pragma once
// Zeroed blocks from the C heap, for tables that grow in fixed units; clearing a mapping
// of one's own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qex {

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using alloc_ptr = std::unique_ptr<std::uint8_t[], free_deleter>;

// size zeroed bytes (a size of 0 taken as 1); null after "Out of memory." on standard
// error.
[[nodiscard]] alloc_ptr alloc_zeroed(std::size_t size);

// Clears the pages of an anonymous private mapping of one's own (page-aligned, size
// bytes) that were ever written: a page that is not resident was never touched (or is out
// in swap, which clearing it from here would not reach either), and is left alone rather
// than faulted in. Where residency cannot be asked, all of it is cleared.
void wipe_touched_pages(void* mapping, std::size_t size) noexcept;

}  // namespace qex
