#include "env/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qex {
namespace {

TEST(Memory, AllocZeroedGivesZeroedMemory) {
  const alloc_ptr p = alloc_zeroed(0);
  ASSERT_NE(p, nullptr);
  const alloc_ptr q = alloc_zeroed(4096);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[4095], 0);
}

// The pages that were written are cleared, to their last byte (a mapping whose size is no
// whole number of pages included); the ones never touched stay untouched.
TEST(Memory, WipeTouchedPagesClearsWhatWasWrittenAndFaultsInNothing) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = 12 * page + 100;
  const std::size_t pages = 13;
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(m);
  for (const std::size_t written : {std::size_t{0}, std::size_t{5}, std::size_t{12}}) {
    std::memset(bytes + written * page, 0xA5,
                written == 12 ? 100 : page);  // the last page's mapped part
  }
  wipe_touched_pages(m, size);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(m, size, resident.data()), 0);
  for (std::size_t i = 0; i < pages; ++i) {
    const bool written = i == 0 || i == 5 || i == 12;
    EXPECT_EQ((resident[i] & 1) != 0, written) << "page " << i;
  }
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
  ::munmap(m, size);
}

}  // namespace
}  // namespace qex
