#pragma once
// What the processor and the operating system let the kernels use, asked once, on first
// use: in a virtual machine every question to the processor is a trip to the host, so a
// run that needs no kernel (a listing, a usage text) asks nothing.

namespace qex {

struct cpu_features {
  bool avx2 = false;          // AVX2, its registers saved by the operating system
  bool adx_bmi2 = false;      // ADX and BMI2 (the carry chains of the integer kernels)
  bool avx512_ifma = false;   // AVX-512 F and IFMA, every vector state saved
  bool pclmul_ssse3 = false;  // carry-less multiplication and SSSE3 (the CRC fold)
};

// The features of this machine (all false but on x86-64).
[[nodiscard]] const cpu_features& cpu() noexcept;

}  // namespace qex
