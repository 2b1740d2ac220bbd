#include "env/memory.h"

#include <gtest/gtest.h>

namespace qex {
namespace {

TEST(Memory, AllocZeroedGivesZeroedMemory) {
  const alloc_ptr p = alloc_zeroed(0);
  ASSERT_NE(p, nullptr);
  const alloc_ptr q = alloc_zeroed(4096);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[4095], 0);
}

}  // namespace
}  // namespace qex
