#pragma once
// Zeroed blocks from the C heap, for tables that grow in fixed units.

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

}  // namespace qex
