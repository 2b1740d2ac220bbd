// The processor probe against the compiler's own (libgcc's), which the program does not
// link: the two read the same bits through different code.

#include <gtest/gtest.h>

#include "crypto/cpu_features.h"

namespace qex {
namespace {

#if defined(__x86_64__)
TEST(CpuFeatures, AgreeWithTheCompilersProbe) {
  __builtin_cpu_init();
  const cpu_features& f = cpu();
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.pclmul_ssse3,
            __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(f.avx512_ifma,
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512ifma") != 0);
#if !defined(__clang__)  // clang's probe has no "adx"
  EXPECT_EQ(f.adx_bmi2, __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("adx") != 0);
#endif
  // Asked once: the same answer, from the same place.
  EXPECT_EQ(&f, &cpu());
}
#endif

}  // namespace
}  // namespace qex
