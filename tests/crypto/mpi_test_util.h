#pragma once
// Helpers shared by the integer package's tests: hex text to integers and back, and
// integers with a guard pattern above the working precision.

#include <cstdint>
#include <string>

#include "crypto/mpi.h"

namespace qex::test {

inline constexpr unit GUARD = 0xA55A;

// An integer whose units above the working precision hold GUARD, so that a test can
// see an operation write past the precision.
inline big_integer guarded() {
  big_integer a;
  a.fill(GUARD);
  for (std::size_t i = 0; i < working_units(); ++i) {
    a[i] = 0;
  }
  return a;
}

inline bool guard_intact(const big_integer& a) {
  for (std::size_t i = working_units(); i < max_units; ++i) {
    if (a[i] != GUARD) {
      return false;
    }
  }
  return true;
}

// Hex digits (most significant first) into the first working_units() units; false when
// the value does not fit.
inline bool from_hex(big_integer& a, const std::string& hex) {
  a = guarded();
  std::size_t digit = 0;
  for (std::size_t i = hex.size(); i-- > 0; ++digit) {
    char c = hex[i];
    unsigned v = c >= '0' && c <= '9'   ? unsigned(c - '0')
                 : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                        : 99;
    if (v == 99) {
      return false;
    }
    std::size_t u = digit / 4;
    if (v != 0 && u >= working_units()) {
      return false;
    }
    if (u < working_units()) {
      a[u] = static_cast<unit>(a[u] | (v << (4 * (digit % 4))));
    }
  }
  return true;
}

inline big_integer hex(const std::string& text) {
  big_integer a;
  from_hex(a, text);
  return a;
}

inline std::string to_hex(const big_integer& a) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = working_units(); i-- > 0;) {
    for (int sh = 12; sh >= 0; sh -= 4) {
      s += digits[(a[i] >> sh) & 15];
    }
  }
  std::size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

}  // namespace qex::test
