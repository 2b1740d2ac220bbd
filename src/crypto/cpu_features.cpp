/*
 * Asks CPUID and XCR0 which instruction sets are usable and keeps the answer for the rest of the
 * run. A flag stays false unless its test succeeds, so an early return leaves the defaults.
 */
#include "crypto/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qex {

namespace {

cpu_features probe() noexcept {
  cpu_features f;
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  constexpr unsigned PCLMULQDQ = 1u << 1;
  constexpr unsigned SSSE3 = 1u << 9;
  constexpr unsigned OSXSAVE = 1u << 27;
  constexpr unsigned AVX = 1u << 28;
  f.pclmul_ssse3 = (ecx & (PCLMULQDQ | SSSE3)) == (PCLMULQDQ | SSSE3);
  // The register state the operating system saves (XCR0): SSE and AVX halves, then the
  // opmask and both ZMM halves.
  unsigned xcr0 = 0;
  // xgetbv faults when OSXSAVE is clear; xcr0 then stays 0 and both vector tests below fail.
  if ((ecx & OSXSAVE) != 0) {
    unsigned hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
  }
  constexpr unsigned YMM_STATE = 0x2 | 0x4;
  constexpr unsigned ZMM_STATE = YMM_STATE | 0x20 | 0x40 | 0x80;
  // Computed before leaf 7 overwrites ecx. An xcr0 of 0x7 passes the YMM mask 0x6 but not the ZMM
  // mask 0xE6.
  const bool ymm = (ecx & AVX) != 0 && (xcr0 & YMM_STATE) == YMM_STATE;
  const bool zmm = (xcr0 & ZMM_STATE) == ZMM_STATE;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  constexpr unsigned AVX2 = 1u << 5;
  constexpr unsigned BMI2 = 1u << 8;
  constexpr unsigned AVX512F = 1u << 16;
  constexpr unsigned ADX = 1u << 19;
  constexpr unsigned AVX512IFMA = 1u << 21;
  f.avx2 = ymm && (ebx & AVX2) != 0;
  // These instructions use general registers, so no vector state is checked.
  f.adx_bmi2 = (ebx & (BMI2 | ADX)) == (BMI2 | ADX);
  f.avx512_ifma = zmm && (ebx & (AVX512F | AVX512IFMA)) == (AVX512F | AVX512IFMA);
#endif
  return f;
}

}  // namespace

const cpu_features& cpu() noexcept {
  // Initialised once, even when several threads arrive together.
  static const cpu_features features = probe();
  return features;
}

}  // namespace qex
